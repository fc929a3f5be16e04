// Where the popup goes: the anchor a click on the tray icon gives, the popup's size within the
// anchor's area, and its top-left corner. Pure functions of their arguments, callable from any
// thread; they do not allocate.
#pragma once

#include <span>

namespace quillotone::ui {

// Points, with the origin at the top-left corner of the primary screen, x right and y down.
struct Anchor {
    // The visible area (work area) of the monitor under the click: no panels, no docks.
    float left, top, right, bottom;
    // The point the popup hangs from (upper half of the area) or stands on (lower half).
    float x, y;

    struct Position {
        float x, y;
        bool operator==(const Position&) const = default;
    };

    // Top-left corner of a w × h popup: centred on x, 6 points below the point when the point is
    // in the upper half of the area and 6 points above it otherwise, and never closer than 6
    // points to an edge of the area (the top-left edges win when the area is too small).
    Position origin(float w, float h) const;

    bool operator==(const Anchor&) const = default;
};

struct PopupSize {
    float width, height;
    bool operator==(const PopupSize&) const = default;
};

// At most 488 wide and `height` high (the height the window wants), and at least 390 × 230 even
// on an area too small for that; 6-point margins on each side otherwise.
PopupSize popup_size(const Anchor& anchor, float height);

// One monitor's work area as glfwGetMonitorWorkarea reports it.
struct WorkArea {
    int x, y, width, height;
};

// The anchor for a click on the tray icon at screen point (x, y). The area is the work area that
// contains the point or, when none does (a click on a panel lies outside every work area), the
// nearest one, the first of equals; with no work area at all, a 1280 × 800 screen at the origin.
// The point is the click's x on the area's top edge when the click is in the area's upper half
// (a top panel: the popup hangs below it), else on its bottom edge (a bottom panel: the popup
// stands above it).
Anchor anchor_for_click(int x, int y, std::span<const WorkArea> areas);

// The anchor for a popup that opens without a click (the window opened from the desktop's menu or
// a terminal while the icon is in a panel). An item is never told where its icon is, so the point
// is where panels keep their tray: the right end of the panel's edge of `work`, the monitor's work
// area. That edge is the top one when a panel takes room at the top of `monitor` or none takes room
// at its bottom, else the bottom one.
Anchor anchor_at_tray_end(const WorkArea& monitor, const WorkArea& work);

}  // namespace quillotone::ui
