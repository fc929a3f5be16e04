#include "ui/tray/popup.hpp"

namespace quillotone::ui {
namespace {

PopupStep hide(Popup from, PopupActions actions) {
    actions.hide = true;
    actions.restore = from != Popup::Hidden;
    return {Popup::Hidden, actions};
}

}  // namespace

PopupStep popup_step(Popup popup, const PopupFrame& frame) {
    PopupActions actions;
    actions.cancel_close = frame.close_requested;

    if (frame.anchor) {
        if (popup == Popup::Focused && frame.focused) return hide(popup, actions);  // a second click
        actions.show = frame.anchor;
        if (frame.close_requested) return hide(Popup::Shown, actions);
        return {Popup::Shown, actions};
    }
    if (popup == Popup::Hidden) {
        // A close of the plain window before the first click: hidden again, decorations kept.
        if (frame.close_requested) return hide(popup, actions);
        return {popup, actions};
    }
    if (frame.escape && !frame.dropdown_open) return hide(popup, actions);
    if (frame.close_requested) return hide(popup, actions);
    if (popup == Popup::Focused) {
        if (frame.focused) return {popup, actions};
        return hide(popup, actions);
    }
    return {frame.focused ? Popup::Focused : Popup::Shown, actions};
}

}  // namespace quillotone::ui
