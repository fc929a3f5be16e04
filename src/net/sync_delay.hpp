// The sender's choice of D, the delay from a block's capture to its sound on every receiver: the
// largest that a receiver says it needs, within bounds. Before anyone plays on the schedule it is
// set at once, and in the first second of scheduled play it may still jump up (what the first
// seconds of a link show is less than what it will need); after that D moves only by a slow ramp
// (a change of pace of a tenth of a percent, which nobody hears), up as soon as more is needed, down
// only after a quiet while. Owned by the sender's loop; a plain value, no allocation.
#pragma once

#include <cstdint>

#include "base/clock.hpp"

namespace quillotone::net {

class DelayChoice {
public:
    // As low as a receiver's need: a lone stream on a quick link and a short output (PipeWire's,
    // about 12 ms from capture to speakers) plays no later than the queue would have it.
    static constexpr std::uint32_t lowest_us = 5'000;
    static constexpr std::uint32_t highest_us = 40'000;
    // The ramp: 1 ms of D for each second of play.
    static constexpr double ramp_us_per_s = 1000.0;
    // Lowered, to this much above the need, only after `quiet` with everyone needing less than D.
    static constexpr double headroom_us = 1000.0;
    // Lowered only after this long with everyone needing less than D.
    static constexpr auto quiet = std::chrono::seconds(10);
    // From the first word of scheduled play, how long a larger need still moves D at once: a jump
    // then is one short silence at the start, where the ramp would play late for seconds.
    static constexpr auto settling = std::chrono::seconds(1);

    // A receiver's word: what it needs (µs, 0 when it cannot tell yet) and whether it plays on the
    // schedule already.
    void need(std::uint32_t need_us, bool scheduled, Instant now);
    // D now (µs), after moving it along its ramp to `now`.
    std::uint32_t delay_us(Instant now);
    // A need has come: D is chosen, not only the lowest.
    bool chosen() const { return chosen_; }

private:
    double delay_ = lowest_us;
    std::uint32_t wanted_ = lowest_us;
    bool chosen_ = false;
    bool scheduled_ = false;
    Instant scheduled_from_{};  // the first word of the current stretch of scheduled play
    Instant moved_{};
    Instant more_needed_{};  // the last time anyone needed D or more
};

}  // namespace quillotone::net
