// The window's content, drawn each frame from the controller's snapshot; what the user did comes
// back as intents. Sees neither the network nor the audio layer. Main thread.
#pragma once

#include <string_view>

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/intent.hpp"
#include "app/snapshot.hpp"
#include "ui/theme.hpp"

namespace quillotone::ui {

// What one frame's drawing needs besides the snapshot.
struct Frame {
    const Theme& theme;
    ImTextureID picture = nullptr;  // the illustration; none draws its bands empty
    std::vector<app::Intent>& intents;
    float inset = 0;  // right margin inside a card, pixels: what widgets leave free at the right
    // The width left for an item on the current line, inside the card.
    float avail() const { return ImGui::GetContentRegionAvail().x - inset; }
};

// The whole window body: header, content in a scroll area, footer. Hands back the content's
// natural height as an intent when it may change the window's.
void central_panel(const app::Snapshot& s, Frame& f);

// The line under a notice or status that says what to do about it: the sound server is not running,
// UDP port 48100 is blocked or taken. Empty when there is nothing to say.
std::string_view hint(const app::Snapshot& s);

// Pieces used by the panels.
namespace widgets {
// Text drawn by hand where a widget's own would not do (clipped, placed, or from elsewhere), in
// `font` (nullptr: the current one), logged as the toolkit logs its own text, so that a copy of the
// window's text holds all of it.
void draw_text(ImDrawList* draw, ImFont* font, ImVec2 at, ImU32 colour, const char* text);
void secondary_label(const Frame& f, const char* text, bool wrap = false);
void notice(const Frame& f, const std::string& text);
// A framed button with rounded ends; `min_width`/`height` in points.
bool pill(const Frame& f, const char* label, float min_width = 74, float height = 30, float full_width = 0);
// The same for text from elsewhere (a computer's name): drawn as it is, never read as a label, in
// which "##" would hide the rest and "###" change the control's identity. `id` tells the pills
// of one list apart.
bool text_pill(const Frame& f, int id, const std::string& text, float min_width = 74, float height = 30,
               float full_width = 0);
// A pill that marks a computer: full width, its mark (a ring, checked when `on`) at the left, then
// the text drawn as it is; `id` tells the pills of one list apart.
bool toggle_pill(const Frame& f, int id, const std::string& text, bool on, float height, float full_width);
// A quiet button: its label alone, in the secondary colour (the main one while hovered), no frame.
bool text_button(const Frame& f, const char* label);
// The primary button: light fill, dark strong text, full available width, 36 points high.
bool primary_button(const Frame& f, const char* label);
// The volume slider, 0–200 %, as wide as `width` (points' worth of pixels, the figure included):
// the track, a mark under it at 100 % (its middle), and the figure at its right, where the knob
// never covers it. While the pointer drags the knob it holds at 100 from 97 to 103 %, so that
// nobody doubles the gain by accident.
struct VolumeEdit {
    std::uint16_t percent;  // the value after this frame
    bool changed = false;   // it changed in this frame
    bool dragging = false;  // the knob is held
    bool released = false;  // a drag that changed it ended in this frame
};
VolumeEdit volume_slider(const Frame& f, const char* id, std::uint16_t percent, float width);
// Where the knob's drag lets go of 100 %: values within this distance are held at it.
inline constexpr int volume_detent = 3;
// The speaker delay's stepper, at the right end of the row: "−", the figure ("+40 ms", "0 ms",
// "−20 ms"), "+", each press a step of speaker_delay_step_ms within the range, repeating while
// held. The edit is saved where the press ends, as the volume's is where a drag ends.
struct DelayEdit {
    int ms;                 // the value after this frame
    bool changed = false;   // a step in this frame
    bool held = false;      // a button of it is held
    bool released = false;  // a press ended in this frame
};
DelayEdit delay_stepper(const Frame& f, int ms);
inline constexpr int speaker_delay_step_ms = 5;
// The figure as the stepper shows it.
std::string delay_text(int ms);
// The output picker; returns the newly chosen id when the user picked another entry.
std::optional<std::string> speaker_picker(const Frame& f, const char* id, const std::string& selected,
                                          const std::vector<app::Speaker>& list);
}  // namespace widgets

// The illustration as a card (true: clicked) or as the role panel's banner.
bool illustration(Frame& f, bool sending, bool card);
// The sending parts of the role panel: the target in the status row, the receiver's settings, the
// computers to pick from.
void sending_target(const app::Snapshot& s, Frame& f, float width);
void receiver_settings(const app::Snapshot& s, Frame& f);
// Sending to several: "Sending to" and how many in the status column; under the status row a row
// per receiver (its name opens its speakers and volume) and the line on their common delay.
void sending_several(const app::Snapshot& s, Frame& f);
void receiver_rows(const app::Snapshot& s, Frame& f);
// The computers as pills that mark them, and "Play on …" for those marked (while sending, a pill
// adds its computer or takes it out at once); with none to pick, "Add by address…" and the input
// it opens.
void nearby_computers(const app::Snapshot& s, Frame& f);

}  // namespace quillotone::ui
