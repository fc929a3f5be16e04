// The room a receiver asks D to leave for repairs: a lost block shows when the next one arrives, and
// its repair needs a round trip and must come before the render that reads it. Only where the round
// trip is short enough to be worth the delay, and only while the link lost blocks lately: a clean
// link pays nothing, and when loss comes D ramps up to make room while the stream plays on. Owned by
// the receive loop; a plain value.
#pragma once

#include <optional>

#include "base/clock.hpp"

namespace quillotone::activity {

class RepairRoom {
public:
    // The longest round trip D grows for; over a slower way back repairs do without room.
    static constexpr double reach_max_ms = 8.0;
    // How long after the last hole the room is kept.
    static constexpr auto kept = std::chrono::seconds(30);

    // A hole was open at `at`.
    void hole(Instant at) { last_hole_ = at; }
    // A new stream: no loss seen yet.
    void clear() { last_hole_.reset(); }

    // The room now (ms): a block's time, the repair's reach and a render's, or 0.
    double ms(Instant now, bool repairing, double block_ms, double reach_ms, double render_ms) const {
        if (!repairing || !last_hole_ || now - *last_hole_ >= kept || reach_ms > reach_max_ms) return 0.0;
        return block_ms + reach_ms + render_ms;
    }

private:
    std::optional<Instant> last_hole_;
};

}  // namespace quillotone::activity
