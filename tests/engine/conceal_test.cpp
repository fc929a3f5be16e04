// Holes in the stream filled with a continuation of the sound: each case plays one stream twice,
// whole and with packets left out, and compares the renderings frame for frame.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <span>
#include <vector>

#include "engine/engine.hpp"
#include "feed.hpp"
#include "sim/analysis.hpp"
#include "sim/random.hpp"
#include "sim/signal.hpp"

namespace quillotone::engine {
namespace {

using testing::bytes_of;
using testing::packet_frames;
using testing::packet_ms;
using testing::run_of;
using testing::ms;

constexpr std::size_t stream_packets = 300;  // one second
constexpr std::size_t priming = 10;          // packets queued before the output starts
constexpr std::size_t render_frames = 256;   // output frames a render

std::vector<float> stream(sim::Signal signal) {
    std::vector<float> samples(2 * packet_frames * stream_packets);
    sim::SignalSource(signal, 48000.0).generate(samples);
    return samples;
}

// What the output plays of `samples` with the packets in `lost` missing. Every packet is queued
// before the output plays past the first ten, so that the clean and the lossy run render from
// queues of the same length and their renderings line up frame for frame. `between` runs before
// each render after the first; each of `late` (after, again) pushes block `again` once more right
// after block `after`.
struct Played {
    std::vector<float> out;
    Engine::Stats stats;
    std::size_t lag = 0;
};
Played play(std::span<const float> samples, const std::set<std::size_t>& lost, std::uint32_t rate = 48000,
            const std::function<void(Engine&, std::size_t render)>& between = {},
            const std::vector<std::pair<std::size_t, std::size_t>>& late = {}) {
    Engine e;
    const auto push = [&](std::size_t k) {
        if (lost.contains(k)) return;
        e.push(static_cast<std::uint32_t>(1000 + k * packet_frames),
               bytes_of(samples.subspan(2 * packet_frames * k, 2 * packet_frames)),
               ms(static_cast<double>(k) * packet_ms));
    };
    for (std::size_t k = 0; k < priming; ++k) push(k);
    const double step = 48000.0 / rate;
    // The first render takes everything beyond the target, so that nothing queued is dropped.
    Played p;
    p.out.resize(2 * static_cast<std::size_t>(std::ceil(static_cast<double>(e.usable() - e.target()) / step)));
    e.render(p.out, rate);
    for (std::size_t k = priming; k < stream_packets; ++k) {
        push(k);
        for (const auto& [after, again] : late)
            if (after == k) push(again);
    }
    std::vector<float> chunk(2 * render_frames);
    for (std::size_t r = 0; static_cast<double>(e.usable()) > static_cast<double>(e.target() + 2 * render_frames) * step;
         ++r) {
        if (between) between(e, r);
        e.render(chunk, rate);
        p.out.insert(p.out.end(), chunk.begin(), chunk.end());
    }
    p.stats = e.stats();
    p.lag = e.conceal_lag();
    return p;
}

// Each block after the first second's tenth lost with chance `share`, the same blocks every run.
std::set<std::size_t> random_losses(double share) {
    sim::Random random(7);
    std::set<std::size_t> s;
    for (std::size_t k = 30; k < stream_packets; ++k)
        if (random.chance(share)) s.insert(k);
    return s;
}

struct HoleCase {
    const char* name;
    sim::Signal signal;
    std::set<std::size_t> lost;
    std::uint32_t rate = 48000;
    double min_snr_db;      // over the frames that differ
    double step_allowance;  // largest jump against the clean one's
    bool silent_allowed = false;
};

class Holes : public ::testing::TestWithParam<HoleCase> {};

TEST_P(Holes, AreFilledWithTheSoundBeforeThemWithoutSteps) {
    const HoleCase& c = GetParam();
    const auto samples = stream(c.signal);
    const Played clean = play(samples, {}, c.rate);
    const Played lossy = play(samples, c.lost, c.rate);
    ASSERT_EQ(clean.out.size(), lossy.out.size());
    const auto m = sim::measure_holes(clean.out, lossy.out);
    std::printf("[ figures  ] %s: %zu frames differ, SNR %.1f dB, largest step %.4f (clean %.4f), silent %.2f %%, lag %zu\n",
                c.name, m.differing, m.snr_db, m.largest_step, m.clean_largest_step, 100.0 * m.silent_share, lossy.lag);

    EXPECT_GT(m.differing, 0u);
    EXPECT_GE(m.snr_db, c.min_snr_db);
    EXPECT_LE(m.largest_step, c.step_allowance * m.clean_largest_step);
    if (!c.silent_allowed) {
        EXPECT_EQ(m.silent_share, 0.0);
    }
    EXPECT_EQ(lossy.stats.lost_frames, static_cast<std::int64_t>(c.lost.size() * packet_frames));
    EXPECT_EQ(lossy.stats.packets, clean.stats.packets - c.lost.size());
    // A hole is filled with sound for at most 40 ms, unless it comes too early to have a period.
    if (c.lost.size() == 1 || *c.lost.rbegin() - *c.lost.begin() + 1 == c.lost.size()) {
        const std::size_t hole = c.lost.size() * packet_frames;
        EXPECT_EQ(lossy.stats.concealed_frames, lossy.lag ? std::min<std::size_t>(hole, 1920) : 0u);
    }
}

const sim::Signal tone = sim::Signal::sine(997.0, 0.5f);
const sim::Signal music = sim::Signal::music(0.8f);

INSTANTIATE_TEST_SUITE_P(
    Conceal, Holes,
    ::testing::Values(HoleCase{"one block of a tone", tone, {150}, 48000, 20.0, 1.02},
                      HoleCase{"two blocks of a tone", tone, run_of(150, 2), 48000, 20.0, 1.02},
                      HoleCase{"five blocks of a tone", tone, run_of(150, 5), 48000, 20.0, 1.02},
                      // 67 ms: the fill fades out after 40 ms and the sound fades back in.
                      HoleCase{"twenty blocks of a tone", tone, run_of(150, 20), 48000, 0.5, 1.2, true},
                      HoleCase{"one block of a tone at 44.1 kHz", tone, {150}, 44100, 20.0, 1.02},
                      HoleCase{"five percent of a tone", tone, random_losses(0.05), 48000, 20.0, 1.02},
                      // Between the hits of the music's drum, then on one: what a hit
                      // would have brought cannot be guessed, but the fill is no worse than silence.
                      HoleCase{"one block of music", music, {40}, 48000, 6.0, 1.0},
                      HoleCase{"two blocks of music", music, run_of(40, 2), 48000, 6.0, 1.0},
                      HoleCase{"one block of music at a hit", music, {150}, 48000, 0.0, 1.0},
                      HoleCase{"five percent of music", music, random_losses(0.05), 48000, 6.0, 1.0}),
    [](const auto& param) { return testing::case_name(param.param.name); });

TEST(Conceal, AHoleBeforeThereIsAPeriodToRepeatStaysSilentAndTheSoundFadesIn) {
    const auto samples = stream(tone);
    const Played clean = play(samples, {});
    const Played lossy = play(samples, {1});
    const auto m = sim::measure_holes(clean.out, lossy.out);
    EXPECT_EQ(lossy.lag, 0u);
    EXPECT_EQ(lossy.stats.concealed_frames, 0u);
    EXPECT_EQ(lossy.stats.lost_frames, 160);
    EXPECT_GT(m.silent_share, 0.0);
    EXPECT_LE(m.largest_step, 1.2 * m.clean_largest_step);
}

TEST(Conceal, ALateBlockAfterItsHoleWasFilledIsNotPlayedAndADuplicateChangesNothing) {
    const auto samples = stream(tone);
    const Played filled = play(samples, {150});
    // Block 150 arrives after block 151 had its hole filled; block 100 arrives again after 102.
    const Played late = play(samples, {150}, 48000, {}, {{151, 150}, {102, 100}});
    EXPECT_EQ(late.out, filled.out);
    EXPECT_EQ(late.stats.packets, filled.stats.packets);
    const Played clean = play(samples, {});
    const Played duplicated = play(samples, {}, 48000, {}, {{100, 100}, {205, 200}});
    EXPECT_EQ(duplicated.out, clean.out);
    EXPECT_EQ(duplicated.stats.concealed_frames, 0u);
}

TEST(Conceal, ALossRightAfterAVolumeChangeFollowsTheNewVolume) {
    // The volume glides from 100 % to 30 % while the hole's fill plays: the fill is made before
    // the volume applies, so it glides exactly as the clean sound does.
    const auto samples = stream(tone);
    const auto quieter = [](Engine& e, std::size_t render) {
        if (render == 0) e.set_volume(30);
    };
    const Played clean = play(samples, {}, 48000, quieter);
    const Played lossy = play(samples, {12}, 48000, quieter);
    const auto m = sim::measure_holes(clean.out, lossy.out);
    EXPECT_GE(m.snr_db, 20.0);
    EXPECT_LE(m.largest_step, 1.02 * m.clean_largest_step);
    EXPECT_EQ(m.silent_share, 0.0);
}

}  // namespace
}  // namespace quillotone::engine
