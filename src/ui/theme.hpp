// The window's look: colours, the fonts at the sizes the panels use, and the toolkit style, all
// scaled by the display's content scale (points to pixels). Main thread.
#pragma once

#include <imgui.h>

#include "base/error.hpp"

namespace quillotone::ui {

namespace colour {
inline constexpr ImU32 rgb(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }
inline constexpr ImU32 window = rgb(7, 8, 11);
inline constexpr ImU32 card = rgb(20, 22, 28);
inline constexpr ImU32 card_lit = rgb(34, 30, 31);
inline constexpr ImU32 text = rgb(245, 245, 247);
inline constexpr ImU32 secondary = rgb(161, 161, 168);
inline constexpr ImU32 accent = rgb(255, 147, 101);
inline constexpr ImU32 card_outline = rgb(96, 96, 96, 30);
inline constexpr ImU32 pill_outline = rgb(99, 99, 99, 32);
inline constexpr ImU32 primary_fill = rgb(245, 245, 247);
inline constexpr ImU32 primary_text = rgb(7, 8, 11);
}  // namespace colour

// Text sizes in points that the panels ask for; "body" is the theme's own size.
enum class Size { s12, s13, s14, body, s16, s20, s26, count };

class Theme {
public:
    // Loads Inter (DejaVu Sans when it is missing) at every size, regular and bold, with FreeType's
    // light hinting, and sets the style. Fails when no font can be loaded.
    static Result<Theme> load(float scale);

    float scale() const { return scale_; }
    // Points to pixels.
    float px(float points) const { return points * scale_; }
    ImFont* font(Size size, bool bold = false) const { return fonts_[static_cast<int>(size)][bold ? 1 : 0]; }

private:
    float scale_ = 1.0f;
    ImFont* fonts_[static_cast<int>(Size::count)][2] = {};
};

}  // namespace quillotone::ui
