// The window's picture as both backends draw it: the parts, their order and their places.
#include "window/layout.h"

#include <gtest/gtest.h>

namespace kelvard {
namespace {

std::vector<Part> partsOf(const std::vector<DrawItem>& items) {
    std::vector<Part> parts;
    for (const DrawItem& item : items)
        parts.push_back(item.part);
    return parts;
}

TEST(Picture, TheBackdropIsDrawnBackToFront) {
    const std::vector<DrawItem> items = fixedPicture(kClientWidth, kClientHeight, kBaseDpi);
    EXPECT_EQ(partsOf(items),
              (std::vector<Part>{Part::fill, Part::fill, Part::fill, Part::fill, Part::icon,
                                 Part::title, Part::subtitle, Part::fill}));
    EXPECT_EQ(items.front().area.width(), kClientWidth); // the background covers everything
    EXPECT_EQ(items.front().area.height(), kClientHeight);
    EXPECT_EQ(items[2].colour, kGold);
    EXPECT_EQ(items[5].text, u"Kelvard");
    EXPECT_EQ(items.back().colour, kBarTrack);
    EXPECT_EQ(items.back().area.width(), 472);
}

TEST(Picture, TheModelAddsWhatItHolds) {
    const struct {
        std::int32_t percent;
        std::u16string detail;
        std::vector<Part> parts;
        int fill; // the bar's width in pixels, when it has one
    } cases[] = {
        {0, u"", {Part::status, Part::percent}, 0},
        {1, u"a.txt", {Part::status, Part::fill, Part::percent, Part::detail}, 4},
        {100, u"", {Part::status, Part::fill, Part::percent}, 472},
    };
    for (const auto& c : cases) {
        const std::vector<DrawItem> items =
            modelPicture(kClientWidth, kBaseDpi, u"Downloading a.txt", c.percent, c.detail);
        EXPECT_EQ(partsOf(items), c.parts) << c.percent;
        EXPECT_EQ(items.front().text, u"Downloading a.txt");
        const auto percent = std::find_if(
            items.begin(), items.end(), [](const DrawItem& i) { return i.part == Part::percent; });
        ASSERT_NE(percent, items.end());
        const std::string number = std::to_string(c.percent);
        EXPECT_EQ(percent->text, std::u16string(number.begin(), number.end()) + u"%");
        if (c.fill > 0) {
            EXPECT_EQ(items[1].area.width(), c.fill);
            EXPECT_EQ(items[1].colour, kGold);
        }
    }
}

TEST(Picture, LengthsScaleToTheNearestPixel) {
    const struct {
        int length, dpi, expected;
    } cases[] = {
        {520, 96, 520},  {520, 144, 780}, {520, 192, 1040},
        {240, 120, 300}, {26, 120, 33}, // 32.5: halves go up
        {3, 144, 5},                    // 4.5
        {-3, 144, -5},                  // and away from zero below it
        {16, 168, 28},   {1, 72, 1},      {0, 192, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scaled(c.length, c.dpi), c.expected) << c.length << " at " << c.dpi;
}

// The picture at a DPI is the 96 DPI picture with every edge scaled: nothing moves apart or
// overlaps, the background covers the whole client area and the bar's fill is counted in the
// scaled track's pixels.
TEST(Picture, EveryPartScalesWithTheDpi) {
    for (const int dpi : {96, 120, 144, 168, 192, 288}) {
        const int w = scaled(kClientWidth, dpi);
        const int h = scaled(kClientHeight, dpi);
        const std::vector<DrawItem> at96 = fixedPicture(kClientWidth, kClientHeight, kBaseDpi);
        const std::vector<DrawItem> items = fixedPicture(w, h, dpi);
        ASSERT_EQ(partsOf(items), partsOf(at96)) << dpi;
        EXPECT_EQ(items[0].area.right, w) << dpi;
        EXPECT_EQ(items[0].area.bottom, h) << dpi;
        for (std::size_t i = 1; i < items.size(); ++i) {
            const Rect& base = at96[i].area;
            const Rect& area = items[i].area;
            EXPECT_EQ(area.left, scaled(base.left, dpi)) << dpi << " part " << i;
            EXPECT_EQ(area.top, scaled(base.top, dpi)) << dpi << " part " << i;
            EXPECT_EQ(area.right, scaled(base.right, dpi)) << dpi << " part " << i;
            EXPECT_EQ(area.bottom, scaled(base.bottom, dpi)) << dpi << " part " << i;
        }
        // The header, the gold rule and the dark rule still touch.
        EXPECT_EQ(items[1].area.bottom, items[2].area.top) << dpi;
        EXPECT_EQ(items[2].area.bottom, items[3].area.top) << dpi;
        EXPECT_EQ(items[4].area.width(), scaled(kIconSize, dpi)) << dpi;

        const Rect track = items.back().area;
        for (const std::int32_t percent : {1, 50, 100}) {
            const std::vector<DrawItem> model = modelPicture(w, dpi, u"s", percent, u"d");
            ASSERT_EQ(model[1].part, Part::fill);
            EXPECT_EQ(model[1].area.left, track.left);
            EXPECT_EQ(model[1].area.width(), percent * track.width() / 100) << dpi;
            EXPECT_EQ(model.back().area, scaled(detailRect(kClientWidth), dpi)) << dpi;
        }
    }
}

} // namespace
} // namespace kelvard
