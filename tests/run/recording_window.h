// A stand-in window that records every screen it paints, under a clock that advances a frame
// at every reading: each change the run makes then lasts a frame and is painted, so the
// recorded screens are exactly the run's sequence of states, as a player would see them on a
// slow enough run.
#pragma once

#include "run/status.h"

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kelvard::test {

struct Screen {
    std::u16string status;
    std::u16string detail;
    std::int32_t percent = 0;

    bool operator==(const Screen&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Screen& screen) {
    const auto narrow = [](const std::u16string& text) {
        std::string ascii;
        for (const char16_t c : text)
            ascii += c < 0x80 ? static_cast<char>(c) : '?';
        return ascii;
    };
    return out << "{\"" << narrow(screen.status) << "\", \"" << narrow(screen.detail) << "\", "
               << screen.percent << "}";
}

inline std::vector<Screen> g_screens;
inline std::chrono::steady_clock::time_point g_recordingTime;

inline void recordDrain() {}

inline void recordPaint() {
    const StatusModel& model = statusModel();
    g_screens.push_back({model.status, model.detail, model.percent});
}

inline std::chrono::steady_clock::time_point aFrameAtEveryReading() {
    g_recordingTime += kStatusFrame;
    return g_recordingTime;
}

inline constexpr StatusWindow kRecordingWindow{&recordDrain, &recordPaint};

// Puts the status model back to its state at start-up and installs the recording window.
inline void installRecordingWindow() {
    resetStatusModel();
    g_screens.clear();
    setStatusClock(&aFrameAtEveryReading);
    setStatusWindow(&kRecordingWindow);
}

inline void removeRecordingWindow() {
    resetStatusModel();
}

} // namespace kelvard::test
