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
    const std::vector<DrawItem> items = fixedPicture(kClientWidth, kClientHeight);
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
            modelPicture(kClientWidth, u"Downloading a.txt", c.percent, c.detail);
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

} // namespace
} // namespace kelvard
