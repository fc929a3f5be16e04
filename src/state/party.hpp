// The receivers a sender plays to, as the sender's loop sees them: one row each, in the order they
// were given, and the D they all play at. Written by the sender's loop when a row changes, read by
// the window and the command line. Plain values, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillotone {

// At most this many receivers for one capture.
inline constexpr std::size_t max_receivers = 8;

enum class ReceiverState {
    joining,        // saying hello, or streaming but not yet playing on the schedule
    in_sync,        // plays each block at its capture time + D
    unscheduled,  // streams, but its program does not play on a schedule (an older or other one)
    on_its_own,     // needs more delay than any D may be: plays as its queue says, unsynced
    unavailable,    // does not answer, or went away: tried again every few seconds
};

struct ReceiverRow {
    std::size_t slot = 0;  // its remote-settings client: Run::remote(slot)
    std::string name;  // as shown
    std::string code;  // a nearby computer's check code; empty with a pairing key
    ReceiverState state = ReceiverState::joining;
    std::uint32_t need_us = 0;  // what it says it needs D to be (0: not said)
    bool operator==(const ReceiverRow&) const = default;
};

struct Party {
    std::vector<ReceiverRow> rows;  // in the order the receivers were chosen
    std::uint32_t delay_us = 0;  // D, once any receiver plays on the schedule; 0 otherwise
    bool operator==(const Party&) const = default;
};

// What a row says of its receiver's state: "In sync", "Joining…", "Not in sync · update Quillotone on
// Kitchen", "Kitchen needs 55 ms · plays on its own", "Unavailable · retrying".
std::string state_text(const ReceiverRow& row);
// The sender's secondary line: "Delay 24 ms, set by the slowest link"; empty before D is set.
std::string delay_text(const Party& party);

}  // namespace quillotone
