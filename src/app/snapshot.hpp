// Everything the window draws, copied out of the controller once a frame. Plain values: whoever
// draws needs neither the network nor the audio layer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "state/phase.hpp"
#include "state/sync.hpp"

namespace quillotone::app {

// An output of this computer (id, name), or of the receiving computer (token, name).
struct Speaker {
    std::string id;
    std::string name;
    bool operator==(const Speaker&) const = default;
};

// The receiving computer's speakers and volume, while sending to a nearby computer.
struct RemoteView {
    bool open = false;         // the section is shown
    bool loaded = false;       // a reply has come; the fields below are meaningful
    bool unavailable = false;  // without a reply: the last exchange was given up
    std::string output;        // the token shown selected ("" follows the system output)
    std::uint16_t volume = 0;
    std::vector<Speaker> outputs;
    std::string message;
    bool operator==(const RemoteView&) const = default;
};

// A computer nearby that can be picked.
struct Computer {
    std::string label;    // its name, with the address when two or more share the name
    std::string name;
    std::string address;  // IPv4, dotted
    std::string code;     // its check code
    bool chosen = false;  // among the computers to play on (a check mark on its pill)
    bool operator==(const Computer&) const = default;
};

// One receiver of a send to several: a row with its name, its state and its own speakers and volume.
struct ReceiverView {
    std::size_t slot = 0;  // whose remote settings: what its intents carry
    std::string name;      // as shown
    std::string state;     // "In sync", "Joining…", "Unavailable · retrying"…
    std::string code;      // its check code
    RemoteView remote;
    bool operator==(const ReceiverView&) const = default;
};

// A receiver's address typed by hand, for when the nearby list stays empty (a network whose
// broadcasts do not reach it).
struct AddressView {
    bool offered = false;  // looking, with no computer to pick: "Add by address…" is shown
    bool open = false;     // the input is shown
    std::string text;      // what is typed so far
    std::string message;   // why the last address given was not taken; empty for none
    bool operator==(const AddressView&) const = default;
};

// How the link from the sending computer is doing, while this one plays its sound.
struct LinkView {
    bool shown = false;       // sound is playing: the line is drawn
    double delay_ms = 0;      // from arrival to the speakers, on this computer
    double lost_percent = 0;  // of the audio of the last few seconds, lost or late
    bool weak = false;        // loss or underruns stayed high
    std::uint64_t reports = 0;  // statistics lines logged so far
    SyncView sync;            // playing on the sender's schedule, as the receive loop says
    bool operator==(const LinkView&) const = default;
};

// The link's line: "19 ms · 0.4 % lost", "in sync" while it plays on the sender's schedule,
// "joining" while the sender offers one and the stream is on its way to it, and what helps when the
// link is weak.
inline std::string link_line(const LinkView& link) {
    char line[64];
    std::snprintf(line, sizeof line, "%.0f ms · %.1f %% lost", std::max(link.delay_ms, 0.0),
                  std::max(link.lost_percent, 0.0));
    std::string text = line;
    if (link.sync.in_sync)
        text += " · in sync";
    else if (link.sync.joining)
        text += " · joining";
    if (link.weak) text += " · Weak link: try a wired connection or 5 GHz Wi-Fi";
    return text;
}

enum class Screen {
    install,   // a first start from outside an installed place: the offer to install
    stopping,  // the role choice was asked for while the activity winds down
    choose,    // the role choice
    idle,      // the role panel without an activity
    active,    // the role panel with its activity
};

struct Snapshot {
    Screen screen = Screen::choose;
    bool stream = false;   // the chosen role is sending
    bool startup = false;  // "Start at sign-in"
    float height = 704;    // wanted inner height of the window, points
    std::string message;   // the notice line; empty for none
    Phase phase = Phase::none;  // what the activity does, which every decision reads
    std::string status;         // the activity's status line, for people; empty without one
    std::string peer;           // the computer sent to, as shown, while sending
    std::string output;    // the selected output id; empty follows the system output
    std::vector<Speaker> outputs;
    std::uint16_t volume = 100;
    int speaker_delay_ms = 0;  // the receiving speakers' own delay, as the user set it
    std::vector<Computer> nearby;  // the nearby computers to pick from, in order
    // A send runs: toggling a computer adds it to the sound or takes it out at once. Otherwise a
    // toggle only marks it, and "Play on …" starts.
    bool choice_applies = false;
    // While sending to several: a row per receiver, in the order chosen, and the line that says
    // what sets their common delay. Empty for one (the status row names it).
    std::vector<ReceiverView> receivers;
    std::string delay;
    AddressView address;
    // A check code to compare: this computer's while it receives, the receiving computer's while
    // sending to it; empty otherwise.
    std::string code;
    RemoteView remote;
    LinkView link;
    bool operator==(const Snapshot&) const = default;
};

}  // namespace quillotone::app
