// The link's health as the receiving user sees it: loss and underruns of the last seconds, judged
// weak only when they stay high, and the delay from arrival to the speakers.
#include "engine/link_health.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "sim/simulation.hpp"

namespace quillotone::engine {
namespace {

using namespace std::chrono_literals;
using sim::Callback;
using sim::Scenario;
using sim::Simulation;

Instant second(int s) { return Instant{} + std::chrono::seconds(s); }

// One reading a second of a stream of 300 blocks a second, `lost` of them missing and `underruns`
// underruns in that second.
struct Feed {
    LinkWatch watch;
    Engine::Stats total;
    int at = 0;
    const LinkHealth& second(std::uint64_t lost, std::uint64_t underruns = 0, std::uint64_t packets = 300,
                             std::uint64_t repaired = 0) {
        total.packets += packets - std::min(packets, lost);
        total.frames += 160 * (packets - std::min(packets, lost));
        total.lost_frames += static_cast<std::int64_t>(160 * lost);
        total.recovered_frames += 160 * repaired;
        total.underruns += underruns;
        watch.add(engine::second(at++), total, 20.0);
        return watch.health();
    }
};

TEST(LinkWatch, JudgesTheLastTenSecondsAndTurnsWeakOnlyWhenLossStays) {
    Feed f;
    EXPECT_FALSE(f.second(0).playing);  // the first reading has nothing to compare with
    // A clean link, then one bad second: 9 % of that second, under 1 % of the window: not weak.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(f.second(0).weak);
    const LinkHealth& spike = f.second(27);
    EXPECT_TRUE(spike.playing);
    EXPECT_NEAR(spike.lost_percent, 0.9, 0.01);
    EXPECT_FALSE(spike.weak);
    EXPECT_EQ(spike.delay_ms, 20.0);
    // 5 % for a while: weak once the window holds it, …
    bool weak = false;
    for (int i = 0; i < 5 && !weak; ++i) weak = f.second(15).weak;
    EXPECT_TRUE(weak);
    for (int i = 0; i < 10; ++i) f.second(15);
    EXPECT_NEAR(f.watch.health().lost_percent, 5.0, 0.01);
    // … and still weak between the two lines (1.5 %), strong again below 1 %.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(f.second(4).weak);
    for (int i = 0; i < 10; ++i) f.second(2);
    EXPECT_NEAR(f.watch.health().lost_percent, 0.67, 0.01);
    EXPECT_FALSE(f.watch.health().weak);
}

TEST(LinkWatch, LossThatRepairsBroughtBackDoesNotCount) {
    Feed f;
    f.second(0);
    // 5 % lost, 4.5 % of the stream brought back by repairs: 0.5 % stayed concealed, a strong link.
    for (int i = 0; i < 12; ++i) f.second(15, 0, 300, 13);
    EXPECT_NEAR(f.watch.health().lost_percent, 2.0 / 300 * 100, 0.01);
    EXPECT_FALSE(f.watch.health().weak);
}

TEST(LinkWatch, UnderrunsThatKeepComingMakeALinkWeak) {
    Feed f;
    f.second(0);
    for (int i = 0; i < 6; ++i) f.second(0, i % 2);  // three underruns in six seconds
    EXPECT_TRUE(f.watch.health().weak);
    EXPECT_EQ(f.watch.health().underruns, 3u);
    EXPECT_EQ(f.watch.health().lost_percent, 0.0);
}

// The share is of the audio, whatever a sender puts in a block (on PipeWire 128 frames, not 160):
// 375 blocks a second of 128 frames, 19 of them missing, are 5 % lost.
TEST(LinkWatch, TheShareIsOfTheAudioWhateverTheBlocksHold) {
    LinkWatch watch;
    Engine::Stats total;
    for (int s = 0; s <= 10; ++s) {
        watch.add(second(s), total, 20.0);
        total.packets += 356;
        total.frames += 356 * 128;
        total.lost_frames += 19 * 128;
    }
    EXPECT_NEAR(watch.health().lost_percent, 5.07, 0.01);
}

// A stream that stops is not judged; one that comes back is judged on its own seconds alone.
TEST(LinkWatch, SilenceEndsTheJudgementAndAResumedStreamStartsAfresh) {
    Feed f;
    f.second(0);
    for (int i = 0; i < 10; ++i) f.second(30);
    ASSERT_TRUE(f.watch.health().weak);
    const LinkHealth& quiet = f.second(0, 0, 0);
    EXPECT_FALSE(quiet.playing);
    EXPECT_FALSE(quiet.weak);
    for (int i = 0; i < 3; ++i) f.second(0);
    EXPECT_TRUE(f.watch.health().playing);
    EXPECT_EQ(f.watch.health().lost_percent, 0.0);
    // Too short a stretch to call weak, however bad.
    f.second(100);
    EXPECT_FALSE(f.watch.health().weak);
}

// Readings taken once a virtual second from a seeded simulator run: the loss shown is the loss the
// channel dealt over the same seconds, and a link losing one block in twenty is weak where one in
// two hundred is not.
TEST(LinkWatch, ReadingsOfASimulatedRunShowTheChannelsLoss) {
    struct Case {
        double loss, burst;
        bool weak;
    };
    for (const Case c : {Case{0.005, 1.0, false}, Case{0.05, 1.0, true}, Case{0.05, 3.0, true}}) {
        SCOPED_TRACE(::testing::Message() << c.loss << " in runs of " << c.burst);
        Engine e;
        Scenario s;
        s.seed = 11;
        s.channel.loss = c.loss;
        s.channel.burst = c.burst;
        Simulation sim(s, e);
        LinkWatch watch;
        std::vector<sim::Counters> counted;
        for (int t = 1; t <= 40; ++t) {
            sim.run_until(std::chrono::seconds(t));
            e.set_output_delay(480, 48000);
            watch.add(Instant{} + std::chrono::seconds(t), e.stats(), e.delay_ms());
            counted.push_back(sim.counters());
        }
        const sim::Counters& end = counted.back();
        const sim::Counters& start = counted[counted.size() - 1 - 10];
        const double dealt = 100.0 * static_cast<double>(end.lost - start.lost) / static_cast<double>(end.sent - start.sent);
        const LinkHealth& h = watch.health();
        EXPECT_TRUE(h.playing);
        // A packet's loss shows when the next one arrives: at most a block or two apart at the edges.
        EXPECT_NEAR(h.lost_percent, dealt, 0.1 + dealt * 0.05);
        EXPECT_EQ(h.weak, c.weak) << h.lost_percent << " %, " << h.underruns << " underruns";
        // The queue at about its target, the 23 frames before the read position and the output's 10 ms.
        EXPECT_GT(h.delay_ms, static_cast<double>(e.target()) / 48.0 + 10.0);
        EXPECT_LT(h.delay_ms, static_cast<double>(e.target()) / 48.0 + 10.0 + 8.0);
    }
}

}  // namespace
}  // namespace quillotone::engine
