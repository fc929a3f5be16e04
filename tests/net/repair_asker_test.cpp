// When the receiver asks for lost audio and for which frames: at once, once more after about one and
// a half round trips, only what a repair can still reach, and within its caps.
#include "net/repair_asker.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillotone::net {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 100s;

std::vector<RepairEntry> ask(RepairAsker& asker, std::vector<Missing> missing, Instant at,
                             std::uint32_t budget = request_max_frames) {
    const auto entries = asker.due(missing, at, budget);
    return {entries.begin(), entries.end()};
}

TEST(RepairAsker, AsksAtOnceThenOnceMoreAfterARetryWait) {
    RepairAsker asker;
    const Missing hole{1000, 400, 20.0};
    // Back to front, in entries of a block: each repair reaches the end of what is still concealed.
    const std::vector<RepairEntry> whole{{1240, 160}, {1080, 160}, {1000, 80}};
    EXPECT_EQ(ask(asker, {hole}, t0), whole);
    ASSERT_TRUE(asker.next_retry());
    const auto wait = *asker.next_retry() - t0;
    const double wait_ms = std::chrono::duration<double, std::milli>(wait).count();
    EXPECT_NEAR(wait_ms, asker.retry_ms(), 0.001);
    EXPECT_TRUE(ask(asker, {hole}, t0 + wait - 1us).empty());
    EXPECT_EQ(ask(asker, {hole}, t0 + wait), whole);
    // Twice at most.
    EXPECT_FALSE(asker.next_retry());
    EXPECT_TRUE(ask(asker, {hole}, t0 + 10 * wait).empty());
    // Once filled (gone from what is missing) it is forgotten: a hole there later is a new one.
    EXPECT_TRUE(ask(asker, {}, t0 + 11 * wait).empty());
    EXPECT_EQ(ask(asker, {hole}, t0 + 12 * wait), whole);
}

// What plays before a repair can come is not asked for; what cannot come in time at all, nothing.
TEST(RepairAsker, AsksOnlyForWhatCanStillComeInTime) {
    RepairAsker asker;  // a 3 ms round trip assumed until repairs tell: a repair comes within 4.25 ms
    ASSERT_DOUBLE_EQ(asker.reach_ms(), 4.25);
    struct Case {
        const char* what;
        Missing hole;
        std::vector<RepairEntry> asked;
    };
    const Case cases[] = {
        {"due after the reach: all of it", {0, 160, 4.25}, {{0, 160}}},
        {"due 2 ms sooner: all but its first 2 ms (96 frames)", {1000, 160, 2.25}, {{1096, 64}}},
        {"being played, a long hole: its end", {5000, 480, -1.0}, {{5320, 160}, {5252, 68}}},
        {"being played, one block: nothing", {9000, 160, -1.0}, {}},
        {"due too soon for any of it", {12000, 100, 2.0}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(asker, {c.hole}, t0), c.asked) << c.what;
}

TEST(RepairAsker, LearnsTheRoundTripFromTheRepairsThatCame) {
    RepairAsker asker;
    Instant t = t0;
    for (std::uint32_t i = 0; i < 40; ++i, t += 10ms) {
        ASSERT_EQ(ask(asker, {{i * 1000, 160, 20.0}}, t).size(), 1u);
        asker.arrived(i * 1000 + 50, t + 800us);
        EXPECT_TRUE(ask(asker, {}, t + 1ms).empty());
    }
    EXPECT_NEAR(asker.round_trip_ms(), 0.8, 0.05);
    EXPECT_NEAR(asker.retry_ms(), 1.7, 0.1);
    // A repair that comes after its hole has played tells the round trip too: over a slow way back
    // the asker learns that repairs come late.
    for (std::uint32_t i = 0; i < 40; ++i, t += 50ms) {
        ASSERT_EQ(ask(asker, {{100000 + i * 1000, 160, 60.0}}, t).size(), 1u);
        EXPECT_TRUE(ask(asker, {}, t + 5ms).empty());  // played meanwhile
        asker.arrived(100000 + i * 1000 + 150, t + 30ms);
    }
    EXPECT_NEAR(asker.round_trip_ms(), 30.0, 2.0);
    // A repair of frames nobody asked for tells nothing.
    asker.arrived(777777, t + 50ms);
    EXPECT_NEAR(asker.round_trip_ms(), 30.0, 2.0);
}

// Requests: at most 8 entries and the accept's frames, 8 requests at once and then one each 5 ms,
// 8 holes followed at once. What did not go out is asked for at the next chance, as a first try.
TEST(RepairAsker, StaysWithinItsCaps) {
    RepairAsker asker;
    std::vector<Missing> many;
    for (std::uint32_t i = 0; i < 10; ++i) many.push_back({i * 10000, 320, 30.0});
    const auto first = ask(asker, many, t0);
    EXPECT_EQ(first.size(), 8u);  // four holes, two entries each
    EXPECT_EQ(first[0], (RepairEntry{160, 160}));
    EXPECT_EQ(ask(asker, {{500000, 1000, 30.0}}, t0, 200), (std::vector<RepairEntry>{{500840, 160}, {500800, 40}}));

    RepairAsker rate;
    int sent = 0;
    for (std::uint32_t i = 0; i < 20; ++i) {
        // Each call sees only its new hole: the earlier ones are forgotten, and slots stay free.
        if (!ask(rate, {{i * 1000, 160, 30.0}}, t0).empty()) ++sent;
    }
    EXPECT_EQ(sent, 8);
    EXPECT_TRUE(ask(rate, {{99000, 160, 30.0}}, t0 + 4ms).empty());
    EXPECT_FALSE(ask(rate, {{99000, 160, 30.0}}, t0 + 5ms).empty());  // still its first try

    RepairAsker slots;
    std::vector<Missing> nine;
    for (std::uint32_t i = 0; i < 9; ++i) nine.push_back({i * 10000, 100, 30.0});
    EXPECT_EQ(ask(slots, nine, t0).size(), 8u);
    // The ninth waits for a slot: free once one of the eight is filled.
    EXPECT_TRUE(ask(slots, nine, t0 + 100us).empty());
    nine.erase(nine.begin());
    EXPECT_EQ(ask(slots, nine, t0 + 200us), (std::vector<RepairEntry>{{80000, 100}}));
}

}  // namespace
}  // namespace quillotone::net
