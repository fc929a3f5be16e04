// When each stream position is due at the speaker, on this computer's monotonic clock: a line
// through one position and its instant, with the length of one frame on our clock (the sender's
// capture rate mapped onto ours). A plain value: the receive thread builds it and hands a copy to
// the engine under the engine's lock; real-time safe.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.hpp"

namespace quillotone::engine {

struct Schedule {
    std::uint32_t position = 0;  // a stream position (wrapping)
    Instant due{};               // when it reaches the speaker
    double frame_ns = 1e9 / 48000.0;  // one frame of the stream on our clock, about 20,833.3 ns

    // How long after `at` the position `p` + `fraction` is due, in ns (negative: it was due
    // before). Positions count within 2^31 frames (12 hours) of `position` either way.
    double due_after(Instant at, std::uint32_t p, double fraction) const {
        const double frames = static_cast<double>(static_cast<std::int32_t>(p - position)) + fraction;
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at - due).count();
        return frames * frame_ns - static_cast<double>(since);
    }

    // The position due at `at`, as frames from `p` (fractional; negative: before it).
    double frames_due(Instant at, std::uint32_t p) const { return -due_after(at, p, 0.0) / frame_ns; }

    bool operator==(const Schedule&) const = default;
};

}  // namespace quillotone::engine
