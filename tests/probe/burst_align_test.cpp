#include "burst_align.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace quillotone::testing {
namespace {

constexpr double rate = 48000;

// A tone with 5 ms noise bursts every `every` frames, first at `first`.
std::vector<float> signal(size_t frames, size_t first, size_t every, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> white(-0.5f, 0.5f);
    std::vector<float> x(frames);
    for (size_t n = 0; n < frames; ++n) {
        x[n] = static_cast<float>(0.05 * std::sin(2 * std::numbers::pi * 200 * static_cast<double>(n) / rate));
        if (n >= first && (n - first) % every < 240) x[n] += white(gen);
    }
    return x;
}

// Stamps of a sink that runs `ppm` fast, every 2 ms, each late by up to 1 ms, one in ten on time.
std::vector<Timeline::Stamp> stamps(size_t frames, double t0, double ppm, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> late(0, 0.001);
    std::vector<Timeline::Stamp> s;
    for (size_t n = 0; n < frames; n += 96) {
        const double lateness = n % 960 == 0 ? 0.0 : late(gen);
        s.push_back({n, t0 + static_cast<double>(n) / (rate * (1 + ppm * 1e-6)) + lateness});
    }
    return s;
}

TEST(Timeline, FollowsTheEarliestStampsOfASinkOffRate) {
    struct Case {
        double ppm;
        double at_s;
    };
    const Case cases[] = {
        {0, 30},      // on rate, mid-recording
        {243, 30},    // the fastest PulseAudio null sink seen here
        {-100, 30},   // a slow card
        {100, 0.5},   // near the start, where the window is one-sided
        {100, 59.5},  // and near the end
    };
    const size_t frames = 60 * 48000;
    for (const Case& c : cases) {
        const Timeline t(stamps(frames, 1000.0, c.ppm, 7), rate);
        const double n = c.at_s * rate + 0.25;
        const double truth = 1000.0 + n / (rate * (1 + c.ppm * 1e-6));
        EXPECT_NEAR(t.time_of(n), truth, 2e-6) << c.ppm << " ppm at " << c.at_s << " s";
    }
}

TEST(MatchBurst, FindsTheFrameThatHoldsTheBurst) {
    struct Case {
        long lag;          // frames out lies behind ref
        float gain;        // out's level
        long coarse_miss;  // how far the coarse lag is off
        bool found;
    };
    const Case cases[] = {
        {1234, 1.0f, 0, true},    // a plain copy later
        {-20, 0.3f, 5, true},     // earlier, quieter, coarse lag a little off
        {4800, 1.0f, 40, true},   // coarse lag off by most of the search
        {4800, 1.0f, 100, false}, // coarse lag outside the search: a poor match, not a wrong one
    };
    const auto ref = signal(48000, 10000, 24000, 3);
    for (const Case& c : cases) {
        std::vector<float> out(ref.size() + 10000, 0.0f);
        for (size_t n = 0; n < ref.size(); ++n) {
            const long m = static_cast<long>(n) + c.lag;
            if (m >= 0 && m < static_cast<long>(out.size())) out[static_cast<size_t>(m)] = c.gain * ref[n];
        }
        const auto m = match_burst(high_pass(ref), high_pass(out), 10000, c.lag + c.coarse_miss);
        // A lag outside the search gives no peak or only a chance one, which sync_probe's 0.5 rejects.
        ASSERT_EQ(m.has_value() && m->score > 0.5, c.found) << c.lag;
        if (!c.found) continue;
        EXPECT_NEAR(m->out_frame, 10000.0 + static_cast<double>(c.lag), 0.01);
        EXPECT_GT(m->score, 0.99);
    }
}

TEST(MatchBurst, RefinesAFractionalLagToAFiftiethOfAFrame) {
    const auto ref = signal(48000, 10000, 24000, 5);
    for (const double frac : {0.25, 0.5, 0.8}) {
        // Out lags by 100 + frac frames: a band-limited fractional delay (windowed sinc).
        std::vector<float> out(ref.size(), 0.0f);
        for (size_t n = 200; n + 200 < ref.size(); ++n) {
            double acc = 0;
            for (int k = -32; k <= 32; ++k) {
                // out[n] = sum over j of ref[j] sinc(n - 100 - frac - j), with j = n - 100 - k
                const double x = static_cast<double>(k) - frac;
                const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * x / 33);
                const double sinc = std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                acc += ref[static_cast<size_t>(static_cast<long>(n) - 100 - k)] * sinc * w;
            }
            out[n] = static_cast<float>(acc);
        }
        const auto m = match_burst(high_pass(ref), high_pass(out), 10000, 100);
        ASSERT_TRUE(m);
        EXPECT_NEAR(m->out_frame, 10100.0 + frac, 0.02) << frac;  // 0.4 µs
    }
}

TEST(PairOnsets, PairsOneLatencyLaterAndFollowsIt) {
    // Bursts at irregular intervals; the output starts at the fourth, loses the seventh and drifts 1 ms a burst.
    const std::vector<double> ref = {1.0, 1.7, 2.3, 3.2, 3.8, 4.5, 5.4, 6.0, 6.9, 7.5};
    std::vector<double> out;
    for (size_t i = 3; i < ref.size(); ++i)
        if (i != 6) out.push_back(ref[i] + 0.040 + 0.001 * static_cast<double>(i));
    out.insert(out.begin() + 3, 4.9);  // a stray onset in between (a click of concealment, say)
    const auto pairs = pair_onsets(ref, out);
    const std::vector<long> expected = {-1, -1, -1, 0, 1, 2, -1, 4, 5, 6};
    EXPECT_EQ(pairs, expected);
}

TEST(FindSilences, CountsHardSilenceOnlyOnceTheSignalCame) {
    std::vector<float> x(1000, 0.0f);  // silent start: not a gap
    for (size_t n = 100; n < 1000; ++n) x[n] = 0.05f;
    for (size_t n = 300; n < 360; ++n) x[n] = 0.0f;  // 60 frames: a gap
    for (size_t n = 500; n < 520; ++n) x[n] = 0.0f;  // 20 frames: under the minimum
    for (size_t n = 950; n < 1000; ++n) x[n] = 0.0f;  // at the end: a gap too
    const auto s = find_silences(x, 1e-5f, 0.025f, 48);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{300, 60}, {950, 50}};
    EXPECT_EQ(s, expected);
}

}  // namespace
}  // namespace quillotone::testing
