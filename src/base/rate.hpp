// An allowance in time: a burst at once, then one each interval. Kept as the instant at which it
// would be full again (a generic cell rate algorithm): each use moves that instant one interval on,
// and it may run at most burst - 1 intervals ahead of now. A new one is full. A plain value with no
// allocation and no lock: one thread uses it.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.hpp"

namespace quillotone {

template <int Burst, std::int64_t IntervalMicroseconds>
class RateBucket {
public:
    static constexpr int burst = Burst;
    static constexpr auto interval = std::chrono::microseconds(IntervalMicroseconds);

    // True when a use is allowed at `now`; a use allowed is counted.
    bool allow(Instant now) { return allow(now, 1); }
    // The same for `uses` at once (1 to burst), all or none: a repair of n frames counts n.
    bool allow(Instant now, int uses) {
        const Instant start = full_ > now ? full_ : now;
        if (start - now > interval * (burst - uses)) return false;
        full_ = start + interval * uses;
        return true;
    }
    Instant full() const { return full_; }
    // The first instant at which a use is allowed.
    Instant next_allowed() const { return full_ - interval * (burst - 1); }

private:
    Instant full_{};
};

}  // namespace quillotone
