// The launcher window's picture, independent of the drawing layer: sizes, colours, rectangles,
// texts and the bar formula. window_win32.cpp paints it with GDI, window_gtk.cpp with cairo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

inline constexpr int kClientWidth = 520;
inline constexpr int kClientHeight = 240;

// Colour words 0x00BBGGRR (red in the low byte), as GDI takes them.
inline constexpr std::uint32_t kBackground = 0x00141516; // whole client area
inline constexpr std::uint32_t kPanel = 0x00222324;      // header band
inline constexpr std::uint32_t kGold = 0x0037AFD4;       // gold rule, title, bar fill
inline constexpr std::uint32_t kGoldDark = 0x002F6A8B;   // rule under the gold rule
inline constexpr std::uint32_t kText = 0x00D9E4E8;       // status line
inline constexpr std::uint32_t kMuted = 0x00939EA3;      // subtitle, percentage, detail
inline constexpr std::uint32_t kBarTrack = 0x0026282A;   // progress-bar track

constexpr int colourRed(std::uint32_t c) {
    return static_cast<int>(c & 0xFF);
}
constexpr int colourGreen(std::uint32_t c) {
    return static_cast<int>((c >> 8) & 0xFF);
}
constexpr int colourBlue(std::uint32_t c) {
    return static_cast<int>((c >> 16) & 0xFF);
}

inline constexpr const char16_t* kWindowClass = u"KelvardLauncher";
inline constexpr const char16_t* kWindowTitle = u"Kelvard";
inline constexpr const char16_t* kSubtitle = u"Client updater";
inline constexpr const char16_t* kFailureMessage =
    u"Kelvard could not update. Check your connection and try again.";

inline constexpr const char16_t* kFontFace = u"Segoe UI";
inline constexpr int kTitleFontHeight = 26; // cell height in pixels
inline constexpr int kTitleFontWeight = 600;
inline constexpr int kBodyFontHeight = 16;
inline constexpr int kBodyFontWeight = 400;

struct Rect {
    int left, top, right, bottom;
    constexpr int width() const { return right - left; }
    constexpr int height() const { return bottom - top; }
};

// Elements for a client area of width w and height h, in drawing order.
constexpr Rect backgroundRect(int w, int h) {
    return {0, 0, w, h};
}
constexpr Rect headerRect(int w) {
    return {0, 0, w, 88};
}
constexpr Rect goldRuleRect(int w) {
    return {0, 88, w, 91};
}
constexpr Rect darkRuleRect(int w) {
    return {0, 91, w, 92};
}
inline constexpr int kIconX = 24, kIconY = 20, kIconSize = 48;
constexpr Rect titleRect(int w) {
    return {86, 18, w - 20, 50};
}
constexpr Rect subtitleRect(int w) {
    return {86, 50, w - 20, 76};
}
constexpr Rect statusRect(int w) {
    return {24, 112, w - 24, 140};
}
constexpr Rect trackRect(int w) {
    return {24, 152, w - 24, 166};
}
constexpr Rect percentRect(int w) {
    return {24, 174, w - 24, 196};
}
constexpr Rect detailRect(int w) {
    return {24, 174, w - 80, 220};
}

// Pixels of the track that the fill covers: 1% of a 472-pixel track fills 4, 100% fills 472.
constexpr int barFill(std::int32_t percent, int trackWidth) {
    const int fill = percent * trackWidth / 100;
    return fill > 0 ? fill : 0;
}

// ---- the picture as a list: what both backends draw, in the order they draw it -------------

// Each part says how it is drawn: a colour over its rectangle, the icon, or a text in the
// font and placement of its kind (the title's; the status line's, cut with an ellipsis; the
// percentage, right-aligned; the detail, wrapped).
enum class Part { fill, icon, title, subtitle, status, percent, detail };

struct DrawItem {
    Part part;
    Rect area;
    std::uint32_t colour; // the fill's or the text's
    std::u16string text;  // for the texts
};

// What no model changes: the backdrop that each paint starts from.
inline std::vector<DrawItem> fixedPicture(int w, int h) {
    return {
        {Part::fill, backgroundRect(w, h), kBackground, {}},
        {Part::fill, headerRect(w), kPanel, {}},
        {Part::fill, goldRuleRect(w), kGold, {}},
        {Part::fill, darkRuleRect(w), kGoldDark, {}},
        {Part::icon, {kIconX, kIconY, kIconX + kIconSize, kIconY + kIconSize}, 0, {}},
        {Part::title, titleRect(w), kGold, kWindowTitle},
        {Part::subtitle, subtitleRect(w), kMuted, kSubtitle},
        // The status line, drawn next, never reaches the track.
        {Part::fill, trackRect(w), kBarTrack, {}},
    };
}

// What the status model adds over the backdrop: the status line, the bar's fill (none at
// 0%), the percentage and the detail line (none when empty).
inline std::vector<DrawItem> modelPicture(int w, std::u16string_view status, std::int32_t percent,
                                          std::u16string_view detail) {
    std::vector<DrawItem> items{{Part::status, statusRect(w), kText, std::u16string(status)}};
    const Rect track = trackRect(w);
    const Rect fill{track.left, track.top, track.left + barFill(percent, track.width()),
                    track.bottom};
    if (fill.right > fill.left)
        items.push_back({Part::fill, fill, kGold, {}});
    std::u16string number;
    for (const char c : std::to_string(percent))
        number += static_cast<char16_t>(c);
    items.push_back({Part::percent, percentRect(w), kMuted, number + u"%"});
    if (!detail.empty())
        items.push_back({Part::detail, detailRect(w), kMuted, std::u16string(detail)});
    return items;
}

} // namespace kelvard
