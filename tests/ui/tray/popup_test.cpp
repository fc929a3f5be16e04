#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "ui/tray/popup.hpp"

namespace quillotone::ui {

// GoogleTest finds this by argument-dependent lookup, so it stays outside the unnamed namespace.
// It prints only whether show is set: two steps that differ just in the anchor print alike.
void PrintTo(const PopupStep& s, std::ostream* os) {
    // Indexed by the enum's value, so the order must follow Popup's enumerators.
    const char* names[] = {"Hidden", "Shown", "Focused"};
    const PopupActions& a = s.actions;
    *os << names[static_cast<int>(s.popup)] << " cancel_close=" << a.cancel_close << " show=" << a.show.has_value()
        << " hide=" << a.hide << " restore=" << a.restore;
}

namespace {

constexpr Anchor click_anchor{0, 25, 1440, 900, 1000, 25};

PopupFrame click(bool focused = false, bool close = false) { return {click_anchor, focused, close, false, false}; }
PopupFrame frame(bool focused, bool close = false, bool escape = false, bool dropdown = false) {
    return {std::nullopt, focused, close, escape, dropdown};
}

// Actions
constexpr PopupActions nothing{};
constexpr PopupActions show_at_click{false, click_anchor, false, false};
constexpr PopupActions hide_popup{false, std::nullopt, true, true};
constexpr PopupActions cancel_and_hide{true, std::nullopt, true, true};

// Each case names its own starting state, so nothing carries over from one row to the next and
// rows can be added or moved freely.
struct Case {
    const char* rule;
    Popup from;
    PopupFrame frame;
    PopupStep to;
};

TEST(PopupStep, Rules) {
    const Case cases[] = {
        {"a click shows the hidden popup at the click", Popup::Hidden, click(), {Popup::Shown, show_at_click}},
        {"a click while shown places it again", Popup::Shown, click(true), {Popup::Shown, show_at_click}},
        {"a click while up and focused hides it", Popup::Focused, click(true), {Popup::Hidden, hide_popup}},
        {"a click after the focus went to the panel shows it again", Popup::Focused, click(false),
         {Popup::Shown, show_at_click}},
        {"a click with a close request: shown, then hidden", Popup::Hidden, click(false, true),
         {Popup::Hidden, {true, click_anchor, true, true}}},
        {"the focus arrives", Popup::Shown, frame(true), {Popup::Focused, nothing}},
        {"waiting for the focus", Popup::Shown, frame(false), {Popup::Shown, nothing}},
        {"Escape hides even before the focus came", Popup::Shown, frame(false, false, true), {Popup::Hidden, hide_popup}},
        {"Escape hides a focused popup", Popup::Focused, frame(true, false, true), {Popup::Hidden, hide_popup}},
        {"Escape that closes a drop-down leaves the popup up", Popup::Focused, frame(true, false, true, true),
         {Popup::Focused, nothing}},
        {"... also before the focus came", Popup::Shown, frame(true, false, true, true), {Popup::Focused, nothing}},
        {"a drop-down open, the focus gone: hidden all the same", Popup::Focused, frame(false, false, false, true),
         {Popup::Hidden, hide_popup}},
        {"losing the focus hides it", Popup::Focused, frame(false), {Popup::Hidden, hide_popup}},
        {"focused and nothing else: stays", Popup::Focused, frame(true), {Popup::Focused, nothing}},
        {"the close button hides a focused popup", Popup::Focused, frame(true, true), {Popup::Hidden, cancel_and_hide}},
        {"the close button hides a shown popup, though the focus came", Popup::Shown, frame(true, true),
         {Popup::Hidden, cancel_and_hide}},
        {"the close button of the plain window hides it, decorations untouched", Popup::Hidden, frame(true, true),
         {Popup::Hidden, {true, std::nullopt, true, false}}},
        {"the plain window ignores Escape", Popup::Hidden, frame(true, false, true), {Popup::Hidden, nothing}},
        {"the plain window may have the focus", Popup::Hidden, frame(true), {Popup::Hidden, nothing}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(popup_step(c.from, c.frame), c.to);
    }
}

}  // namespace
}  // namespace quillotone::ui
