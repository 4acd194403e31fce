// The launcher window's picture, independent of the drawing layer: sizes, colours, rectangles,
// texts and the bar formula. window_win32.cpp paints it with GDI, window_gtk.cpp with cairo.
//
// Every length is laid out for a 96 DPI screen and scaled to the window's DPI as the picture is
// made, so that a high-resolution screen gets more pixels, not bigger ones. GTK scales by
// itself (its window works in 96 DPI units), so it asks for the picture at kBaseDpi.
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
    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr int kBaseDpi = 96;

// A 96 DPI length at `dpi`, rounded to the nearest pixel (halves away from zero, as MulDiv).
constexpr int scaled(int length, int dpi) {
    const long long product = static_cast<long long>(length) * dpi;
    const long long half = kBaseDpi / 2;
    return static_cast<int>(product >= 0 ? (product + half) / kBaseDpi
                                         : -((-product + half) / kBaseDpi));
}

// Edges are scaled one by one, so that parts that touch at 96 DPI still touch.
constexpr Rect scaled(const Rect& r, int dpi) {
    return {scaled(r.left, dpi), scaled(r.top, dpi), scaled(r.right, dpi), scaled(r.bottom, dpi)};
}

// The 96 DPI width of a client area `w` pixels wide at `dpi`.
constexpr int unscaled(int w, int dpi) {
    return dpi > 0 ? static_cast<int>((static_cast<long long>(w) * kBaseDpi + dpi / 2) / dpi) : w;
}

// Elements for a client area of width w and height h at 96 DPI, in drawing order.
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

// What no model changes: the backdrop that each paint starts from, for a client area of w x h
// pixels at `dpi`. The background covers those pixels exactly, whatever the rounding.
inline std::vector<DrawItem> fixedPicture(int w, int h, int dpi) {
    const int base = unscaled(w, dpi);
    return {
        {Part::fill, backgroundRect(w, h), kBackground, {}},
        {Part::fill, scaled(headerRect(base), dpi), kPanel, {}},
        {Part::fill, scaled(goldRuleRect(base), dpi), kGold, {}},
        {Part::fill, scaled(darkRuleRect(base), dpi), kGoldDark, {}},
        {Part::icon, scaled({kIconX, kIconY, kIconX + kIconSize, kIconY + kIconSize}, dpi), 0, {}},
        {Part::title, scaled(titleRect(base), dpi), kGold, kWindowTitle},
        {Part::subtitle, scaled(subtitleRect(base), dpi), kMuted, kSubtitle},
        // The status line, drawn next, never reaches the track.
        {Part::fill, scaled(trackRect(base), dpi), kBarTrack, {}},
    };
}

// What the status model adds over the backdrop: the status line, the bar's fill (none at
// 0%), the percentage and the detail line (none when empty). The fill is counted in the
// scaled track's own pixels, so that 1% of it is as wide as the track allows.
inline std::vector<DrawItem> modelPicture(int w, int dpi, std::u16string_view status,
                                          std::int32_t percent, std::u16string_view detail) {
    const int base = unscaled(w, dpi);
    std::vector<DrawItem> items{
        {Part::status, scaled(statusRect(base), dpi), kText, std::u16string(status)}};
    const Rect track = scaled(trackRect(base), dpi);
    const Rect fill{track.left, track.top, track.left + barFill(percent, track.width()),
                    track.bottom};
    if (fill.right > fill.left)
        items.push_back({Part::fill, fill, kGold, {}});
    std::u16string number;
    for (const char c : std::to_string(percent))
        number += static_cast<char16_t>(c);
    items.push_back({Part::percent, scaled(percentRect(base), dpi), kMuted, number + u"%"});
    if (!detail.empty())
        items.push_back(
            {Part::detail, scaled(detailRect(base), dpi), kMuted, std::u16string(detail)});
    return items;
}

} // namespace kelvard
