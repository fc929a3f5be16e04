#include "net/sync_delay.hpp"

#include <algorithm>

namespace quillotone::net {

void DelayChoice::need(std::uint32_t need_us, bool scheduled, Instant now) {
    if (need_us == 0) return;
    (void)delay_us(now);  // the ramp so far, at the old pace
    wanted_ = std::clamp(need_us, lowest_us, highest_us);
    scheduled_ = scheduled;
    if (!chosen_ || !scheduled) {
        // Nobody plays on the schedule: nothing to move smoothly.
        delay_ = wanted_;
        chosen_ = true;
        more_needed_ = now;
    }
    if (static_cast<double>(wanted_) + 1000.0 >= delay_) more_needed_ = now;
    moved_ = now;
}

std::uint32_t DelayChoice::delay_us(Instant now) {
    if (chosen_ && now > moved_) {
        const double step = ramp_us_per_s * std::chrono::duration<double>(now - moved_).count();
        const auto wanted = static_cast<double>(wanted_);
        if (wanted > delay_) {
            delay_ = std::min(wanted, delay_ + step);
        } else if (wanted < delay_ && now - more_needed_ >= quiet) {
            delay_ = std::max(wanted, delay_ - step);
        }
        moved_ = now;
    }
    return static_cast<std::uint32_t>(delay_ + 0.5);
}

}  // namespace quillotone::net
