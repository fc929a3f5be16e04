#include <algorithm>
#include <string>

#include "ui/panels.hpp"

namespace quillotone::ui {

namespace {

// A receiver's name and a chevron 22 points wide act as one control that opens its settings; the
// tooltip names it and gives its check code. True when clicked.
bool name_control(Frame& f, const char* id, const std::string& name, const std::string& code, bool open, Size size,
                  float width) {
    const Theme& t = f.theme;
    ImFont* font = t.font(size, true);
    ImGui::PushFont(font);
    const float chevron = t.px(22);
    const float text_width = std::min(ImGui::CalcTextSize(name.c_str()).x, std::max(width - chevron, t.px(40)));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 size_px(text_width + chevron, ImGui::GetTextLineHeight());
    const bool clicked = ImGui::InvisibleButton(id, size_px);
    const bool hovered = ImGui::IsItemHovered();
    ImGui::GetWindowDrawList()->PushClipRect(at, ImVec2(at.x + text_width, at.y + size_px.y), true);
    widgets::draw_text(ImGui::GetWindowDrawList(), font, at, colour::text, name.c_str());
    ImGui::GetWindowDrawList()->PopClipRect();
    ImGui::PopFont();
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (code.empty())
            ImGui::SetTooltip("Speakers and volume on %s", name.c_str());
        else
            ImGui::SetTooltip("Speakers and volume on %s\nCheck code: %s", name.c_str(), code.c_str());
    }

    // Drawn from the state before this frame's click.
    const float cx = at.x + size_px.x - t.px(11), cy = at.y + size_px.y / 2;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float w = t.px(1.6f);
    if (open) {
        draw->AddLine(ImVec2(cx, cy + t.px(2)), ImVec2(cx - t.px(4), cy - t.px(2)), colour::secondary, w);
        draw->AddLine(ImVec2(cx, cy + t.px(2)), ImVec2(cx + t.px(4), cy - t.px(2)), colour::secondary, w);
    } else {
        draw->AddLine(ImVec2(cx + t.px(2), cy), ImVec2(cx - t.px(2), cy - t.px(4)), colour::secondary, w);
        draw->AddLine(ImVec2(cx + t.px(2), cy), ImVec2(cx - t.px(2), cy + t.px(4)), colour::secondary, w);
    }
    return clicked;
}

// A receiver's speakers and volume, as its client has them; the intents carry its slot.
void remote_settings(const app::RemoteView& remote, std::size_t slot, Frame& f) {
    const Theme& t = f.theme;
    // A separator as wide as the card's inside.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + f.avail(), at.y), ImGui::GetColorU32(ImGuiCol_Separator), t.px(1));
    ImGui::Dummy(ImVec2(f.avail(), t.px(1)));
    if (!remote.loaded) {
        widgets::secondary_label(f, remote.unavailable ? "Settings unavailable. Check that both apps are up to date."
                                                       : "Loading speakers…",
                                 true);
        return;
    }
    ImGui::PushID("remote");
    widgets::secondary_label(f, "Play through");
    if (auto picked = widgets::speaker_picker(f, "##device", remote.output, remote.outputs))
        f.intents.push_back(app::SetRemoteOutput{*picked, slot});
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Volume");
    ImGui::SameLine();
    const widgets::VolumeEdit volume = widgets::volume_slider(f, "##volume", remote.volume, f.avail());
    if (volume.changed) f.intents.push_back(app::SetRemoteVolume{volume.percent, slot});
    if (!remote.message.empty()) widgets::notice(f, remote.message);
    ImGui::PopID();
}

}  // namespace

void sending_target(const app::Snapshot& s, Frame& f, float width) {
    widgets::secondary_label(f, "Sending to");
    if (name_control(f, "##target", s.peer, s.code, s.remote.open, Size::s20, width))
        f.intents.push_back(app::ToggleRemote{});
    // The same code shows on the receiving computer: different codes mean another computer answered
    // in its name.
    if (!s.code.empty()) widgets::secondary_label(f, ("Check code: " + s.code).c_str());
}

void receiver_settings(const app::Snapshot& s, Frame& f) {
    if (s.phase != Phase::sending || !s.remote.open || !s.receivers.empty()) return;
    remote_settings(s.remote, 0, f);
}

void sending_several(const app::Snapshot& s, Frame& f) {
    widgets::secondary_label(f, "Sending to");
    constexpr std::string_view prefix = "Sending to ";
    const std::string_view count =
        std::string_view(s.status).starts_with(prefix) ? std::string_view(s.status).substr(prefix.size()) : s.status;
    ImGui::PushFont(f.theme.font(Size::s20, true));
    ImGui::TextUnformatted(count.data(), count.data() + count.size());
    ImGui::PopFont();
}

void receiver_rows(const app::Snapshot& s, Frame& f) {
    for (const app::ReceiverView& r : s.receivers) {
        ImGui::PushID(static_cast<int>(r.slot));
        ImGui::BeginGroup();
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, f.theme.px(2)));
        if (name_control(f, "##receiver", r.name, r.code, r.remote.open, Size::s16, f.avail()))
            f.intents.push_back(app::ToggleRemote{r.slot});
        widgets::secondary_label(f, r.state.c_str(), true);
        ImGui::PopStyleVar();
        ImGui::EndGroup();
        if (r.remote.open) remote_settings(r.remote, r.slot, f);
        ImGui::PopID();
    }
    if (!s.delay.empty()) widgets::secondary_label(f, s.delay.c_str(), true);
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
    // While sending, the list adds to the sound or takes from it: it stands under its own heading.
    if (s.choice_applies && !s.nearby.empty()) widgets::secondary_label(f, "Computers nearby");
    std::size_t marked = 0;
    const app::Computer* only = nullptr;
    for (std::size_t i = 0; i < s.nearby.size(); ++i) {
        const app::Computer& c = s.nearby[i];
        if (widgets::toggle_pill(f, static_cast<int>(i), c.label, c.chosen, 36, f.avail()))
            f.intents.push_back(app::ToggleComputer{i});
        if (ImGui::IsItemHovered() && !c.code.empty()) ImGui::SetTooltip("Check code: %s", c.code.c_str());
        if (c.chosen) {
            ++marked;
            only = &c;
        }
    }
    if (!s.choice_applies && marked > 0) {
        const std::string label = marked == 1 ? "Play on " + only->label : "Play on " + std::to_string(marked) + " computers";
        // A computer's name is text, not a label: "##" in it must not cut it short.
        ImGui::PushID("play");
        if (widgets::primary_button(f, (label + "###play").c_str())) f.intents.push_back(app::PlayChosen{});
        ImGui::PopID();
    }
    if (s.nearby.empty() && s.address.offered) add_by_address(s.address, f);
}

}  // namespace quillotone::ui
