#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "ui/tray/anchor.hpp"

namespace quillotone::ui {
namespace {

// A click on the tray icon, followed through the three steps the window takes with it.
struct Click {
    const char* rule;
    std::vector<WorkArea> areas;
    int x, y;
    float wanted_height;  // what the window's content asks for
    Anchor anchor;
    PopupSize size;
    Anchor::Position origin;
};

TEST(PopupPlacement, ClicksOnTheIcon) {
    const WorkArea laptop{0, 25, 1440, 875};  // 1440 × 900 with a 25-point bar at the top
    const WorkArea right_of_laptop{1440, 30, 1920, 1050};  // 1920 × 1080, 30-point top bar
    const Click clicks[] = {
        {"top bar: hangs 6 points below the bar, centred on the click",
         {laptop}, 1000, 12, 704, {0, 25, 1440, 900, 1000, 25}, {488, 704}, {756, 31}},
        {"near the right edge: clamped 6 points inside it (1440 − 488 − 6)",
         {laptop}, 1400, 12, 704, {0, 25, 1440, 900, 1400, 25}, {488, 704}, {946, 31}},
        {"near the left edge: clamped 6 points inside it",
         {laptop}, 20, 12, 704, {0, 25, 1440, 900, 20, 25}, {488, 704}, {6, 31}},
        {"a content shorter than the screen keeps its own height",
         {laptop}, 1000, 12, 300, {0, 25, 1440, 900, 1000, 25}, {488, 300}, {756, 31}},
        {"600-point screen, 575 visible: 563 high, within the margins",
         {{0, 25, 1024, 575}}, 500, 12, 704, {0, 25, 1024, 600, 500, 25}, {488, 563}, {256, 31}},
        {"bottom panel: stands 6 points above it",
         {{0, 0, 1440, 875}}, 1000, 890, 704, {0, 0, 1440, 875, 1000, 875}, {488, 704}, {756, 165}},
        {"area smaller than 390 × 230 plus margins: the minimum size from its top-left corner",
         {{100, 50, 300, 200}}, 250, 40, 704, {100, 50, 400, 250, 250, 50}, {390, 230}, {106, 56}},
        {"click on the second monitor's bar: that monitor, though no work area holds the click",
         {laptop, right_of_laptop}, 2000, 10, 704, {1440, 30, 3360, 1080, 2000, 30}, {488, 704}, {1756, 36}},
        {"click inside the second monitor's area, upper half",
         {laptop, right_of_laptop}, 3000, 400, 704, {1440, 30, 3360, 1080, 3000, 30}, {488, 704}, {2756, 36}},
        {"click inside an area, lower half: stands above its bottom",
         {laptop, right_of_laptop}, 3000, 700, 704, {1440, 30, 3360, 1080, 3000, 1080}, {488, 704}, {2756, 370}},
        {"no monitor reported: a 1280 × 800 screen",
         {}, 640, 5, 704, {0, 0, 1280, 800, 640, 0}, {488, 704}, {396, 6}},
    };
    for (const Click& c : clicks) {
        SCOPED_TRACE(c.rule);
        const Anchor anchor = anchor_for_click(c.x, c.y, c.areas);
        EXPECT_EQ(anchor, c.anchor);
        const PopupSize size = popup_size(anchor, c.wanted_height);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(anchor.origin(size.width, size.height), c.origin);
    }
    // Any client of the session bus can send any point: the extremes pick the nearest monitor,
    // without an overflow on the way (the sanitizer build would stop here).
    constexpr int low = std::numeric_limits<int>::min(), high = std::numeric_limits<int>::max();
    const std::vector<WorkArea> two{laptop, right_of_laptop};
    EXPECT_EQ(anchor_for_click(low, low, two).left, 0);
    EXPECT_EQ(anchor_for_click(high, high, two).left, 1440);
}

// Opened without a click, the popup goes where panels keep their tray: the right end of the edge
// where the panel takes room.
TEST(PopupPlacement, OpenedWithoutAClick) {
    struct Case {
        const char* rule;
        WorkArea monitor, work;
        Anchor anchor;
        Anchor::Position origin;  // of a 488 × 704 popup
    };
    const Case cases[] = {
        {"a panel at the top (xfce4-panel's default): hangs under its right end",
         {0, 0, 1280, 900}, {0, 26, 1280, 874}, {0, 26, 1280, 900, 1280, 26}, {786, 32}},
        {"a panel at the bottom: stands above its right end",
         {0, 0, 1440, 900}, {0, 0, 1440, 860}, {0, 0, 1440, 860, 1440, 860}, {946, 150}},
        {"panels at the top and the bottom: the top one",
         {0, 0, 1440, 900}, {0, 25, 1440, 835}, {0, 25, 1440, 860, 1440, 25}, {946, 31}},
        {"no panel takes room (it floats, or only reserves none): the top right corner",
         {0, 0, 1280, 900}, {0, 0, 1280, 900}, {0, 0, 1280, 900, 1280, 0}, {786, 6}},
        {"a second monitor's own top panel",
         {1440, 0, 1920, 1080}, {1440, 30, 1920, 1050}, {1440, 30, 3360, 1080, 3360, 30}, {2866, 36}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const Anchor anchor = anchor_at_tray_end(c.monitor, c.work);
        EXPECT_EQ(anchor, c.anchor);
        EXPECT_EQ(anchor.origin(488, 704), c.origin);
    }
}

}  // namespace
}  // namespace quillotone::ui
