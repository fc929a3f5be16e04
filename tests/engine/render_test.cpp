#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/engine.hpp"
#include "feed.hpp"

namespace quillotone::engine {
namespace {

using testing::constant;
using testing::Feeder;
using testing::ms;

bool all_zero(std::span<const float> s) {
    return std::all_of(s.begin(), s.end(), [](float v) { return v == 0.0f; });
}

TEST(EngineRender, StaysSilentUntilTheTargetIsExceededThenStartsMidBuffer) {
    Engine e;
    std::vector<float> out(2 * 128, 1.0f);
    e.render(out, 48000);  // nothing queued at all
    EXPECT_TRUE(all_zero(out));

    Feeder feed(e);
    feed.packet();
    feed.packet();  // 23 + 320 frames: 296 usable, short of the 384 target
    e.render(out, 48000);
    EXPECT_TRUE(all_zero(out));
    EXPECT_FALSE(e.primed());
    EXPECT_EQ(e.stats().level_count, 0u);  // a silent wait is no render for the statistics

    feed.packet();  // 456 usable: 72 beyond the target, so 72 frames play at the end of 128
    e.render(out, 48000);
    EXPECT_TRUE(e.primed());
    EXPECT_TRUE(all_zero(std::span(out).first(2 * 56)));
    EXPECT_FLOAT_EQ(out[2 * 56], 0.25f);  // the stream's first frame, at phase 0
    EXPECT_FLOAT_EQ(out[2 * 127 + 1], 0.25f);
    EXPECT_EQ(e.usable(), 384u);
    EXPECT_EQ(e.stats().level_count, 1u);
}

TEST(EngineRender, ConsumesFortyEightThousandOverTheDeviceRateFramesPerFrame) {
    struct Case {
        std::uint32_t rate;
        std::size_t frames;
        std::size_t consumed;  // 48,000 / rate × frames, rate control still at rest
    };
    for (const Case c : {Case{44100, 512, 557}, Case{48000, 512, 512}, Case{96000, 512, 256}, Case{8000, 100, 600}}) {
        Engine e;
        Feeder feed(e);
        for (int i = 0; i < 12; ++i) feed.packet();
        std::vector<float> out(2 * c.frames);
        e.render(out, c.rate);  // primes: plays the whole buffer from the excess
        ASSERT_TRUE(e.primed());
        for (int i = 0; i < 8; ++i) feed.packet();
        const std::size_t before = e.queue_length();
        e.render(out, c.rate);
        // The excess left after priming trims the ratio by at most 0.4 %.
        const double want = static_cast<double>(c.consumed) * (1.0 + e.rate_adjust());
        EXPECT_LE(std::fabs(e.rate_adjust()), 0.004);
        EXPECT_NEAR(static_cast<double>(before - e.queue_length()), want, 1.0) << c.rate;
    }
}

// The longest run of frames that are exactly silent.
std::size_t longest_silence(std::span<const float> s) {
    std::size_t longest = 0, run = 0;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        run = s[i] == 0.0f && s[i + 1] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The largest jump between neighbouring samples of one channel.
float largest_step(std::span<const float> s) {
    float most = 0.0f;
    for (std::size_t i = 2; i < s.size(); ++i) most = std::max(most, std::fabs(s[i] - s[i - 2]));
    return most;
}

// Four packets queued and played down to the target, three more, and a render that asks for more
// than they hold: the queue runs dry 864 frames into it (384 + 480 usable). Its output.
std::vector<float> run_dry(Engine& e, Feeder& feed) {
    for (int i = 0; i < 4; ++i) feed.packet();
    std::vector<float> out(2 * 1024);
    e.render(out, 48000);
    EXPECT_TRUE(e.primed());
    EXPECT_EQ(e.usable(), 384u);  // 1,024 frames asked of a queue that holds about 384 + 47
    for (int i = 0; i < 3; ++i) feed.packet();
    e.render(out, 48000);
    return out;
}

// The queue runs dry while playing: the sound goes on from what came before (for a constant, that
// constant), held 10 ms and faded out over 30 ms, and the underrun is counted. Nothing coming by
// then, the output falls silent and waits for the queue to refill; the sound that comes back
// fades in. No edge steps.
TEST(EngineRender, AnUnderrunIsBridgedWithTheSoundBeforeThenWaitsForTheQueueToRefill) {
    Engine e;
    Feeder feed(e);
    const std::vector<float> out = run_dry(e, feed);
    EXPECT_TRUE(e.primed());
    EXPECT_TRUE(e.bridging());
    EXPECT_EQ(e.stats().underruns, 1u);
    EXPECT_EQ(e.stats().level_count, 2u);  // the call completed
    // 864 frames played (384 + 480 usable), and the bridge goes on at the same level.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.25f; }));

    std::vector<float> rest(2 * 2048);
    e.render(rest, 48000);
    EXPECT_FALSE(e.primed());
    EXPECT_FALSE(e.bridging());
    EXPECT_EQ(e.stats().underruns, 1u);  // the bridge's end is the same dropout
    EXPECT_EQ(e.stats().level_count, 2u);  // no rate control once silent
    // Held, faded to nothing without a step, then silent.
    EXPECT_FLOAT_EQ(rest[0], 0.25f);
    EXPECT_LT(largest_step(rest), 0.25f * 3.15f / 1440.0f);
    EXPECT_TRUE(all_zero(std::span(rest).last(2 * 64)));

    for (int i = 0; i < 4; ++i) feed.packet();
    std::vector<float> back(2 * 256);
    e.render(back, 48000);
    ASSERT_TRUE(e.primed());
    EXPECT_LT(largest_step(back), 0.25f * 3.15f / 96.0f);  // faded in over 2 ms
    EXPECT_FLOAT_EQ(back.back(), 0.25f);
}

// A packet that comes while the bridge plays ends it where the queue holds its target again, as the
// refill after an underrun would, and its sound cross-fades from the bridge.
TEST(EngineRender, APacketDuringABridgeEndsItAtTheTarget) {
    Engine e;
    Feeder feed(e);
    run_dry(e, feed);
    ASSERT_TRUE(e.bridging());
    // Counted once it is known how much of the bridge plays: statistics taken meanwhile stay whole.
    EXPECT_EQ(e.take_stats().concealed_frames, 0u);
    feed.packet(0.5f);
    EXPECT_FALSE(e.bridging());
    EXPECT_EQ(e.usable(), e.target());
    // 160 frames of the bridge played, and as many kept as bring the queue to its target.
    EXPECT_GT(e.stats().concealed_frames, 160u);
    EXPECT_LT(e.stats().concealed_frames, 160u + 384u + 47u);
    std::vector<float> next(2 * 256);
    e.render(next, 48000);
    EXPECT_TRUE(e.primed());
    EXPECT_FLOAT_EQ(next[0], 0.25f);
    EXPECT_LT(largest_step(next), 0.25f * 3.15f / 96.0f);
    EXPECT_EQ(e.take_stats().underruns, 0u);  // none since the statistics were taken
}

// An output that starts asking late (a device slow to open, a sound server's first long block)
// finds far more queued than the target. The first render plays from its first frame and leaves
// about the target behind: the oldest audio goes rather than staying as delay for minutes.
TEST(EngineRender, AnOutputThatStartsLateFindsTheTargetNotEverythingThatArrived) {
    struct Case {
        double waited_ms;
        std::uint32_t rate;
    };
    // Each packet its own value, so that what stayed queued can be told apart.
    const auto value_of = [](int packet) { return 0.001f * static_cast<float>(packet + 1); };
    for (const Case c : {Case{100, 48000}, Case{1100, 48000}, Case{1100, 44100}}) {
        SCOPED_TRACE(::testing::Message() << c.waited_ms << " ms at " << c.rate << " Hz");
        Engine e;
        Feeder feed(e);
        std::vector<float> out(2 * 480);
        e.render(out, c.rate);  // the request a new stream gets at once, before any packet
        int packets = 0;
        for (double t = 0; t < c.waited_ms; t += testing::packet_ms) {
            feed.packet(value_of(packets++));
            feed.wait(testing::packet_ms);
        }
        e.render(out, c.rate);

        EXPECT_TRUE(e.primed());
        EXPECT_EQ(e.stats().underruns, 0u);
        EXPECT_NE(out[0], 0.0f);
        EXPECT_NE(out[1], 0.0f);
        // Counted from the read position, the target is left, to within one output frame's step.
        const double left = static_cast<double>(e.usable()) - e.phase();
        EXPECT_GE(left, static_cast<double>(e.target()));
        EXPECT_LT(left, static_cast<double>(e.target()) + 48000.0 / c.rate);
        EXPECT_EQ(e.target(), 384u);
        // The newest audio stayed: 431 queued frames reach back less than three packets.
        EXPECT_EQ(e.queued(e.queue_length() - 1)[0], value_of(packets - 1));
        EXPECT_EQ(e.queued(0)[0], value_of(packets - 3));
    }
}

// After an underrun the listener has heard a dropout already; a surplus of up to 20 ms still plays
// (dropping it would add a skip) and the rate control drains it, a longer one goes.
TEST(EngineRender, AfterAnUnderrunOnlyASurplusBeyondTwentyMillisecondsIsDropped) {
    struct Case {
        int packets;  // arriving while the output does not ask
        bool dropped;
    };
    for (const Case c : {Case{10, false}, Case{16, true}}) {
        SCOPED_TRACE(c.packets);
        Engine e;
        Feeder feed(e);
        feed.play(1.0);
        std::vector<float> drain(2 * 4096);
        e.render(drain, 48000);
        ASSERT_EQ(e.stats().underruns, 1u);
        for (int i = 0; i < c.packets; ++i) {
            feed.packet();
            feed.wait(testing::packet_ms);
        }
        ASSERT_EQ(e.target(), 384u);  // no gap to cover: the surplus is the output's doing
        const std::uint64_t before = e.usable();
        std::vector<float> out(2 * 480);
        e.render(out, 48000);
        ASSERT_TRUE(e.primed());
        EXPECT_FLOAT_EQ(out.back(), 0.25f);  // after the 2 ms in which the sound fades in
        if (c.dropped)
            EXPECT_LT(e.usable(), 384u + 2);
        else
            EXPECT_EQ(e.usable(), before - 480);
    }
}

// A packet that shows more audio missing than the bridge can stand in for (here 4,000 frames, while
// the bridge had played 160 of its 1,920): the rest of the hole is silence, as a fill that had faded
// out would leave, so that what comes after plays where it belongs.
TEST(EngineRender, AHoleLongerThanTheBridgeEndsInSilence) {
    Engine e;
    Feeder feed(e);
    run_dry(e, feed);
    ASSERT_TRUE(e.bridging());
    e.push(feed.position() + 4000, constant(0.5f), feed.last_arrival() + testing::millis(5));
    EXPECT_FALSE(e.bridging());
    EXPECT_EQ(e.stats().lost_frames, 4000);
    std::vector<float> out(2 * 4096);
    e.render(out, 48000);
    // The bridge's 1,760 unplayed frames fade out, 2,080 silent frames follow, then the packet (and
    // after it, beyond this render, a bridge of its own).
    EXPECT_GE(longest_silence(out), 2000u);
    EXPECT_LT(longest_silence(out), 2200u);
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float v) { return v == 0.5f; }));
}

// The target after an underrun, raised by the first packet that follows it.
// The target after an underrun, raised by the first packet that follows it as far as that packet
// came late: the time of the packets lost before it would have passed anyway, and a deeper queue
// does not bring their audio back.
TEST(EngineTarget, TheFirstPacketAfterAnUnderrunCoversTheGapThatCausedIt) {
    struct Case {
        double gap_ms;
        std::uint32_t lost_frames;  // before the packet
        std::uint64_t target;
    };
    for (const Case c : {Case{100, 0, 4992},     // 100 × 48 + 192
                         Case{400, 0, 16800},    // capped at 350 ms
                         Case{30.5, 0, 1656},    // ⌊30.5 × 48⌋ + 192
                         Case{25, 0, 1392},      // shortest recorded gap
                         Case{24.9, 0, 480},     // later than the target covers, though short: 2 ms more
                         Case{5, 0, 384},        // within what it covers, and no long play before: unchanged
                         Case{100, 4800, 384},   // 100 ms of lost packets, this one on time
                         Case{100, 2400, 2592},  // 50 ms lost, and 50 ms late: 50 × 48 + 192
                         Case{30, 960, 480}}) {  // 20 ms lost, 10 ms late: more than the target covers
        SCOPED_TRACE(::testing::Message() << c.gap_ms << " ms, " << c.lost_frames << " frames lost");
        Engine e;
        Feeder feed(e);
        feed.play(1.0);
        std::vector<float> out(2 * 4096);
        e.render(out, 48000);
        ASSERT_EQ(e.stats().underruns, 1u);
        e.push(feed.position() + c.lost_frames, constant(0.25f), feed.last_arrival() + testing::millis(c.gap_ms));
        EXPECT_EQ(e.target(), c.target);
    }
}

TEST(EngineTarget, GapsRaiseOnlyRightAfterAnUnderrun) {
    Engine e;
    Feeder feed(e);
    feed.play(1.0);
    feed.wait(100);  // a long gap, but the queue did not run dry in between (nobody rendered)
    feed.packet();
    EXPECT_EQ(e.target(), 384u);
}

// After an underrun whose next packet came within what the target covers, the target grows by 2 ms
// only if more than 5 s of good play came before it, up to 20 ms.
TEST(EngineTarget, SmallRaisesFollowLongGoodPlayUpToTwentyMilliseconds) {
    Engine e;
    Feeder feed(e);
    std::vector<float> drain(2 * 4096);
    const auto underrun_after = [&](double seconds) {
        feed.play(seconds);
        e.render(drain, 48000);
        feed.play(0.004);  // the next packet comes on time
    };
    underrun_after(4.9);
    EXPECT_EQ(e.target(), 384u);
    for (std::uint64_t want : {480, 576, 672, 768, 864, 960, 960}) {
        underrun_after(5.2);
        EXPECT_EQ(e.target(), want);
    }
    underrun_after(4.9);  // the count restarted at the last underrun
    EXPECT_EQ(e.target(), 960u);
}

TEST(EngineVolume, JumpsWhileWaitingAndGlidesWhilePlaying) {
    Engine e;
    e.set_volume(250);
    EXPECT_EQ(e.volume(), 2.0f);
    EXPECT_EQ(e.gain(), 2.0f);
    e.set_volume(150);
    EXPECT_EQ(e.gain(), 1.5f);

    Feeder feed(e);
    feed.play(0.5);
    ASSERT_TRUE(e.primed());
    ASSERT_EQ(e.gain(), 1.5f);
    e.set_volume(50);
    EXPECT_EQ(e.volume(), 0.5f);
    EXPECT_EQ(e.gain(), 1.5f);
    for (int i = 0; i < 3; ++i) feed.packet();
    std::vector<float> out(2 * 240);  // 5 ms: one time constant
    e.render(out, 48000);
    EXPECT_NEAR(e.gain(), 0.5f + 1.0f * std::exp(-1.0f), 0.002f);
    EXPECT_NEAR(out[2 * 239] / 0.25f, e.gain(), 1e-4f);

    e.restore_volume(0.8f);
    EXPECT_EQ(e.volume(), 0.8f);
    EXPECT_EQ(e.gain(), 0.8f);
}

}  // namespace
}  // namespace quillotone::engine
