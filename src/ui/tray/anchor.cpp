#include "ui/tray/anchor.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quillotone::ui {
namespace {

constexpr float margin = 6;
constexpr float max_width = 488;
constexpr float min_width = 390;
constexpr float min_height = 230;
// What a screen is taken to be when the system reports no monitor at all.
constexpr WorkArea fallback_area{0, 0, 1280, 800};

// Squared distance from a point to a work area; 0 inside it. The point comes from any client of the
// session bus: every coordinate is brought within 2^24 of the origin (far beyond any screen) and the
// sums are taken in 64 bits, so that no difference or square overflows.
std::int64_t near(std::int64_t v) {
    constexpr std::int64_t far = std::int64_t{1} << 24;
    return std::clamp(v, -far, far);
}

std::int64_t distance2(int x, int y, const WorkArea& a) {
    const std::int64_t px = near(x), py = near(y), left = near(a.x), top = near(a.y);
    const std::int64_t right = near(left + a.width - 1), bottom = near(top + a.height - 1);
    const std::int64_t dx = px < left ? left - px : px > right ? px - right : 0;
    const std::int64_t dy = py < top ? top - py : py > bottom ? py - bottom : 0;
    return dx * dx + dy * dy;
}

}  // namespace

Anchor::Position Anchor::origin(float w, float h) const {
    const float lowest_x = left + margin;
    const float highest_x = std::max(right - w - margin, lowest_x);
    const float lowest_y = top + margin;
    const float highest_y = std::max(bottom - h - margin, lowest_y);
    const bool hangs = y < (top + bottom) / 2;
    return {std::clamp(x - w / 2, lowest_x, highest_x),
            std::clamp(hangs ? y + margin : y - h - margin, lowest_y, highest_y)};
}

PopupSize popup_size(const Anchor& anchor, float height) {
    const float area_width = anchor.right - anchor.left;
    const float area_height = anchor.bottom - anchor.top;
    return {std::min(max_width, std::max(area_width - 2 * margin, min_width)),
            std::min(height, std::max(area_height - 2 * margin, min_height))};
}

Anchor anchor_for_click(int x, int y, std::span<const WorkArea> areas) {
    const WorkArea* area = &fallback_area;
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (const WorkArea& a : areas) {
        if (const std::int64_t d = distance2(x, y, a); d < best) {
            best = d;
            area = &a;
        }
    }
    const auto left = static_cast<float>(area->x);
    const auto top = static_cast<float>(area->y);
    const auto right = static_cast<float>(area->x + area->width);
    const auto bottom = static_cast<float>(area->y + area->height);
    const bool upper_half = static_cast<float>(y) < (top + bottom) / 2;
    return {left, top, right, bottom, static_cast<float>(x), upper_half ? top : bottom};
}

Anchor anchor_at_tray_end(const WorkArea& monitor, const WorkArea& work) {
    const auto left = static_cast<float>(work.x);
    const auto top = static_cast<float>(work.y);
    const auto right = static_cast<float>(work.x + work.width);
    const auto bottom = static_cast<float>(work.y + work.height);
    const bool panel_at_top = work.y > monitor.y;
    const bool panel_at_bottom = work.y + work.height < monitor.y + monitor.height;
    return {left, top, right, bottom, right, panel_at_top || !panel_at_bottom ? top : bottom};
}

}  // namespace quillotone::ui
