/*
 * Draws the picture band of one role, either as a clickable card with title, subtitle and outline
 * or as a plain banner. The layout item comes first, since it reserves the space and, for a card,
 * tells whether it is lit; the background, picture and text are then painted over the same
 * rectangle through the draw list.
 */
#include <algorithm>

#include "ui/panels.hpp"

namespace quillotone::ui {

bool illustration(Frame& f, bool sending, bool card) {
    const Theme& t = f.theme;
    const float w = f.avail();
    // A card 360 wide gets a picture 158.4 high; from about 386 on, the limit of 170 holds.
    const float h = std::min(0.44f * w, t.px(card ? 170 : 185));
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    const ImVec2 size(w, card ? h + t.px(72) : h);
    const ImVec2 bottom_right(top_left.x + size.x, top_left.y + size.y);
    ImDrawList* draw = ImGui::GetWindowDrawList();

    bool clicked = false, lit = false;
    if (card) {
        ImGui::PushID(sending ? "send card" : "play card");
        clicked = ImGui::InvisibleButton(sending ? "Send sound" : "Play sound here", size);
        // Keyboard focus lights a card only once the keyboard is used to move it.
        lit = ImGui::IsItemHovered() || (ImGui::IsItemFocused() && ImGui::GetIO().NavVisible);
        if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::PopID();
    } else {
        ImGui::Dummy(size);
    }
    const float radius = t.px(16);
    draw->AddRectFilled(top_left, bottom_right, lit ? colour::card_lit : colour::card, radius);

    // A band of the picture: its top half shows sending, its bottom half receiving.
    const float pw = std::min(w, 2.6f * h);
    const ImVec2 p0(top_left.x + (w - pw) / 2, top_left.y);
    const ImVec2 p1(p0.x + pw, p0.y + h);
    if (f.picture) {
        // The share of the square picture's height that keeps its proportions. It is at most 0.44,
        // so sending shows 0.03 to 0.47 and receiving 0.53 to 0.97, and neither reaches into the
        // other's half.
        const float band = h / pw;
        const float centre = sending ? 0.25f : 0.75f;
        draw->AddImageRounded(f.picture, p0, p1, ImVec2(0, centre - band / 2), ImVec2(1, centre + band / 2),
                              IM_COL32_WHITE, radius, ImDrawFlags_RoundCornersTop);
    }
    if (!card) return false;

    const char* title = sending ? "Send sound" : "Play sound here";
    const char* subtitle = sending ? "Play this computer’s audio on another computer."
                                   : "Use these speakers for another computer’s audio.";
    ImFont* title_font = t.font(Size::s20);
    widgets::draw_text(draw, title_font, ImVec2(top_left.x + t.px(18), top_left.y + h + t.px(10)), colour::text, title);
    ImFont* sub_font = t.font(w < t.px(365) ? Size::s12 : Size::s14);
    widgets::draw_text(draw, sub_font, ImVec2(top_left.x + t.px(18), top_left.y + h + t.px(39)), colour::secondary,
                       subtitle);
    // Half the line's thickness, so that the outline falls inside the card's edge.
    const float inset = t.px(0.5f);
    draw->AddRect(ImVec2(top_left.x + inset, top_left.y + inset), ImVec2(bottom_right.x - inset, bottom_right.y - inset),
                  lit ? colour::accent : colour::card_outline, radius, 0, t.px(1));
    return clicked;
}

}  // namespace quillotone::ui
