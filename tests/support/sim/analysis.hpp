// Measurements on rendered sound for tests and benchmarks: a four-parameter sine fit (frequency,
// amplitude, phase, offset) and THD+N from its residual; what counts as hard silence, as a step and
// as the SNR of a stretch. Pure functions, single-threaded test code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillotone::sim {

struct SineFit {
    double frequency = 0.0;  // Hz
    double amplitude = 0.0;  // peak
    double phase = 0.0;      // radians at the first sample
    double offset = 0.0;
    double residual_rms = 0.0;  // what the sine does not explain: distortion plus noise
    std::size_t samples = 0;    // the samples fitted: the window's less those the mask hides

    // THD+N in dB: residual against the fitted sine's RMS.
    double thd_n_db() const;
};

// Fits offset + A·cos(ωn) + B·sin(ωn) to every `stride`-th sample (stride 2 reads one channel of
// interleaved stereo), refining ω from the guess by Gauss-Newton steps (the IEEE 1057 four-parameter
// fit). The guess must lie within about one cycle per window of the true frequency. `hidden`, when
// given, holds a flag per fitted sample (the samples at 0, stride, 2·stride, ...): those set are left
// out, the time kept, so a fit can span the holes of a recording. A window that leaves the frequency
// undetermined (no sine in what the mask leaves) is fitted at the guess.
SineFit fit_sine(std::span<const float> samples, std::size_t stride, double rate, double frequency_guess,
                 std::span<const std::uint8_t> hidden = {});

// THD+N in dB over consecutive windows of `window` samples, each fitted on its own and the
// residual and sine powers summed over all of them. Short windows let the fit follow the slow
// phase wander of a rate-controlled stream, which a notch-filter analyser would not count either.
double windowed_thd_n_db(std::span<const float> samples, std::size_t stride, double rate, double frequency,
                         std::size_t window);

// Hard silence: a sample under 1e-6 in magnitude, as a hole that nothing filled plays. A frame is
// hard-silent when both of its samples are.
inline constexpr float silence_threshold = 1e-6f;
inline bool silent(float sample) { return sample < silence_threshold && sample > -silence_threshold; }
// Frames of interleaved stereo in runs of 8 or more hard-silent frames (shorter runs are a waveform's
// own zero crossings), counting only frames where `clean`, when given, sounds on either channel.
std::size_t hard_silence(std::span<const float> sound, std::span<const float> clean = {});
// The largest sample-to-sample jump on either channel of interleaved stereo: a step at a hole's edge.
double largest_step(std::span<const float> sound);

// A clean sound against a sound's difference from it, summed over frames: how well a stretch was
// filled, in dB (silence in place of the sound scores 0 dB, the true sound scores very high).
struct Snr {
    double clean = 0.0, difference = 0.0;  // energies
    // One frame of interleaved stereo.
    void add(std::span<const float> clean_sound, std::span<const float> sound, std::size_t frame);
    double db() const;
};

// A rendering with holes in its stream against the clean rendering of the same stream, frame for
// frame (interleaved stereo, aligned: the engine fills every hole with as many frames as it missed).
struct HoleMeasure {
    std::size_t differing = 0;  // frames that differ at all
    // The clean sound against the difference, over the frames that differ: how well the holes
    // were filled (silence in place of the sound scores 0 dB). Infinite when nothing differs.
    double snr_db = 0.0;
    // The largest sample-to-sample jump of each rendering: a step at a hole's edge shows as a
    // larger jump in the lossy one.
    double largest_step = 0.0, clean_largest_step = 0.0;
    // hard_silence where the clean rendering sounds, as a share of all frames.
    double silent_share = 0.0;
};
HoleMeasure measure_holes(std::span<const float> clean, std::span<const float> lossy);

}  // namespace quillotone::sim
