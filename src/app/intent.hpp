// What the user asked for in a frame, handed to the controller. Plain values, like the snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace quillotone::app {

struct ChooseRole {
    bool stream;  // "Send sound" (true) or "Play sound here"
};
struct Start {};        // "Start playback" or "Connect"
struct Stop {};         // "Stop"
struct ChooseAgain {};  // "Choose again"
struct SelectOutput {
    std::string id;
};
struct SetVolume {
    std::uint16_t percent;
    bool save;  // false while a slider is dragged: plays at once, saved when the drag ends
};
// The receiving speakers' own delay, milliseconds; the controller keeps it in range.
struct SetSpeakerDelay {
    int ms;
    bool save;  // as for SetVolume
};
struct RefreshOutputs {};
struct SetStartup {
    bool on;
};
// A computer's pill: marks it for "Play on …", or while sending adds it or takes it out.
struct ToggleComputer {
    std::size_t index;  // into Snapshot::nearby
};
struct PlayChosen {};  // "Play on …": sending starts to the computers marked
struct OpenAddress {};  // "Add by address…"
struct EditAddress {
    std::string text;  // the input's whole text after the edit
};
struct AddAddress {};    // "Add", or Enter in the input
struct CloseAddress {};  // Escape: the input closes and its text goes
// A receiver's speakers and volume, by its row's slot (0: the only one of a single stream).
struct ToggleRemote {
    std::size_t slot = 0;
};
struct HideRemote {};  // every receiver's
struct SetRemoteOutput {
    std::string token;
    std::size_t slot = 0;
};
struct SetRemoteVolume {
    std::uint16_t percent;
    std::size_t slot = 0;
};
struct ContentHeight {
    float points;
};
struct Quit {};
struct Install {};  // "Install Quillotone": install, then restart from the installed copy

using Intent = std::variant<ChooseRole, Start, Stop, ChooseAgain, SelectOutput, SetVolume, SetSpeakerDelay,
                            RefreshOutputs, SetStartup,
                            ToggleComputer, PlayChosen, OpenAddress, EditAddress, AddAddress, CloseAddress, ToggleRemote, HideRemote,
                            SetRemoteOutput, SetRemoteVolume, ContentHeight, Quit, Install>;

}  // namespace quillotone::app
