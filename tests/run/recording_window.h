// A stand-in window that records what a real one would paint: one screen each time the
// events are drained after a repaint request.
#pragma once

#include "run/status.h"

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
inline bool g_repaintPending = false;

inline void recordInvalidate() {
    g_repaintPending = true;
}

inline void recordPump() {
    if (!g_repaintPending)
        return;
    g_repaintPending = false;
    g_screens.push_back({g_statusText, g_detailText, g_percent});
}

inline constexpr StatusWindow kRecordingWindow{&recordInvalidate, &recordPump};

// Puts the status model back to its state at start-up and installs the recording window.
inline void installRecordingWindow() {
    g_statusText = u"Starting\u2026";
    g_detailText.clear();
    g_percent = 0;
    g_screens.clear();
    g_repaintPending = false;
    setStatusWindow(&kRecordingWindow);
}

} // namespace kelvard::test
