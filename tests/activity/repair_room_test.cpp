// The room for repairs a receiver asks D to leave: only with repair, a short enough round trip and a
// hole within the last 30 s.
#include "activity/repair_room.hpp"

#include <gtest/gtest.h>

namespace quillotone::activity {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 100s;

TEST(RepairRoom, OnlyWhileTheLinkLostBlocksLately) {
    struct Case {
        const char* rule;
        bool hole;  // one at t0
        Instant now;
        bool repairing;
        double reach_ms;
        double room_ms;
    } cases[] = {
        {"a clean link: none", false, t0 + 1s, true, 0.5, 0.0},
        {"a hole just now: a block, the reach and a render", true, t0, true, 0.5, 3.5 + 0.5 + 2.5},
        {"a hole 29 s ago: still", true, t0 + 29s, true, 0.5, 6.5},
        {"a hole 30 s ago: none", true, t0 + 30s, true, 0.5, 0.0},
        {"no repair: none", true, t0 + 1s, false, 0.5, 0.0},
        {"a round trip of 8 ms: still", true, t0 + 1s, true, 8.0, 3.5 + 8.0 + 2.5},
        {"a longer one: repairs do without", true, t0 + 1s, true, 8.5, 0.0},
    };
    for (const Case& c : cases) {
        RepairRoom room;
        if (c.hole) room.hole(t0);
        EXPECT_DOUBLE_EQ(room.ms(c.now, c.repairing, 3.5, c.reach_ms, 2.5), c.room_ms) << c.rule;
    }
    // A new stream forgets the old one's loss; a later hole keeps the room from then on.
    RepairRoom room;
    room.hole(t0);
    room.clear();
    EXPECT_EQ(room.ms(t0 + 1s, true, 3.5, 0.5, 2.5), 0.0);
    room.hole(t0 + 20s);
    EXPECT_EQ(room.ms(t0 + 45s, true, 3.5, 0.5, 2.5), 6.5);
}

}  // namespace
}  // namespace quillotone::activity
