// The engine against simulated networks and devices, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "sim/analysis.hpp"
#include "sim/simulation.hpp"

namespace quillotone::sim {
namespace {

using engine::Engine;

#ifdef QUILLOTONE_SHORT_SIMULATIONS
constexpr double drift_seconds = 180;  // sanitizer builds: long enough to settle
constexpr double jitter_seconds = 60;
#else
constexpr double drift_seconds = 1800;  // the 30 minutes
constexpr double jitter_seconds = 120;
#endif

// Mean usable queue length over consecutive windows of device time.
class QueueWindows {
public:
    QueueWindows(const Engine& engine, double seconds) : engine_(engine), length_(sim::seconds(seconds)) {}

    void operator()(const Callback& c) {
        if (c.at >= end_) {
            if (count_ > 0) means_.push_back({end_, sum_ / static_cast<double>(count_), engine_.target()});
            end_ = c.at + length_;
            sum_ = 0.0;
            count_ = 0;
        }
        if (engine_.primed()) {
            sum_ += static_cast<double>(engine_.usable());
            ++count_;
        }
    }

    // The largest distance of a window's mean from the target, over windows that end after `from`.
    double worst_after(double from) const {
        double worst = 0.0;
        for (const Window& w : means_)
            if (w.end >= seconds(from)) worst = std::max(worst, std::fabs(w.mean - static_cast<double>(w.target)));
        return worst;
    }

private:
    struct Window {
        Duration end;
        double mean;
        std::uint64_t target;
    };
    const Engine& engine_;
    Duration length_;
    Duration end_{0};
    double sum_ = 0.0;
    std::uint64_t count_ = 0;
    std::vector<Window> means_;
};

// Each change of the target, with when it happened.
struct TargetChange {
    double at;
    std::uint64_t target;
};

TEST(Simulation, AHundredMillisecondGapRaisesTheTargetAndStablePlayLowersItAgain) {
    Engine e;
    Scenario s;
    s.channel.delay = 1ms;
    // Packet 3000 arrives at 10.001 s; the link then holds everything for 100 ms.
    const Duration stall = seconds(3000 * 160 / 48000.0) + 1ms + 1us;
    s.channel.stalls.push_back(Stall{stall, 100ms});
    Simulation sim(s, e);
    std::vector<TargetChange> changes{{0.0, e.target()}};
    sim.run_until(seconds(70), [&](const Callback& c) {
        if (e.target() != changes.back().target) changes.push_back({c.at.count() * 1e-9, e.target()});
    });

    EXPECT_EQ(e.stats().underruns, 1u);  // the gap itself, and nothing after
    EXPECT_EQ(e.stats().streams, 1u);
    EXPECT_EQ(e.stats().lost_frames, 0);
    ASSERT_EQ(changes.size(), 8u);
    const std::uint64_t want[] = {384, 4992, 4032, 3072, 2112, 1152, 960, 912};
    for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i].target, want[i]) << i;
    const double gap_end = 10.101;
    EXPECT_NEAR(changes[1].at, gap_end, 0.01);
    // The gap's record holds the target for 8 s, however stable the play.
    EXPECT_NEAR(changes[2].at, gap_end + 8.0, 0.05);
    // Then 20 ms down every 5 stable seconds to 20 ms, then 1 ms after 30 s.
    for (std::size_t i = 3; i <= 6; ++i) EXPECT_NEAR(changes[i].at - changes[i - 1].at, 5.0, 0.05) << i;
    EXPECT_NEAR(changes[7].at - changes[6].at, 30.0, 0.05);
}

// The output's first callback comes late, as from a sound server that renders a long first block
// or a device slow to open; at 1.6 s the pile has passed 60,000 frames and restarted once. From its
// first second on the queue sits on the 8 ms target, and the target stays there.
TEST(Simulation, AnOutputThatStartsLatePlaysAtTheTargetFromItsFirstSecond) {
    for (const double start : {0.3, 1.15, 1.6}) {
        SCOPED_TRACE(start);
        Engine e;
        Scenario s;
        s.device.start = seconds(start);
        Simulation sim(s, e);
        double sum = 0.0;
        std::uint64_t count = 0;
        sim.run_until(seconds(start + 1.0), [&](const Callback& c) {
            if (c.at < seconds(start + 1.0)) {
                sum += static_cast<double>(e.usable());
                ++count;
            }
        });
        ASSERT_GT(count, 0u);
        EXPECT_NEAR(sum / static_cast<double>(count), 384.0, 96.0);
        EXPECT_EQ(e.target(), 384u);
        EXPECT_EQ(e.stats().underruns, 0u);
    }
}

struct DriftCase {
    double sender_ppm;
    double device_ppm;
    std::uint32_t rate;
    std::size_t buffer;
};

void PrintTo(const DriftCase& c, std::ostream* os) {
    *os << "sender " << c.sender_ppm << " ppm, device " << c.device_ppm << " ppm at " << c.rate << " Hz";
}

class Drift : public ::testing::TestWithParam<DriftCase> {};

// Sender and device clocks 300 ppm apart: the rate control absorbs the difference with the queue
// on its target, and the whole run plays without an underrun.
TEST_P(Drift, TheQueueSettlesOnTheTargetWithoutUnderruns) {
    const DriftCase& c = GetParam();
    Engine e;
    Scenario s;
    s.sender.drift_ppm = c.sender_ppm;
    s.device = Device{c.rate, c.buffer, c.device_ppm};
    Simulation sim(s, e);
    QueueWindows windows(e, 10.0);
    sim.run_until(seconds(drift_seconds), std::ref(windows));

    EXPECT_EQ(e.stats().underruns, 0u);
    EXPECT_EQ(e.stats().streams, 1u);
    EXPECT_EQ(e.stats().lost_frames, 0);
    EXPECT_EQ(e.target(), 384u);
    const double after_2min = windows.worst_after(120);
    EXPECT_LE(after_2min, 96.0);  // ±2 ms
    if (drift_seconds >= 600) {
        EXPECT_LE(windows.worst_after(600), 12.0);
    }
    std::printf("drift %+g ppm: %g s, worst 10 s mean off target after 2 min %.1f frames", c.sender_ppm - c.device_ppm,
                drift_seconds, after_2min);
    if (drift_seconds >= 600) std::printf(", after 10 min %.1f", windows.worst_after(600));
    std::printf("\n");
    EXPECT_NEAR(e.rate_adjust(), (c.sender_ppm - c.device_ppm) * 1e-6, 20e-6);
}

INSTANTIATE_TEST_SUITE_P(Engine, Drift,
                         ::testing::Values(DriftCase{+300, 0, 44100, 256},     // sender fast
                                           DriftCase{-150, +150, 48000, 512}),  // device fast
                         [](const auto& test) {
                             return (test.param.sender_ppm > test.param.device_ppm ? std::string("SenderFaster")
                                                                                   : std::string("DeviceFaster")) +
                                    std::to_string(test.param.rate);
                         });

struct JitterCase {
    bool in_order;
    std::uint32_t rate;
    std::size_t buffer;
};

struct JitterRun {
    std::uint64_t early_underruns = 0;   // within the first 5 s
    std::uint64_t late_underruns = 0;
    std::uint64_t unexplained = 0;       // late underruns not preceded by two or more lost packets
    std::uint64_t highest_late_target = 0;
    bool target_moved = false;           // after the first 5 s
    double worst_queue = 0.0;            // 10 s means against the target, over the second half
    double audio_lost = 0.0;             // share of the sent audio replaced by silence
    double link_lost = 0.0;              // share of the packets the link lost
};

// 5 ms of uniform jitter on a 2 ms link, optionally with random loss, for the given device.
JitterRun run_jitter(const JitterCase& c, double loss) {
    Engine e;
    Scenario s;
    s.seed = 11;
    s.channel.delay = 2ms;
    s.channel.jitter = Jitter::Uniform;
    s.channel.jitter_amount = 5ms;
    s.channel.in_order = c.in_order;
    s.channel.loss = loss;
    s.device = Device{c.rate, c.buffer};
    Simulation sim(s, e);
    QueueWindows windows(e, 10.0);
    JitterRun r;
    std::uint64_t target_at_5s = 0;
    std::uint64_t underruns = 0;
    std::int64_t lost_at_underrun = -1;
    sim.run_until(seconds(jitter_seconds), [&](const Callback& cb) {
        windows(cb);
        const auto& st = e.stats();
        if (cb.at <= 5s) {
            r.early_underruns = st.underruns;
            target_at_5s = e.target();
            return;
        }
        if (st.underruns != underruns) {
            ++r.late_underruns;
            lost_at_underrun = st.lost_frames;
        }
        underruns = st.underruns;
        // The packets whose absence starved the queue show up as lost frames when play resumes.
        if (lost_at_underrun >= 0 && e.primed() && !e.bridging()) {
            if (st.lost_frames - lost_at_underrun < 320) ++r.unexplained;
            lost_at_underrun = -1;
        }
        r.target_moved = r.target_moved || e.target() != target_at_5s;
        r.highest_late_target = std::max(r.highest_late_target, e.target());
    });
    r.late_underruns -= std::min(r.late_underruns, r.early_underruns);
    r.worst_queue = windows.worst_after(jitter_seconds / 2);
    const double sent = static_cast<double>(sim.counters().sent);
    r.audio_lost = static_cast<double>(e.stats().lost_frames) / 160.0 / sent;
    r.link_lost = static_cast<double>(sim.counters().lost) / sent;
    std::printf("jitter 5 ms, loss %.0f %%, %s, %u Hz / %zu: underruns %llu in the first 5 s, %llu later "
                "(%llu unexplained), highest later target %llu, worst 10 s queue mean off target %.1f frames, "
                "audio lost %.2f %% (link %.2f %%)\n",
                loss * 100, c.in_order ? "in order" : "reordering", c.rate, c.buffer,
                static_cast<unsigned long long>(r.early_underruns), static_cast<unsigned long long>(r.late_underruns),
                static_cast<unsigned long long>(r.unexplained), static_cast<unsigned long long>(r.highest_late_target),
                r.worst_queue, 100 * r.audio_lost, 100 * r.link_lost);
    return r;
}

void PrintTo(const JitterCase& c, std::ostream* os) {
    *os << (c.in_order ? "in order, " : "reordering, ") << c.rate << " Hz, " << c.buffer << " frames";
}

class Jitter5ms : public ::testing::TestWithParam<JitterCase> {};

// Jitter alone: whatever the first seconds need, the target then holds, no underrun follows and
// the queue sits on the target.
TEST_P(Jitter5ms, TheTargetSettlesAndUnderrunsStopAfterTheFirstSeconds) {
    const JitterRun r = run_jitter(GetParam(), 0.0);
    EXPECT_EQ(r.late_underruns, 0u);
    EXPECT_FALSE(r.target_moved);
    EXPECT_LE(r.worst_queue, 96.0);
    if (GetParam().in_order) {
        EXPECT_EQ(r.audio_lost, 0.0);
    }
}

// With 1 % random loss on top, two lost packets in a row leave a hole of 6.7 ms plus jitter that an
// 8 ms target cannot always bridge. Those are the only underruns after the first seconds; each
// raises the target by 2 ms at most for a while, and the queue stays on its target.
TEST_P(Jitter5ms, WithOnePercentLossOnlyRunsOfLostPacketsCauseLaterUnderruns) {
    const JitterRun r = run_jitter(GetParam(), 0.01);
    EXPECT_EQ(r.unexplained, 0u);
    EXPECT_LE(r.late_underruns, 3u);
    EXPECT_LE(r.highest_late_target, 576u);
    EXPECT_LE(r.worst_queue, 96.0);
    if (GetParam().in_order) {
        // On a link that keeps order, fills stand in for exactly the packets the link lost.
        EXPECT_NEAR(r.audio_lost, r.link_lost, 0.0005);
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, Jitter5ms,
                         ::testing::Values(JitterCase{false, 48000, 256}, JitterCase{true, 48000, 256},
                                           JitterCase{false, 44100, 1024}, JitterCase{true, 96000, 64}),
                         [](const auto& test) {
                             return std::string(test.param.in_order ? "InOrder" : "Reordering") +
                                    std::to_string(test.param.rate) + "x" + std::to_string(test.param.buffer);
                         });

// Steady jitter wider than the starting target, as on a busy wireless link: packets up to 20 ms late
// on a link that keeps order. The underruns it causes come every second or so, never after 5 s of
// good play; each shows a packet later than the target covers, and the target rises until it
// covers them, then underruns stop.
TEST(Simulation, SteadyJitterWiderThanTheTargetRaisesItUntilUnderrunsStop) {
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(seed);
        Engine e;
        Scenario s;
        s.seed = seed;
        s.channel.delay = 5ms;
        s.channel.jitter = Jitter::Uniform;
        s.channel.jitter_amount = 20ms;
        s.channel.in_order = true;
        Simulation sim(s, e);
        std::uint64_t at_10s = 0;
        sim.run_until(seconds(60), [&](const Callback& cb) {
            if (cb.at <= 10s) at_10s = e.stats().underruns;
        });
        const std::uint64_t later = e.stats().underruns - at_10s;
        std::printf("steady jitter 0-20 ms, seed %llu: underruns %llu in the first 10 s, %llu in the next 50 s, "
                    "target %.1f ms\n",
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(at_10s),
                    static_cast<unsigned long long>(later), static_cast<double>(e.target()) / 48.0);
        EXPECT_LE(later, 1u);
        EXPECT_GT(e.target(), 384u);
        EXPECT_LE(e.target(), 960u);
        EXPECT_EQ(e.stats().lost_frames, 0);
    }
}

TEST(Simulation, FullScaleInputAtDoubleVolumeNeverLeavesTheCeiling) {
    for (const Signal signal : {Signal::square(440.0, 1.0f), Signal::noise(4.0f), Signal::sine(3000.0, 4.0f)}) {
        for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
            Engine e;
            e.set_volume(200);
            Scenario s;
            s.sender.signal = signal;
            s.device = Device{rate, 333};
            Simulation sim(s, e);
            float loudest = 0.0f;
            sim.run_until(seconds(3), [&](const Callback& c) {
                for (float v : c.out) loudest = std::max(loudest, std::fabs(v));
            });
            EXPECT_LE(loudest, 0.98f) << rate;
            EXPECT_GT(loudest, 0.95f) << rate;
            EXPECT_LT(e.limiter_gain(), 0.5f);
        }
    }
}

// What a listener hears of a 1 kHz sine at every device rate and buffer size: its frequency and
// level, continuously, with the queue on its target.
TEST(Simulation, EveryRateAndBufferSizePlaysTheSineFaithfully) {
    for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
        for (const std::size_t buffer : {64u, 256u, 1024u}) {
            Engine e;
            Scenario s;
            s.channel.jitter = Jitter::Uniform;
            s.channel.jitter_amount = 2ms;
            s.channel.in_order = true;
            s.device = Device{rate, buffer};
            Simulation sim(s, e);
            QueueWindows windows(e, 5.0);
            std::vector<float> tail;
            sim.run_until(seconds(20), [&](const Callback& c) {
                windows(c);
                if (c.at > 19s) tail.insert(tail.end(), c.out.begin(), c.out.end());
            });
            const SineFit fit = fit_sine(tail, 2, rate, 1000.0);
            const SCOPED_TRACE(::testing::Message() << rate << " Hz, " << buffer << " frames");
            EXPECT_EQ(e.stats().underruns, 0u);
            EXPECT_NEAR(fit.frequency, 1000.0, 0.05);
            EXPECT_NEAR(20 * std::log10(fit.amplitude / 0.5), 0.0, 0.01);
            EXPECT_LT(windowed_thd_n_db(tail, 2, rate, 1000.0, rate / 10), -70.0);
            EXPECT_LE(windows.worst_after(10), 96.0);
        }
    }
}

TEST(Simulation, ASineAt44100KeepsItsFrequencyAndLevelWithLowDistortion) {
    Engine e;
    Scenario s;
    s.device = Device{44100, 256};
    s.sender.signal = Signal::sine(1000.0, 0.5f);
    Simulation sim(s, e);
    sim.run_until(seconds(59));
    std::vector<float> second;
    sim.run_until(seconds(60), [&](const Callback& c) { second.insert(second.end(), c.out.begin(), c.out.end()); });

    const SineFit fit = fit_sine(second, 2, 44100, 1000.0);
    const double level_db = 20 * std::log10(fit.amplitude / 0.5);
    const double thd_n = windowed_thd_n_db(second, 2, 44100, 1000.0, 4096);
    EXPECT_NEAR(fit.frequency, 1000.0, 0.01);
    EXPECT_NEAR(level_db, 0.0, 0.001);
    EXPECT_LT(thd_n, -78.0);
    EXPECT_LT(windowed_thd_n_db(std::span(second).subspan(1), 2, 44100, 1000.0, 4096), -78.0);  // right
    std::printf("1 kHz at 44.1 kHz: %.5f Hz, level %+.5f dB, THD+N %.1f dB (4096-sample windows), "
                "%.1f dB (one 1 s fit)\n",
                fit.frequency, level_db, thd_n, fit.thd_n_db());
}

TEST(Simulation, DuplicatesChangeNothingAndEachReorderedPacketLeavesOneFilledHole) {
    const auto run = [](const Channel& channel, std::vector<float>* out) {
        Engine e;
        Scenario s;
        s.channel = channel;
        Simulation sim(s, e);
        sim.run_until(seconds(20), [&](const Callback& c) { out->insert(out->end(), c.out.begin(), c.out.end()); });
        return std::pair{e.stats(), sim.counters()};
    };
    std::vector<float> clean, duplicated, reordered;
    Channel channel;
    const auto [clean_stats, clean_counters] = run(channel, &clean);
    channel.duplicate = 0.2;
    const auto [dup_stats, dup_counters] = run(channel, &duplicated);
    EXPECT_GT(dup_counters.duplicated, 1000u);
    EXPECT_EQ(dup_stats.packets, clean_stats.packets);
    EXPECT_TRUE(duplicated == clean);

    channel.duplicate = 0.0;
    channel.reorder = 0.02;
    const auto [reorder_stats, reorder_counters] = run(channel, &reordered);
    EXPECT_GT(reorder_counters.reordered, 50u);
    EXPECT_NEAR(static_cast<double>(reorder_stats.lost_frames), 160.0 * static_cast<double>(reorder_counters.reordered),
                320.0);
    EXPECT_EQ(reorder_stats.underruns, 0u);
}

// 5 % of the packets lost, at random or in runs of three on average: the engine counts each lost
// packet's frames, fills them with sound, and plays silence only where the queue ran dry (a run of
// losses longer than the queue).
struct LossCase {
    const char* name;
    double burst;
    std::uint64_t seed;
};

class Losses : public ::testing::TestWithParam<LossCase> {};

TEST_P(Losses, AreCountedAndFilledAndOnlyUnderrunsAreSilent) {
    Engine e;
    Scenario s;
    s.seed = GetParam().seed;
    s.channel.loss = 0.05;
    s.channel.burst = GetParam().burst;
    Simulation sim(s, e);
    std::vector<float> out;
    sim.run_until(seconds(60), [&](const Callback& c) {
        if (c.at >= seconds(1)) out.insert(out.end(), c.out.begin(), c.out.end());
    });
    const Engine::Stats& st = e.stats();
    // Hard silence: runs of 8 frames or more under 1e-6.
    std::size_t silent = 0, run = 0;
    for (std::size_t f = 0; f < out.size() / 2; ++f) {
        run = std::fabs(out[2 * f]) < 1e-6f ? run + 1 : 0;
        silent += run == 8 ? 8 : run > 8 ? 1 : 0;
    }
    std::printf("[ figures  ] %s: %llu of %llu packets lost, %lld frames missing, %llu filled, %llu underruns, "
                "target %.1f ms, %.3f %% hard silence\n",
                GetParam().name, static_cast<unsigned long long>(sim.counters().lost),
                static_cast<unsigned long long>(sim.counters().sent), static_cast<long long>(st.lost_frames),
                static_cast<unsigned long long>(st.concealed_frames), static_cast<unsigned long long>(st.underruns),
                static_cast<double>(e.target()) / 48.0, 100.0 * static_cast<double>(silent) / static_cast<double>(out.size() / 2));

    EXPECT_NEAR(static_cast<double>(sim.counters().lost) / static_cast<double>(sim.counters().sent), 0.05, 0.01);
    // Every lost packet's frames, less the ones at the very end that no later packet revealed.
    EXPECT_NEAR(static_cast<double>(st.lost_frames), 160.0 * static_cast<double>(sim.counters().lost), 160.0 * 20);
    // Filled with sound but for what lies beyond 40 ms of one hole, and the bridges over underruns.
    EXPECT_LE(st.concealed_frames, static_cast<std::uint64_t>(st.lost_frames) + 1920 * st.underruns);
    EXPECT_GE(static_cast<double>(st.concealed_frames), 0.95 * static_cast<double>(st.lost_frames));
    // Lost packets do not raise the target: a deeper queue would not bring their audio back. A run of
    // losses that outlasts the queue is bridged by the same continuation, and only what outlasts the
    // bridge as well is silent.
    EXPECT_LE(e.target(), 480u);
    if (GetParam().burst <= 1.0) {
        EXPECT_LE(st.underruns, 3u);
    }
    EXPECT_LT(static_cast<double>(silent), (GetParam().burst <= 1.0 ? 0.0005 : 0.005) * static_cast<double>(out.size() / 2));
}

INSTANTIATE_TEST_SUITE_P(Engine, Losses,
                         ::testing::Values(LossCase{"random", 1.0, 3}, LossCase{"runs of three", 3.0, 3}),
                         [](const auto& test) { return std::string(test.param.burst > 1.0 ? "Bursty" : "Random"); });

// A stall on the link (a radio's power save, a busy channel) holds the packets back until its end,
// and the queue runs dry. The sound goes on from what came before for up to 40 ms instead of
// falling silent: a stall that the bridge outlasts leaves no silence and no step; a longer one
// fades out and the sound comes back fading in. Against the same stream without the stall.
struct StallCase {
    const char* name;
    Signal signal;
    Duration length;
    bool silence;  // the stall outlasts the bridge
    // Largest jump against the clean one's. The music's noise hits, played later and so at another
    // phase of the resampler after the stall, peak up to a tenth higher or lower by themselves.
    float step_allowance = 1.02f;
};

TEST(Simulation, StallsAreBridgedWithTheSoundBefore) {
    for (const StallCase c : {StallCase{"tone, 20 ms", Signal::sine(997.0, 0.5f), 20ms, false},
                              StallCase{"tone, 40 ms", Signal::sine(997.0, 0.5f), 40ms, false},
                              StallCase{"tone, 80 ms", Signal::sine(997.0, 0.5f), 80ms, true},
                              StallCase{"music, 20 ms", Signal::music(0.5f), 20ms, false, 1.15f},
                              StallCase{"music, 40 ms", Signal::music(0.5f), 40ms, false, 1.15f}}) {
        SCOPED_TRACE(c.name);
        struct Heard {
            std::size_t silent = 0;  // frames in runs of 8 or more under 1e-6
            float step = 0.0f;       // the largest jump between neighbouring samples
            std::uint64_t underruns = 0;
        };
        const auto listen = [&](std::vector<Stall> stalls) {
            Engine e;
            Scenario s;
            s.seed = 5;
            s.sender.signal = c.signal;
            s.channel.stalls = std::move(stalls);
            Simulation sim(s, e);
            Heard h;
            std::size_t run = 0;
            std::optional<float> previous;
            sim.run_until(seconds(4), [&](const Callback& cb) {
                if (cb.at < 1500ms) return;
                for (std::size_t i = 0; i + 1 < cb.out.size(); i += 2) {
                    const float v = cb.out[i];
                    if (previous) h.step = std::max(h.step, std::fabs(v - *previous));
                    previous = v;
                    run = std::fabs(v) < 1e-6f && std::fabs(cb.out[i + 1]) < 1e-6f ? run + 1 : 0;
                    h.silent += run == 8 ? 8 : run > 8 ? 1 : 0;
                }
            });
            h.underruns = e.stats().underruns;
            return h;
        };
        const Heard clean = listen({});
        const Heard stalled = listen({Stall{2s, c.length}});
        std::printf("[ figures  ] stall, %s: %llu underruns, %.1f ms hard silence, largest step %.4f (clean %.4f)\n",
                    c.name, static_cast<unsigned long long>(stalled.underruns),
                    static_cast<double>(stalled.silent) / 48.0, static_cast<double>(stalled.step),
                    static_cast<double>(clean.step));
        EXPECT_EQ(clean.underruns, 0u);
        EXPECT_GE(stalled.underruns, 1u);  // the stall did starve the queue
        EXPECT_LE(stalled.step, clean.step * c.step_allowance);
        if (c.silence) {
            EXPECT_GT(stalled.silent, 0u);
        } else {
            EXPECT_EQ(stalled.silent, 0u);
        }
    }
}

struct RestartCase {
    const char* what;
    std::uint32_t jump;  // position change at the restart
    Duration pause;
    std::uint64_t streams;
};

TEST(Simulation, SenderRestartsStartANewStreamAndPlayResumes) {
    for (const RestartCase c : {RestartCase{"new position", 0x12345678u, 200ms, 2},
                                RestartCase{"same positions after more than a second", 0, 1200ms, 2},
                                RestartCase{"a jump the window still covers", 4800, 0ms, 1}}) {
        Engine e;
        Scenario s;
        s.sender.first_position = 0xffffffffu - 48000;  // also wraps the positions after a second
        // Packets are 160 frames: the restart's position is counted from where the sender was.
        const std::uint32_t at_restart = s.sender.first_position + 160 * 1500;
        s.restarts.push_back(Restart{seconds(1500 * 160 / 48000.0), at_restart + c.jump, c.pause});
        Simulation sim(s, e);
        float loudest_late = 0.0f;
        sim.run_until(seconds(8), [&](const Callback& cb) {
            if (cb.at > 7s)
                for (float v : cb.out) loudest_late = std::max(loudest_late, std::fabs(v));
        });
        EXPECT_EQ(e.stats().streams, c.streams) << c.what;
        EXPECT_TRUE(e.primed()) << c.what;
        EXPECT_NEAR(loudest_late, 0.5f, 0.01f) << c.what;
        EXPECT_EQ(e.target(), 384u) << c.what;
    }
}

// The vector kernel plays what the scalar reference plays, through ring wrap-arounds, jitter,
// losses and restarts.
TEST(Simulation, TheFastKernelMatchesTheScalarReference) {
    Scenario s;
    s.seed = 5;
    s.channel.jitter = Jitter::Exponential;
    s.channel.jitter_amount = 3ms;
    s.channel.loss = 0.02;
    s.sender.signal = Signal::noise(1.0f);
    s.device = Device{44100, 300, 80};
    s.restarts.push_back(Restart{7s, 99, 300ms});
    for (const engine::Kernel& kernel : engine::supported_kernels()) {
        Engine reference(engine::scalar_kernel());
        Engine fast(kernel);
        Simulation a(s, reference);
        Simulation b(s, fast);
        std::vector<float> want;
        a.run_until(15s, [&](const Callback& c) { want.insert(want.end(), c.out.begin(), c.out.end()); });
        std::size_t i = 0;
        float worst = 0.0f;
        b.run_until(15s, [&](const Callback& c) {
            for (float v : c.out) worst = std::max(worst, std::fabs(v - want[i++]));
        });
        EXPECT_EQ(i, want.size());
        EXPECT_LT(worst, 2e-6f) << kernel.name;
        EXPECT_EQ(fast.queue_length(), reference.queue_length()) << kernel.name;
        EXPECT_EQ(format_report(fast.take_stats(), fast.target()),
                  format_report(reference.take_stats(), reference.target()))
            << kernel.name;
    }
}

}  // namespace
}  // namespace quillotone::sim
