// The popup's state machine: what one frame of the window does with the clicks on the tray icon,
// the focus, a close request and the Escape key. A pure function, called by the window's frame
// loop (main thread); it does not allocate.
#pragma once

#include <optional>

#include "ui/tray/anchor.hpp"

namespace quillotone::ui {

enum class Popup {
    Hidden,   // hidden (unmapped), or a plain decorated window before the first click
    Shown,    // placed by an anchor and asked for the focus, which may not have arrived yet
    Focused,  // up and has had the focus: losing it hides the popup
};

// What the window saw in this frame.
struct PopupFrame {
    std::optional<Anchor> anchor;  // the last anchor taken from the tray this frame, if any
    bool focused = false;          // the window has the keyboard focus
    bool close_requested = false;  // the window's close button (or the window manager) asked to close
    bool escape = false;           // Escape was pressed
    // A drop-down (or another of the toolkit's own popups) was open when the frame began: Escape
    // closes the innermost open thing, which is that one, and leaves the window up.
    bool dropdown_open = false;
};

// What the window does, in this order.
struct PopupActions {
    bool cancel_close = false;  // the window stays open: undo the close request
    // Show the popup: no decorations, popup_size(anchor, height), move to
    // anchor.origin(size), ask for the focus; keep the anchor for re-placing while shown.
    std::optional<Anchor> show;
    bool hide = false;     // hide (unmap) the window, and close the receiver settings section
    bool restore = false;  // with hide, when a popup was up: forget the anchor, decorations back on

    bool operator==(const PopupActions&) const = default;
};

struct PopupStep {
    Popup popup;
    PopupActions actions;

    bool operator==(const PopupStep&) const = default;
};

// One frame's step. A click while the popup is up and focused hides it; any other click shows it
// at the click (again). Escape hides a shown popup even before the focus came, unless it closed a
// drop-down of the window; losing the focus
// hides a focused one. A close request is always cancelled and hides instead, also in Hidden.
PopupStep popup_step(Popup popup, const PopupFrame& frame);

}  // namespace quillotone::ui
