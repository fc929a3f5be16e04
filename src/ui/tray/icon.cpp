#include "ui/tray/icon.hpp"

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace quillotone::ui {
namespace {

constexpr int bar_width = 3;
constexpr int bar_pitch = 4;
constexpr int first_bar_column = 2;

// Rows covered by each bar, inclusive: short at the ends, tallest at the third and sixth.
struct Rows {
    int first, last;
};
constexpr std::array<Rows, 8> bars{{
    {14, 21}, {9, 26}, {2, 33}, {9, 26}, {9, 26}, {2, 33}, {9, 26}, {14, 21},
}};
static_assert(first_bar_column + (static_cast<int>(bars.size()) - 1) * bar_pitch + bar_width <= icon_size);

}  // namespace

bool icon_covers(int column, int row) {
    if (column < first_bar_column || row < 0 || row >= icon_size) return false;
    const int offset = column - first_bar_column;
    const auto bar = static_cast<std::size_t>(offset / bar_pitch);
    if (bar >= bars.size() || offset % bar_pitch >= bar_width) return false;
    return row >= bars[bar].first && row <= bars[bar].last;
}

bool ring_covers(int column, int row) {
    if (icon_covers(column, row)) return false;
    for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc)
            if (icon_covers(column + dc, row + dr)) return true;
    return false;
}

IconPixmap icon_pixmap() {
    IconPixmap pixmap{icon_size, icon_size, std::vector<std::uint8_t>(icon_size * icon_size * 4, 0)};
    std::size_t i = 0;
    for (int row = 0; row < icon_size; ++row) {
        for (int column = 0; column < icon_size; ++column, i += 4) {
            const bool bar = icon_covers(column, row);
            if (!bar && !ring_covers(column, row)) continue;
            const Rgb colour = bar ? bar_colour : ring_colour;
            pixmap.argb[i] = 255;
            pixmap.argb[i + 1] = colour.r;
            pixmap.argb[i + 2] = colour.g;
            pixmap.argb[i + 3] = colour.b;
        }
    }
    return pixmap;
}

std::string installed_icon_name() {
    constexpr const char* name = "quillotone-symbolic";
    std::vector<std::filesystem::path> dirs;
    const auto set = [](const char* variable) -> const char* {
        const char* v = std::getenv(variable);
        // A variable set to nothing counts as unset.
        return v && *v ? v : nullptr;
    };
    if (const char* data_home = set("XDG_DATA_HOME"))
        dirs.emplace_back(data_home);
    else if (const char* home = set("HOME"))
        dirs.push_back(std::filesystem::path(home) / ".local/share");
    std::istringstream data_dirs(set("XDG_DATA_DIRS") ? set("XDG_DATA_DIRS") : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(data_dirs, dir, ':');)
        if (!dir.empty()) dirs.emplace_back(dir);
    // With an error code, a directory that cannot be examined counts as lacking the icon instead
    // of throwing.
    std::error_code ec;
    for (const auto& dir : dirs)
        if (std::filesystem::exists(dir / "icons/hicolor/symbolic/apps" / (std::string(name) + ".svg"), ec)) return name;
    return "";
}

}  // namespace quillotone::ui
