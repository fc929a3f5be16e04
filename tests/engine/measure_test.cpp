// The measurements that the lossy-link benchmark relies on, on sound made here with known holes,
// delays and corruptions: the figures must come out as constructed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/align.hpp"
#include "sim/analysis.hpp"
#include "sim/loss.hpp"
#include "sim/random.hpp"
#include "sim/signal.hpp"

namespace quillotone::sim {
namespace {

constexpr unsigned sample_rate = 48000;

// ---- the loss figures ----

// A 1 kHz tone (48 frames a cycle) of 4 s, received after 12000 frames of silence; the sender's
// monitor has it after 2400, both recordings starting at the same moment: 200 ms of latency.
constexpr std::size_t lead = 12000, sent_lead = 2400, hole_frames = 480;

// Its samples half a frame off the zero crossings: a sample of nothing would count as silence, which
// the tone's fit leaves out with 64 frames around it (every frame, at 24 frames a crossing).
std::vector<float> tone(std::size_t frames) {
    std::vector<float> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[2 * i] = out[2 * i + 1] = float(0.5 * std::sin(std::numbers::pi * double(2 * i + 1) / 48));
    return out;
}

// Lost blocks of 480 frames (ten cycles) at these source frames, each where the tone peaks (samples
// 11 and 12 of a cycle are its largest, 0.5·sin(23π/48)); the second and third are one after the
// other and make one stretch.
const std::vector<std::size_t> hole_starts = {48012, 60012, 60492, 100812, 150012};
// Stream frames count from where the stream began, before the tone: an offset to be found.
constexpr double stream_start = 100000;

// Of a 1 kHz tone, both recordings starting at the same moment.
LossRecording tone_recording(std::span<const float> source, std::span<const float> received, std::span<const float> sent,
                             std::span<const LostBlock> lost) {
    LossRecording r;
    r.source = source;
    r.received = received;
    r.sent = sent;
    r.lost = lost;
    r.rate = sample_rate;
    r.tone = 1000;
    return r;
}

enum class Fill { silence, truth, fade };

struct LossCase {
    const char* name;
    Fill fill;
    double snr_low, snr_high;  // the SNR of the lost stretches, pooled and each stretch's median
    double step, step_tolerance;  // the largest step (0: the source's own)
    bool findable;  // the holes differ from the clean sound, so their places are found
};

std::ostream& operator<<(std::ostream& out, const LossCase& c) { return out << c.name; }

class LossFiguresOf : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossFiguresOf, AToneWithHoles) {
    const LossCase& c = GetParam();
    const std::vector<float> source = tone(4 * sample_rate);
    std::vector<float> received(2 * lead, 0.0f), sent(2 * sent_lead, 0.0f);
    received.insert(received.end(), source.begin(), source.end());
    sent.insert(sent.end(), source.begin(), source.end());
    received.resize(received.size() + 2 * lead, 0.0f);
    sent.resize(sent.size() + 2 * lead, 0.0f);
    std::vector<LostBlock> lost;
    std::vector<std::pair<long, long>> stretches;
    for (std::size_t at : hole_starts) {
        lost.push_back({stream_start + double(at), double(hole_frames)});
        const long a = long(lead + at), b = a + long(hole_frames);
        if (!stretches.empty() && stretches.back().second == a)
            stretches.back().second = b;
        else
            stretches.emplace_back(a, b);
        for (std::size_t f = 0; f < hole_frames; ++f) {
            // The fade: down to nothing at the block's middle and back.
            const double gain = c.fill == Fill::silence ? 0.0
                                : c.fill == Fill::fade  ? std::fabs(double(f) - double(hole_frames) / 2)
                                                              / (double(hole_frames) / 2)
                                                        : 1.0;
            for (std::size_t ch = 0; ch < 2; ++ch) received[2 * (lead + at + f) + ch] *= float(gain);
        }
    }

    const LossFigures fig = measure_loss(tone_recording(source, received, sent, lost));
    ASSERT_TRUE(fig.ok) << fig.problem;
    EXPECT_NEAR(fig.latency_ms, 200.0, 1e-9);
    // Half a second in from the onset (the tone's first frame) to half a second before the end.
    EXPECT_EQ(fig.from, lead + sample_rate / 2);
    EXPECT_EQ(fig.to, lead + 4 * sample_rate - sample_rate / 2);
    const double frames = double(fig.to - fig.from);
    // Only silence fills count as hard silence; the fade touches zero at one frame only.
    EXPECT_DOUBLE_EQ(fig.silent_share, c.fill == Fill::silence ? double(hole_starts.size() * hole_frames) / frames : 0.0);
    EXPECT_NEAR(fig.step, c.step ? c.step : fig.source_step, c.step_tolerance);
    EXPECT_NEAR(fig.source_step, 0.5 * 2 * std::sin(std::numbers::pi / 48), 1e-6);  // across a crossing
    EXPECT_GE(fig.snr_db, c.snr_low);
    EXPECT_LE(fig.snr_db, c.snr_high);
    EXPECT_GE(fig.median_db, c.snr_low);
    EXPECT_LE(fig.median_db, c.snr_high);
    // Where nothing was lost, the fitted tone is the tone.
    EXPECT_GT(fig.floor_db, 100.0);
    if (c.findable) {
        // Within the few frames that the difference's 64-frame energies blur a hole's edges by.
        EXPECT_EQ(fig.holes, hole_starts.size());
        ASSERT_EQ(fig.stretches.size(), stretches.size());
        for (std::size_t i = 0; i < stretches.size(); ++i) {
            EXPECT_NEAR(fig.stretches[i].first, stretches[i].first, 4) << i;
            EXPECT_NEAR(fig.stretches[i].second, stretches[i].second, 4) << i;
        }
        EXPECT_NEAR(fig.found, 20.0, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Measure, LossFiguresOf,
    ::testing::Values(
        // Silence in place of the sound scores 0 dB (a few frames of sound at the stretches' edges
        // add a little), and each hole's ends step between the peak and nothing.
        LossCase{"Silence", Fill::silence, 0.0, 0.1, 0.5 * std::sin(23 * std::numbers::pi / 48), 1e-6, true},
        // The true sound: nothing stands out, wherever the pattern is laid.
        LossCase{"TheTrueSound", Fill::truth, 100.0, std::numeric_limits<double>::infinity(), 0.0, 0.0, false},
        // A linear fade to nothing and back leaves a third of the power as difference: 10·log10(3).
        LossCase{"AFade", Fill::fade, 4.72, 4.82, 0.0, 0.005, true}),
    [](const auto& test) { return std::string(test.param.name); });

// Nothing lost: infinite SNR, and the worst block is where the sound dropped out.
TEST(Measure, NothingLostFindsTheWorstBlockWhereTheSoundDroppedOut) {
    const std::vector<float> source = tone(4 * sample_rate);
    std::vector<float> received(2 * lead, 0.0f);
    received.insert(received.end(), source.begin(), source.end());
    const std::size_t dropout = lead + 2 * sample_rate;
    for (std::size_t f = dropout; f < dropout + 300; ++f) received[2 * f] = received[2 * f + 1] = 0.0f;
    const LossFigures fig = measure_loss(tone_recording(source, received, received, {}));
    ASSERT_TRUE(fig.ok) << fig.problem;
    EXPECT_TRUE(std::isinf(fig.snr_db));
    EXPECT_DOUBLE_EQ(fig.silent_share, 300.0 / double(fig.to - fig.from));
    EXPECT_LT(fig.worst_db, 5.0);
    // The 64-frame block that holds the dropout's start, counted from the part's first frame.
    const std::size_t block = (dropout - fig.from) / 64 * 64;
    EXPECT_DOUBLE_EQ(fig.worst_at, double(block) / sample_rate);
}

TEST(Measure, RecordingsWithoutTheSignalOrTooShortAreNotMeasured) {
    const std::vector<float> sound = tone(sample_rate * 3 / 2), quiet(2 * sample_rate, 0.0f);
    EXPECT_EQ(measure_loss(tone_recording(sound, quiet, sound, {})).problem, "no sound");
    // 1.5 s less a second at the ends: not the second the part needs.
    EXPECT_EQ(measure_loss(tone_recording(sound, sound, sound, {})).problem, "too short");
}

// ---- the aligner ----

struct Delay {
    long frames;       // the received copy's delay
    long first_guess;  // where the search starts
};

class AlignerFinds : public ::testing::TestWithParam<Delay> {};

// The whole frames of the delay exactly at every frame, the parabola within 0.06 of them.
TEST_P(AlignerFinds, TheDelayOfAReceivedCopy) {
    const Delay d = GetParam();
    std::vector<float> source(2 * 3 * sample_rate);
    SignalSource(Signal::music(0.5f), sample_rate, 7).generate(source);
    std::vector<float> received(2 * std::size_t(d.frames), 0.0f);
    received.insert(received.end(), source.begin(), source.end());
    const std::size_t from = std::size_t(d.frames) + sample_rate / 2, to = std::size_t(d.frames) + 5 * sample_rate / 2;
    const std::vector<double> offset = align(source, received, d.first_guess, from, to);
    for (std::size_t f = from; f < to; ++f) {
        ASSERT_EQ(std::lround(offset[f]), d.frames) << "at frame " << f;
        ASSERT_NEAR(offset[f], double(d.frames), 0.06) << "at frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Measure, AlignerFinds,
                         ::testing::Values(Delay{0, 0},          // none
                                           Delay{1, 0},          // one frame
                                           Delay{399, 0},        // the edge of the near search
                                           Delay{4321, 0},       // found by the wide search
                                           Delay{20000, 19800}));  // near a guess far from zero

// A copy read between its samples: the sinc reader's delay is found within a seventh of a frame (the
// parabola through the correlation's peak leans towards the nearest whole frame).
TEST(Measure, TheAlignerFindsAFractionalDelayThatTheSincReaderMade) {
    std::vector<float> source(2 * 3 * sample_rate);
    SignalSource(Signal::music(0.5f), sample_rate, 7).generate(source);
    const double delay = 1000.25;
    std::vector<float> received(source.size() + 2 * 1001, 0.0f);
    for (std::size_t f = 0; f < received.size() / 2; ++f)
        for (unsigned ch = 0; ch < 2; ++ch) received[2 * f + ch] = float(read_between(source, ch, double(f) - delay));
    const std::vector<double> offset = align(source, received, 1000, 1000 + sample_rate / 2, 1000 + 5 * sample_rate / 2);
    for (std::size_t f = 1000 + sample_rate / 2; f < 1000 + 5 * sample_rate / 2; ++f)
        ASSERT_NEAR(offset[f], delay, 0.15) << f;
}

// ---- the masked sine fit ----

enum class Spoil { silence, step, noise, nothing };

struct MaskCase {
    const char* name;
    Spoil spoil;
    std::size_t first, count;  // the samples spoilt, and hidden
};

std::ostream& operator<<(std::ostream& out, const MaskCase& c) { return out << c.name; }

class MaskedFit : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskedFit, IgnoresWhatTheMaskHides) {
    const MaskCase& c = GetParam();
    constexpr std::size_t n = 4800;
    constexpr double frequency = 1003.0, amplitude = 0.4, phase = 0.3, offset = 0.01;
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = float(offset + amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / sample_rate + phase));
    std::vector<std::uint8_t> hidden(n, 0);
    Random random(5);
    for (std::size_t i = c.first; i < c.first + c.count; ++i) {
        hidden[i] = 1;
        if (c.spoil == Spoil::silence) x[i] = 0.0f;
        if (c.spoil == Spoil::step) x[i] += 0.5f;
        if (c.spoil == Spoil::noise) x[i] = float(2 * random.uniform() - 1);
    }
    const SineFit fit = fit_sine(x, 1, sample_rate, 1000.0, hidden);
    EXPECT_EQ(fit.samples, n - c.count);
    EXPECT_NEAR(fit.frequency, frequency, 1e-6);
    EXPECT_NEAR(fit.amplitude, amplitude, 1e-6);
    EXPECT_NEAR(std::remainder(fit.phase - phase, 2 * std::numbers::pi), 0.0, 1e-5);
    EXPECT_NEAR(fit.offset, offset, 1e-6);
    EXPECT_LT(fit.residual_rms, 1e-6);
    // Unmasked, the spoilt samples pull the fit away.
    const SineFit blind = fit_sine(x, 1, sample_rate, 1000.0);
    EXPECT_EQ(blind.samples, n);
    EXPECT_EQ(blind.residual_rms > 1e-3, c.spoil != Spoil::nothing) << blind.residual_rms;
}

INSTANTIATE_TEST_SUITE_P(Measure, MaskedFit,
                         ::testing::Values(MaskCase{"ASilentHole", Spoil::silence, 2000, 480},
                                           MaskCase{"AStepOverTheLastThird", Spoil::step, 3200, 1600},
                                           MaskCase{"NoiseAtTheStart", Spoil::noise, 0, 700},
                                           // Hiding good samples changes nothing but their count.
                                           MaskCase{"CleanSamples", Spoil::nothing, 1000, 1000}),
                         [](const auto& test) { return std::string(test.param.name); });

// With nothing but silence to fit, there is no frequency to refine: the fit stays at the guess.
TEST(Measure, ASilentWindowFitsNoSineAtTheGuess) {
    const std::vector<float> x(4800, 0.0f);
    const SineFit fit = fit_sine(x, 1, sample_rate, 1000.0);
    EXPECT_EQ(fit.amplitude, 0.0);
    EXPECT_DOUBLE_EQ(fit.frequency, 1000.0);
    EXPECT_EQ(fit.residual_rms, 0.0);
}

}  // namespace
}  // namespace quillotone::sim
