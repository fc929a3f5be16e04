#include "net/sync_delay.hpp"

#include <algorithm>

namespace quillotone::net {

void DelayChoice::need(std::uint32_t need_us, bool scheduled, Instant now) {
    if (need_us == 0) return;
    (void)delay_us(now);  // the ramp so far, at the old pace
    wanted_ = std::clamp(need_us, lowest_us, highest_us);
    if (scheduled && !scheduled_) scheduled_from_ = now;
    scheduled_ = scheduled;
    const bool settling_now = scheduled && now - scheduled_from_ < settling;
    if (!chosen_ || !scheduled || (settling_now && static_cast<double>(wanted_) > delay_)) {
        // Nobody plays on the schedule, or only just started to: nothing to move smoothly yet.
        delay_ = wanted_;
        chosen_ = true;
        more_needed_ = now;
    }
    if (static_cast<double>(wanted_) >= delay_) more_needed_ = now;
    if (now > moved_) moved_ = now;  // only forward: the ramp counts each stretch once
}

std::uint32_t DelayChoice::delay_us(Instant now) {
    if (chosen_ && now > moved_) {
        const auto ramp = [&](Instant from) { return ramp_us_per_s * std::chrono::duration<double>(now - from).count(); };
        const auto wanted = static_cast<double>(wanted_);
        const Instant quiet_from = more_needed_ + quiet;
        if (wanted > delay_) {
            delay_ = std::min(wanted, delay_ + ramp(moved_));
        } else if (wanted + headroom_us < delay_ && now > quiet_from) {
            // Down to a millisecond above the need only: a need that wanders by less keeps D still.
            delay_ = std::max(wanted + headroom_us, delay_ - ramp(std::max(moved_, quiet_from)));
        }
        moved_ = now;
    }
    return static_cast<std::uint32_t>(delay_ + 0.5);
}

}  // namespace quillotone::net
