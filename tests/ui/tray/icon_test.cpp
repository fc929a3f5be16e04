#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ui/tray/icon.hpp"

namespace quillotone::ui {
namespace {

struct Pixel {
    // Names the case in the failure trace; it takes no part in the check.
    const char* rule;
    int column, row;
    bool covered;
};

TEST(TrayIcon, Bars) {
    const Pixel pixels[] = {
        {"bar 1 starts at column 2, row 14", 2, 14, true},
        {"bar 1 ends at row 21", 2, 21, true},
        {"above bar 1", 2, 13, false},
        {"below bar 1", 2, 22, false},
        {"left of bar 1", 1, 17, false},
        {"bar 1 is 3 wide", 4, 17, true},
        {"the gap after bar 1", 5, 17, false},
        {"bar 2 starts at row 9", 6, 9, true},
        {"bar 2 ends at row 26, column 8", 8, 26, true},
        {"above bar 2", 6, 8, false},
        {"below bar 2", 6, 27, false},
        {"bar 3 starts at row 2", 10, 2, true},
        {"bar 3 ends at row 33, column 12", 12, 33, true},
        {"above bar 3", 10, 1, false},
        {"below bar 3", 10, 34, false},
        {"bar 4 like bar 2", 14, 9, true},
        {"bar 5 like bar 2", 18, 26, true},
        {"bar 6 like bar 3", 22, 2, true},
        {"bar 7 like bar 2", 26, 9, true},
        {"above bar 7", 26, 8, false},
        {"bar 8 like bar 1", 32, 21, true},
        {"above bar 8", 30, 13, false},
        {"right of bar 8", 33, 17, false},
        {"outside the square", 36, 17, false},
    };
    for (const Pixel& p : pixels) {
        SCOPED_TRACE(p.rule);
        EXPECT_EQ(icon_covers(p.column, p.row), p.covered) << p.column << "," << p.row;
    }

    int covered = 0;
    for (int row = 0; row < icon_size; ++row)
        for (int column = 0; column < icon_size; ++column) covered += icon_covers(column, row);
    EXPECT_EQ(covered, 3 * (2 * 8 + 4 * 18 + 2 * 32));  // nothing else is drawn
}

TEST(TrayIcon, PixmapIsArgbInNetworkOrder) {
    const IconPixmap pixmap = icon_pixmap();
    ASSERT_EQ(pixmap.width, 36);
    ASSERT_EQ(pixmap.height, 36);
    ASSERT_EQ(pixmap.argb.size(), 36u * 36u * 4u);
    for (int row = 0; row < icon_size; ++row) {
        for (int column = 0; column < icon_size; ++column) {
            const std::size_t i = static_cast<std::size_t>(row * icon_size + column) * 4;
            const bool bar = icon_covers(column, row), ring = ring_covers(column, row);
            ASSERT_FALSE(bar && ring) << column << "," << row;
            const Rgb c = bar ? bar_colour : ring ? ring_colour : Rgb{0, 0, 0};
            ASSERT_EQ(pixmap.argb[i], bar || ring ? 255 : 0) << column << "," << row;
            ASSERT_EQ(pixmap.argb[i + 1], c.r) << column << "," << row;
            ASSERT_EQ(pixmap.argb[i + 2], c.g) << column << "," << row;
            ASSERT_EQ(pixmap.argb[i + 3], c.b) << column << "," << row;
        }
    }
}

// Relative luminance of an sRGB colour (0 black … 1 white), and the contrast ratio of two
// (1 … 21), as the web's accessibility guidelines define them.
double luminance(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const auto linear = [](std::uint8_t v) {
        const double c = v / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}
double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// The panel's colour is unknown to the item: on a light panel and on a dark one alike, every bar's
// shape stands out at 4.5:1 or more, drawn either by the bar's own pixels or by the whole ring around
// it. Read from the pixmap's bytes, as a host would composite them.
TEST(TrayIcon, EveryBarStandsOutOnLightAndDarkPanels) {
    struct Panel {
        const char* name;
        std::uint8_t r, g, b;
    };
    const Panel panels[] = {
        {"white", 255, 255, 255},
        {"xfce4-panel, light", 246, 245, 244},
        {"mid grey, light side", 190, 190, 190},
        {"mid grey, dark side", 80, 80, 80},
        {"xfce4-panel, dark", 53, 53, 53},
        {"black", 0, 0, 0},
    };
    const IconPixmap pixmap = icon_pixmap();
    const auto stands_out = [&](const Panel& p, int column, int row) {
        const std::size_t i = static_cast<std::size_t>(row * icon_size + column) * 4;
        if (pixmap.argb[i] != 255) return false;
        return contrast(luminance(pixmap.argb[i + 1], pixmap.argb[i + 2], pixmap.argb[i + 3]),
                        luminance(p.r, p.g, p.b)) >= 4.5;
    };
    for (const Panel& p : panels) {
        SCOPED_TRACE(p.name);
        for (int bar = 0; bar < 8; ++bar) {
            bool body = true, ring = true;
            for (int row = 0; row < icon_size; ++row) {
                for (int column = 2 + 4 * bar - 1; column <= 2 + 4 * bar + 3; ++column) {
                    if (icon_covers(column, row) && column >= 2 + 4 * bar && column < 2 + 4 * bar + 3)
                        body = body && stands_out(p, column, row);
                    else if (ring_covers(column, row))
                        ring = ring && stands_out(p, column, row);
                }
            }
            EXPECT_TRUE(body || ring) << "bar " << bar + 1;
        }
    }
}

// The themed name only where a host can find the icon: in the user's data folder or a system one.
TEST(TrayIcon, TheThemedNameOnlyWhereTheIconIsInstalled) {
    // The process id keeps test processes running at the same time out of each other's folders.
    const auto tmp = std::filesystem::temp_directory_path() / ("quillotone-icon-" + std::to_string(::getpid()));
    const auto user = tmp / "user", system = tmp / "system";
    const auto put = [](const std::filesystem::path& data) {
        std::filesystem::create_directories(data / "icons/hicolor/symbolic/apps");
        std::ofstream(data / "icons/hicolor/symbolic/apps/quillotone-symbolic.svg") << "<svg/>";
    };
    // The missing first entry shows that the search goes on to the next folder in the list.
    const std::string dirs = "/nonexistent:" + system.string();
    ::setenv("XDG_DATA_HOME", user.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
    EXPECT_EQ(installed_icon_name(), "");
    put(system);
    EXPECT_EQ(installed_icon_name(), "quillotone-symbolic");
    // With the system copy gone, only the user's folder can supply the name below.
    std::filesystem::remove_all(system);
    put(user);
    EXPECT_EQ(installed_icon_name(), "quillotone-symbolic");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
    std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace quillotone::ui
