#include <algorithm>
#include <string>

#include "ui/panels.hpp"

namespace quillotone::ui {

void sending_target(const app::Snapshot& s, Frame& f, float width) {
    const Theme& t = f.theme;
    const std::string& name = s.peer;
    widgets::secondary_label(f, "Sending to");

    // The name and a chevron 22 points wide act as one control that opens the receiver's settings.
    ImFont* font = t.font(Size::s20, true);
    ImGui::PushFont(font);
    const float chevron = t.px(22);
    const float text_width = std::min(ImGui::CalcTextSize(name.c_str()).x, std::max(width - chevron, t.px(40)));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 size(text_width + chevron, ImGui::GetTextLineHeight());
    const bool clicked = ImGui::InvisibleButton("##target", size);
    const bool hovered = ImGui::IsItemHovered();
    ImGui::GetWindowDrawList()->PushClipRect(at, ImVec2(at.x + text_width, at.y + size.y), true);
    widgets::draw_text(ImGui::GetWindowDrawList(), font, at, colour::text, name.c_str());
    ImGui::GetWindowDrawList()->PopClipRect();
    ImGui::PopFont();
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (s.code.empty())
            ImGui::SetTooltip("Speakers and volume on %s", name.c_str());
        else
            ImGui::SetTooltip("Speakers and volume on %s\nCheck code: %s", name.c_str(), s.code.c_str());
    }

    // Drawn from the state before this frame's click.
    const float cx = at.x + size.x - t.px(11), cy = at.y + size.y / 2;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float w = t.px(1.6f);
    if (s.remote.open) {
        draw->AddLine(ImVec2(cx, cy + t.px(2)), ImVec2(cx - t.px(4), cy - t.px(2)), colour::secondary, w);
        draw->AddLine(ImVec2(cx, cy + t.px(2)), ImVec2(cx + t.px(4), cy - t.px(2)), colour::secondary, w);
    } else {
        draw->AddLine(ImVec2(cx + t.px(2), cy), ImVec2(cx - t.px(2), cy - t.px(4)), colour::secondary, w);
        draw->AddLine(ImVec2(cx + t.px(2), cy), ImVec2(cx - t.px(2), cy + t.px(4)), colour::secondary, w);
    }
    if (clicked) f.intents.push_back(app::ToggleRemote{});
    // The same code shows on the receiving computer: different codes mean another computer answered
    // in its name.
    if (!s.code.empty()) widgets::secondary_label(f, ("Check code: " + s.code).c_str());
}

void receiver_settings(const app::Snapshot& s, Frame& f) {
    if (s.phase != Phase::sending || !s.remote.open) return;
    const Theme& t = f.theme;
    // A separator as wide as the card's inside.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + f.avail(), at.y), ImGui::GetColorU32(ImGuiCol_Separator), t.px(1));
    ImGui::Dummy(ImVec2(f.avail(), t.px(1)));
    if (!s.remote.loaded) {
        widgets::secondary_label(f, s.remote.unavailable ? "Settings unavailable. Check that both apps are up to date."
                                                         : "Loading speakers…",
                                 true);
        return;
    }
    ImGui::PushID("remote");
    widgets::secondary_label(f, "Play through");
    if (auto picked = widgets::speaker_picker(f, "##device", s.remote.output, s.remote.outputs))
        f.intents.push_back(app::SetRemoteOutput{*picked});
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Volume");
    ImGui::SameLine();
    const widgets::VolumeEdit volume = widgets::volume_slider(f, "##volume", s.remote.volume, f.avail());
    if (volume.changed) f.intents.push_back(app::SetRemoteVolume{volume.percent});
    if (!s.remote.message.empty()) widgets::notice(f, s.remote.message);
    ImGui::PopID();
}

namespace {

// Where broadcasts do not reach a receiver (a network that drops them, another subnet), it can
// still be asked at its address, as the command line's "nearby IP" does.
void add_by_address(const app::AddressView& a, Frame& f) {
    ImGui::PushID("address");
    if (!a.open) {
        if (widgets::text_button(f, "Add by address…")) f.intents.push_back(app::OpenAddress{});
        ImGui::PopID();
        return;
    }
    // Before the input sees the key, which would put back the text it had when it took the focus.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
        f.intents.push_back(app::CloseAddress{});
        ImGui::PopID();
        return;
    }
    ImGui::PushFont(f.theme.font(Size::s13));
    const float add_width = std::max(ImGui::CalcTextSize("Add").x + 2 * ImGui::GetStyle().FramePadding.x, f.theme.px(74));
    ImGui::PopFont();
    char text[64] = {};
    a.text.copy(text, sizeof text - 1);
    ImGui::SetNextItemWidth(f.avail() - add_width - ImGui::GetStyle().ItemSpacing.x);
    // The only text to type here: the keys go to it unless another control is in use.
    if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
    const bool enter = ImGui::InputTextWithHint("##input", "192.168.1.20", text, sizeof text,
                                                ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CharsNoBlank);
    if (a.text != text) f.intents.push_back(app::EditAddress{text});
    ImGui::SameLine();
    const bool add = widgets::pill(f, "Add");
    if (enter || add) f.intents.push_back(app::AddAddress{});
    if (!a.message.empty()) widgets::notice(f, a.message);
    ImGui::PopID();
}

}  // namespace

void nearby_computers(const app::Snapshot& s, Frame& f) {
    for (std::size_t i = 0; i < s.nearby.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (widgets::text_pill(f, static_cast<int>(i), s.nearby[i].label, 74, 36, f.avail()))
            f.intents.push_back(app::PickComputer{i});
        if (ImGui::IsItemHovered() && !s.nearby[i].code.empty())
            ImGui::SetTooltip("Check code: %s", s.nearby[i].code.c_str());
        ImGui::PopID();
    }
    if (s.nearby.empty() && s.address.offered) add_by_address(s.address, f);
}

}  // namespace quillotone::ui
