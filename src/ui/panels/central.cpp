#include <algorithm>
#include <cmath>
#include <string>

#include "ui/panels.hpp"

namespace quillotone::ui {

namespace {

using app::Screen;
using app::Snapshot;

// Eight bars: the first four in the accent colour, the rest in the text colour.
void logo(const Frame& f) {
    const Theme& t = f.theme;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Reserves the logo's box in the layout. The bars go straight to the draw list, which does not
    // move the cursor, so without this the title would be placed over them.
    ImGui::Dummy(ImVec2(t.px(24), t.px(22)));
    const float mid = at.y + t.px(11);
    const float xs[] = {1.5f, 4.5f, 7.5f, 10.5f, 13.5f, 16.5f, 19.5f, 22.5f};
    const float half[] = {1.7f, 4.25f, 7.65f, 4.25f, 4.25f, 7.65f, 4.25f, 1.7f};
    ImDrawList* draw = ImGui::GetWindowDrawList();
    for (int i = 0; i < 8; ++i) {
        const float x = at.x + t.px(xs[i]);
        draw->AddLine(ImVec2(x, mid - t.px(half[i])), ImVec2(x, mid + t.px(half[i])),
                      i < 4 ? colour::accent : colour::text, t.px(2));
    }
}

void header(const Snapshot& s, Frame& f) {
    logo(f);
    ImGui::SameLine();
    ImGui::PushFont(f.theme.font(Size::s16));
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (f.theme.px(22) - ImGui::GetTextLineHeight()) / 2);
    ImGui::TextUnformatted("Quillotone");
    ImGui::PopFont();
    if (s.screen == Screen::install) return;
    const char* label = "Start at sign-in";
    // A checkbox is a square of the frame height, the inner spacing and its label; the sum is
    // needed beforehand to place it against the right edge.
    const float box = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(label).x;
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - box);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - f.theme.px(3));
    bool on = s.startup;
    if (ImGui::Checkbox(label, &on)) f.intents.push_back(app::SetStartup{on});
}

void role_choice(Frame& f) {
    ImGui::PushFont(f.theme.font(Size::s26, true));
    ImGui::TextUnformatted("Where should sound play?");
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, std::max(0.0f, f.theme.px(9) - ImGui::GetStyle().ItemSpacing.y)));
    if (illustration(f, true, true)) f.intents.push_back(app::ChooseRole{true});
    if (illustration(f, false, true)) f.intents.push_back(app::ChooseRole{false});
}

// Right to left: the "Stop" pill, 8 points, then the status column in what is left.
void status_row(const Snapshot& s, Frame& f) {
    const Theme& t = f.theme;
    const float width = f.avail();
    const ImVec2 start = ImGui::GetCursorPos();
    ImGui::PushFont(t.font(Size::s13));
    const float stop_width = std::max(ImGui::CalcTextSize("Stop").x + 2 * ImGui::GetStyle().FramePadding.x, t.px(74));
    ImGui::PopFont();
    const float column = width - stop_width - t.px(8);

    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, t.px(3)));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column);
    if (s.phase == Phase::sending && !s.receivers.empty()) {
        sending_several(s, f);
    } else if (s.phase == Phase::sending) {
        sending_target(s, f, column);
    } else {
        widgets::secondary_label(f, s.stream ? "Send sound" : "Play sound here");
        ImGui::TextUnformatted(s.status.empty() ? "Starting…" : s.status.c_str());
        if (s.link.shown) widgets::secondary_label(f, app::link_line(s.link).c_str(), true);
        // For the sending computer's owner to compare with the code it shows.
        if (!s.stream && !s.code.empty())
            widgets::secondary_label(f, ("Check code of this computer: " + s.code).c_str(), true);
    }
    ImGui::PopTextWrapPos();
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    const float used = ImGui::GetItemRectSize().y;
    const float row = std::max(used, t.px(44));

    ImGui::SetCursorPos(ImVec2(start.x + width - stop_width, start.y + (row - t.px(30)) / 2));
    const bool stop = widgets::pill(f, "Stop");
    ImGui::SetCursorPos(ImVec2(start.x, start.y + row));
    ImGui::Dummy(ImVec2(0, 0));
    if (s.stream) {
        receiver_settings(s, f);
        receiver_rows(s, f);
        nearby_computers(s, f);
    }
    // Acted on after the sending parts are drawn.
    if (stop) f.intents.push_back(app::Stop{});
}

void receiving_controls(const Snapshot& s, Frame& f) {
    const Theme& t = f.theme;
    ImGui::PushFont(t.font(Size::s13));
    const float refresh_width =
        std::max(ImGui::CalcTextSize("Refresh").x + 2 * ImGui::GetStyle().FramePadding.x, t.px(74));
    ImGui::PopFont();
    const float row_x = ImGui::GetCursorPosX();
    const float row_width = f.avail();
    ImGui::AlignTextToFramePadding();
    widgets::secondary_label(f, "Play through");
    ImGui::SameLine(row_x + row_width - refresh_width);
    if (widgets::pill(f, "Refresh")) f.intents.push_back(app::RefreshOutputs{});
    if (auto picked = widgets::speaker_picker(f, "##device", s.output, s.outputs))
        f.intents.push_back(app::SelectOutput{*picked});

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Volume");
    ImGui::SameLine();
    const widgets::VolumeEdit volume = widgets::volume_slider(f, "##volume", s.volume, f.avail());
    if (volume.changed) f.intents.push_back(app::SetVolume{volume.percent, !volume.dragging});
    if (volume.released) f.intents.push_back(app::SetVolume{volume.percent, true});

    // What the speakers hold back themselves (a TV, a DSP): counted in to play in time.
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Speaker delay");
    const widgets::DelayEdit delay = widgets::delay_stepper(f, s.speaker_delay_ms);
    // A click steps when it is let go, and is saved then; a held button steps as it repeats, and the
    // value is saved once, where it is let go.
    if (delay.changed)
        f.intents.push_back(app::SetSpeakerDelay{delay.ms, !delay.held});
    else if (delay.released)
        f.intents.push_back(app::SetSpeakerDelay{s.speaker_delay_ms, true});
}

// The role panel: the banner, and under it a card whose bottom corners are rounded, so that both
// read as one shape.
void role_panel(const Snapshot& s, Frame& f) {
    const Theme& t = f.theme;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    illustration(f, s.stream, false);
    ImGui::PopStyleVar();

    ImDrawList* draw = ImGui::GetWindowDrawList();
    // The card's height is known only after its content is laid out, yet its background must lie
    // beneath. The content is therefore drawn into channel 1, the background afterwards into
    // channel 0, and the merge puts channel 0 first.
    draw->ChannelsSplit(2);
    draw->ChannelsSetCurrent(1);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = f.avail();
    const float margin = t.px(16);
    // At scale 1 this is 6 points high, and the item spacing of 10 that follows makes up the
    // margin of 16.
    ImGui::Dummy(ImVec2(0, margin - ImGui::GetStyle().ItemSpacing.y));
    ImGui::Indent(margin);
    const float outer_inset = f.inset;
    // Indent moves only the left edge; the inset does the same for the right. In a card 400 wide,
    // f.avail() now gives 368. It must be restored below, or the notices after the card would be
    // narrowed too.
    f.inset = outer_inset + margin;

    const bool active = s.screen == Screen::active;
    if (active) status_row(s, f);
    if (!s.stream) receiving_controls(s, f);
    if (!active) {
        if (widgets::primary_button(f, s.stream ? "Connect" : "Start playback")) f.intents.push_back(app::Start{});
        if (widgets::pill(f, "Choose again")) f.intents.push_back(app::ChooseAgain{});
    }

    f.inset = outer_inset;
    ImGui::Unindent(margin);
    ImGui::Dummy(ImVec2(0, margin - ImGui::GetStyle().ItemSpacing.y));
    const ImVec2 bottom(top.x + width, ImGui::GetCursorScreenPos().y - ImGui::GetStyle().ItemSpacing.y);
    draw->ChannelsSetCurrent(0);
    draw->AddRectFilled(top, bottom, colour::card, t.px(16), ImDrawFlags_RoundCornersBottom);
    draw->ChannelsMerge();
}

void hints(const Snapshot& s, Frame& f) {
    // The label takes a terminated string, which a string_view does not promise; the temporary
    // copy lives until the call returns.
    if (const std::string_view text = hint(s); !text.empty()) widgets::secondary_label(f, std::string(text).c_str(), true);
}

}  // namespace

std::string_view hint(const Snapshot& s) {
    constexpr std::string_view firewall =
        "Quillotone needs local network access to find and connect to your other computer: allow UDP port 48100 in "
        "this computer’s firewall.";
    const auto says = [&](std::string_view text) {
        return s.message.find(text) != std::string::npos || s.status.find(text) != std::string::npos;
    };
    // Discovery could send no probe: the system's reason tells a refusal (what a firewall's reject
    // gives, and the reason when none is known) from a computer on no network at all.
    if (const auto at = s.status.find("Cannot reach the local network"); at != std::string::npos) {
        const std::string_view reason = std::string_view(s.status).substr(at);
        const auto gives = [&](std::string_view text) { return reason.find(text) != std::string_view::npos; };
        if (gives("Network is unreachable") || gives("No such device") || gives("No route to host"))
            return "This computer isn’t connected to a network: connect it by Wi-Fi or a cable.";
        if (!gives(": ") || gives("Operation not permitted") || gives("Permission denied")) return firewall;
        return "";
    }
    if (s.message.find("Permission denied") != std::string::npos) return firewall;
    if (says("Address already in use"))
        return "Another program uses UDP port 48100 (perhaps another Quillotone): close it, then try again.";
    if (says("No sound server") || says("no sound server") || says("No session manager"))
        return "Start your desktop’s sound server (PipeWire with WirePlumber, or PulseAudio), then try again.";
    return "";
}

void central_panel(const Snapshot& s, Frame& f) {
    const Theme& t = f.theme;
    ImGuiStyle& style = ImGui::GetStyle();
    // This writes the shared style itself instead of pushing a copy, and does so each frame, so a
    // new scale takes effect at once.
    style.ItemSpacing = ImVec2(t.px(8), t.px(10));
    style.FramePadding = ImVec2(t.px(12), t.px(7));
    const float window_top = ImGui::GetWindowPos().y;

    header(s, f);
    ImGui::Dummy(ImVec2(0, t.px(3) - style.ItemSpacing.y));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, t.px(3) - style.ItemSpacing.y));

    // Leaves 40 points for the footer, whose pill is 30 high with a spacing of 10 above it.
    const float scroll_height = std::max(ImGui::GetContentRegionAvail().y - t.px(40), t.px(80));
    // The window grows with its content up to 704 points; only beyond that does the content scroll.
    const ImGuiWindowFlags scroll = s.height < 704 ? ImGuiWindowFlags_NoScrollbar : 0;
    ImGui::BeginChild("##content", ImVec2(0, scroll_height), false, ImGuiWindowFlags_NoBackground | scroll);
    // Inside the child, GetWindowPos is the child's own position, so its distance from window_top
    // is the height taken by the header.
    const float inner_top = ImGui::GetWindowPos().y;
    switch (s.screen) {
        case app::Screen::install:
            ImGui::PushFont(t.font(Size::s20, true));
            ImGui::TextUnformatted("Install Quillotone");
            ImGui::PopFont();
            ImGui::PushTextWrapPos(0);
            ImGui::TextUnformatted("Quillotone runs from this folder. Install it to open it from the applications "
                                   "menu and to start it at sign-in.");
            ImGui::PopTextWrapPos();
            ImGui::Dummy(ImVec2(0, t.px(4)));
            if (widgets::pill(f, "Install Quillotone", 150)) f.intents.push_back(app::Install{});
            if (!s.message.empty()) widgets::notice(f, s.message);
            break;
        case app::Screen::stopping:
            ImGui::TextUnformatted("Stopping…");
            break;
        case app::Screen::choose:
            role_choice(f);
            break;
        case app::Screen::idle:
        case app::Screen::active:
            role_panel(s, f);
            break;
    }
    if (s.screen != Screen::install && s.screen != Screen::stopping) {
        if (!s.message.empty()) widgets::notice(f, s.message);
        hints(s, f);
    }
    // Must be read before EndChild, while the cursor is still the child's. It counts from the top
    // of the content even when scrolled; the spacing after the last item is taken off.
    const float content = ImGui::GetCursorPosY() - style.ItemSpacing.y;
    ImGui::EndChild();
    if (s.screen != Screen::stopping) {
        // In points: 50 above the content, 300 of content and the fixed 74 make 424, while 800 of
        // content is cut to 704. Differences below one point are ignored, so that rounding does
        // not keep resizing the window.
        const float natural = std::ceil((inner_top - window_top) / t.scale() + content / t.scale() + 74);
        const float wanted = std::clamp(natural, 230.0f, 704.0f);
        if (std::fabs(wanted - s.height) >= 1.0f) f.intents.push_back(app::ContentHeight{wanted});
    }

    // Footer: "Quit Quillotone" at the right end.
    ImGui::PushFont(t.font(Size::s13));
    const float quit_width =
        std::max(ImGui::CalcTextSize("Quit Quillotone").x + 2 * style.FramePadding.x, t.px(124));
    ImGui::PopFont();
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - quit_width);
    if (widgets::pill(f, "Quit Quillotone", 124, 30)) f.intents.push_back(app::Quit{});
}

}  // namespace quillotone::ui
