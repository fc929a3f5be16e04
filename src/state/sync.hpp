// A receiver's playing on the sender's schedule: what the receive loop says of it, and the delay the
// user adds for speakers that delay the sound themselves (a TV, a DSP), which no sound server
// reports. Plain values, any thread.
#pragma once

namespace quillotone {

// Set by the receive loop while a stream plays; read by whoever shows the link.
struct SyncView {
    bool in_sync = false;  // blocks play at the sender's capture time + d_ms
    double d_ms = 0;       // that D, in milliseconds; meaningful only in sync
    bool joining = false;  // the sender offers its schedule, the stream does not play on it yet
    bool operator==(const SyncView&) const = default;
};

// The user's speaker delay, whole milliseconds: what the speakers hold the sound back after the sound
// server has played it, which the receiver counts in so that the sound is heard on time. Negative
// where the server reports more than there is. 200 ms covers a TV's picture processing.
inline constexpr int speaker_delay_min_ms = -50;
inline constexpr int speaker_delay_max_ms = 200;
inline constexpr int speaker_delay_default_ms = 0;

}  // namespace quillotone
