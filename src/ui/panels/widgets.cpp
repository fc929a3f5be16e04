#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "ui/panels.hpp"

#include <imgui_internal.h>

namespace quillotone::ui::widgets {

void secondary_label(const Frame& f, const char* text, bool wrap) {
    ImGui::PushFont(f.theme.font(Size::s13));
    ImGui::PushStyleColor(ImGuiCol_Text, colour::secondary);
    if (wrap) {
        // A wrap position of 0 wraps at the right edge of the window's content.
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(text);
        ImGui::PopTextWrapPos();
    } else {
        ImGui::TextUnformatted(text);
    }
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

void notice(const Frame&, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour::accent);
    ImGui::PushTextWrapPos(0.0f);
    // Unformatted, so that a percent sign in the message stays a plain character.
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

void draw_text(ImDrawList* draw, ImFont* font, ImVec2 at, ImU32 colour, const char* text) {
    // Without a font, the draw list uses the current one at its current size. Either way no item
    // is added: the layout cursor and the last item stay as they were, which callers rely on for
    // hover tests.
    if (font)
        draw->AddText(font, font->FontSize, at, colour, text);
    else
        draw->AddText(at, colour, text);
    ImGui::LogRenderedText(&at, text, text + std::strlen(text));  // whole: "##" ends only labels
}

namespace {

// A pill whose text is `shown` (measured and drawn as it is when `verbatim`, else as a label).
bool any_pill(const Frame& f, const char* label, const char* shown, bool verbatim, float min_width, float height,
              float full_width, Size size = Size::s13) {
    ImGui::PushFont(f.theme.font(size));
    const ImVec2 text = ImGui::CalcTextSize(shown, nullptr, !verbatim);
    const ImGuiStyle& style = ImGui::GetStyle();
    float w = std::max(text.x + 2 * style.FramePadding.x, f.theme.px(min_width));
    if (full_width > 0) w = full_width;
    const float h = std::max(text.y + 2 * style.FramePadding.y, f.theme.px(height));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, f.theme.px(15));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, f.theme.px(1));
    ImGui::PushStyleColor(ImGuiCol_Border, colour::pill_outline);
    const bool clicked = ImGui::Button(label, ImVec2(w, h));
    if (verbatim) {
        // Centred in the button as the toolkit centres a label, clipped to it.
        const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        const ImVec2 at(std::max(min.x + style.FramePadding.x, (min.x + max.x - text.x) / 2), (min.y + max.y - text.y) / 2);
        ImGui::GetWindowDrawList()->PushClipRect(min, max, true);
        draw_text(ImGui::GetWindowDrawList(), nullptr, at, ImGui::GetColorU32(ImGuiCol_Text), shown);
        ImGui::GetWindowDrawList()->PopClipRect();
    }
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
    return clicked;
}

}  // namespace

bool pill(const Frame& f, const char* label, float min_width, float height, float full_width) {
    return any_pill(f, label, label, false, min_width, height, full_width);
}

bool text_pill(const Frame& f, int id, const std::string& text, float min_width, float height, float full_width) {
    // The ID comes from `id` and not from the text, so equal or empty texts still give distinct
    // buttons as long as the ids differ.
    const std::string label = "##text_pill" + std::to_string(id);
    return any_pill(f, label.c_str(), text.c_str(), true, min_width, height, full_width);
}

bool toggle_pill(const Frame& f, int id, const std::string& text, bool on, float height, float full_width) {
    const Theme& t = f.theme;
    const std::string label = "##toggle_pill" + std::to_string(id);
    const bool clicked = any_pill(f, label.c_str(), "", true, 74, height, full_width);
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // The name at the left, clear of the mark, clipped to the pill.
    ImFont* font = t.font(Size::s13);
    const float text_height = font->FontSize;
    draw->PushClipRect(min, ImVec2(max.x - t.px(12), max.y), true);
    draw_text(draw, font, ImVec2(min.x + t.px(38), (min.y + max.y - text_height) / 2), colour::text, text.c_str());
    draw->PopClipRect();
    if (on) draw->AddRect(min, max, colour::accent, t.px(15), 0, t.px(1));
    // The mark: a ring, filled in the accent colour with a check in it when on.
    const ImVec2 c(min.x + t.px(20), (min.y + max.y) / 2);
    if (on) {
        draw->AddCircleFilled(c, t.px(8), colour::accent);
        const ImVec2 check[] = {{c.x - t.px(3.5f), c.y}, {c.x - t.px(1), c.y + t.px(2.8f)}, {c.x + t.px(3.8f), c.y - t.px(2.6f)}};
        draw->AddPolyline(check, 3, colour::primary_text, ImDrawFlags_None, t.px(1.8f));
    } else {
        draw->AddCircle(c, t.px(8), colour::secondary, 0, t.px(1.2f));
    }
    return clicked;
}

bool text_button(const Frame& f, const char* label) {
    ImGui::PushFont(f.theme.font(Size::s13));
    const ImVec2 size = ImGui::CalcTextSize(label, nullptr, true);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(label, size);
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const char* end = ImGui::FindRenderedTextEnd(label);
    ImGui::GetWindowDrawList()->AddText(at, hovered ? colour::text : colour::secondary, label, end);
    ImGui::LogRenderedText(&at, label, end);
    ImGui::PopFont();
    return clicked;
}

bool primary_button(const Frame& f, const char* label) {
    ImGui::PushFont(f.theme.font(Size::body, true));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, f.theme.px(18));
    ImGui::PushStyleColor(ImGuiCol_Button, colour::primary_fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour::rgb(255, 255, 255));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour::rgb(225, 225, 228));
    ImGui::PushStyleColor(ImGuiCol_Text, colour::primary_text);
    const bool clicked = ImGui::Button(label, ImVec2(f.avail(), f.theme.px(36)));
    // The count must match the four colours pushed above.
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar();
    ImGui::PopFont();
    return clicked;
}

VolumeEdit volume_slider(const Frame& f, const char* id, std::uint16_t percent, float width) {
    const Theme& t = f.theme;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // Room for the widest figure, so that the track keeps its length from 0 to 200 %.
    const float figure = ImGui::CalcTextSize("200%").x;
    ImGui::SetNextItemWidth(std::max(width - spacing - figure, t.px(80)));
    int value = percent;
    // No text on the track: the knob would cover it at 100 %.
    bool changed = ImGui::SliderInt(id, &value, 0, 200, "", ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoInput);
    const bool held = ImGui::IsItemActive() && ImGui::IsMouseDown(ImGuiMouseButton_Left);
    if (changed && held && std::abs(value - 100) <= volume_detent) value = 100;
    changed = changed && value != percent;
    VolumeEdit edit{static_cast<std::uint16_t>(value), changed, ImGui::IsItemActive(), ImGui::IsItemDeactivatedAfterEdit()};

    // The knob's travel is symmetric, so 100 of 0–200 lies at the track's middle.
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    // A tick above and below the track, outside it: the knob passes between them, never over one.
    const float mid = (min.x + max.x) / 2;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float half = t.px(1), gap = t.px(1), tick = t.px(5);
    draw->AddRectFilled(ImVec2(mid - half, min.y - gap - tick), ImVec2(mid + half, min.y - gap), colour::secondary);
    draw->AddRectFilled(ImVec2(mid - half, max.y + gap), ImVec2(mid + half, max.y + gap + tick), colour::secondary);

    ImGui::SameLine();
    char text[8];
    std::snprintf(text, sizeof text, "%u%%", static_cast<unsigned>(edit.percent));
    // Right-aligned, so that the digits stand still as the number of them changes.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + figure - ImGui::CalcTextSize(text).x);
    ImGui::TextUnformatted(text);
    return edit;
}

std::string delay_text(int ms) {
    // The typeset minus, as wide as the plus: the figure keeps its width as the sign changes.
    return (ms > 0 ? "+" : ms < 0 ? "\u2212" : "") + std::to_string(std::abs(ms)) + " ms";
}

DelayEdit delay_stepper(const Frame& f, int ms) {
    const Theme& t = f.theme;
    const float button = t.px(36);
    // Room for the widest figure, so that the buttons stand still as it changes.
    const float figure = std::max(ImGui::CalcTextSize(delay_text(speaker_delay_max_ms).c_str()).x,
                                  ImGui::CalcTextSize(delay_text(speaker_delay_min_ms).c_str()).x);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    ImGui::SameLine(ImGui::GetCursorPosX() + f.avail() - (2 * button + figure + 2 * spacing));
    DelayEdit edit{ms};
    // At an end of the range a press changes nothing; the button is not disabled, which would end
    // a press held into the end without its release.
    const auto step = [&](const char* label, int by) {
        ImGui::PushButtonRepeat(true);
        // The signs alone would be specks at the pills' text size.
        if (any_pill(f, label, label, false, 36, 30, 0, Size::s20)) {
            edit.ms = std::clamp(ms + by, speaker_delay_min_ms, speaker_delay_max_ms);
            edit.changed = edit.ms != ms;
        }
        ImGui::PopButtonRepeat();
        edit.held = edit.held || ImGui::IsItemActive();
        edit.released = edit.released || ImGui::IsItemDeactivated();
    };
    step("\u2212##delay_less", -speaker_delay_step_ms);
    ImGui::SameLine();
    const std::string text = delay_text(edit.changed ? edit.ms : ms);
    // Centred between the buttons.
    const float x = ImGui::GetCursorPosX();
    ImGui::SetCursorPosX(x + (figure - ImGui::CalcTextSize(text.c_str()).x) / 2);
    ImGui::TextUnformatted(text.c_str());
    ImGui::SameLine(x + figure + spacing);
    step("+##delay_more", speaker_delay_step_ms);
    return edit;
}

// Returns nothing while the choice stands, an empty string for the system output, and otherwise
// the picked speaker's id.
std::optional<std::string> speaker_picker(const Frame& f, const char* id, const std::string& selected,
                                          const std::vector<app::Speaker>& list) {
    const char* follow = "Follow system output";
    std::string shown = follow;
    if (!selected.empty()) {
        auto it = std::find_if(list.begin(), list.end(), [&](const app::Speaker& s) { return s.id == selected; });
        // A selected id missing from the list only changes the text shown; the selection itself is
        // not touched.
        shown = it != list.end() ? it->name : "Selected device unavailable";
    }
    std::optional<std::string> picked;
    // A receiver's names come from another computer: drawn as text, never read as labels (where "##"
    // would hide the rest), the closed combo's one included.
    const ImVec2 frame = ImGui::GetCursorScreenPos();
    const float width = f.avail();
    // Taken before `BeginCombo`, because an open combo makes its popup the current window, and the
    // closed box's text must go to the parent's list.
    ImDrawList* parent = ImGui::GetWindowDrawList();
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo(id, "");
    // The arrow at the right is a square as wide as the frame is high, so the text stops before
    // it: a 300-pixel box 27 high leaves 273.
    const ImVec2 preview_end(frame.x + width - ImGui::GetFrameHeight(), frame.y + ImGui::GetFrameHeight());
    parent->PushClipRect(frame, preview_end, true);
    draw_text(parent, nullptr, ImVec2(frame.x + style.FramePadding.x, frame.y + style.FramePadding.y),
              ImGui::GetColorU32(ImGuiCol_Text), shown.c_str());
    parent->PopClipRect();
    if (open) {
        if (ImGui::Selectable(follow, selected.empty()) && !selected.empty()) picked = "";
        for (std::size_t i = 0; i < list.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            const bool is_selected = list[i].id == selected;
            // Read before `Selectable`, which moves the cursor to the next row.
            const ImVec2 at = ImGui::GetCursorScreenPos();
            // All rows share one label and differ by the pushed index. Clicking the row already
            // selected reports nothing.
            if (ImGui::Selectable("##speaker", is_selected) && !is_selected) picked = list[i].id;
            draw_text(ImGui::GetWindowDrawList(), nullptr, at, ImGui::GetColorU32(ImGuiCol_Text), list[i].name.c_str());
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", list[i].name.c_str());
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    return picked;
}

}  // namespace quillotone::ui::widgets
