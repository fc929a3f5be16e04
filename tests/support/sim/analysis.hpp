// Measurements on rendered sound for tests and benchmarks: a four-parameter sine fit (frequency,
// amplitude, phase, offset) and THD+N from its residual. Pure functions, single-threaded test code.
#pragma once

#include <cstddef>
#include <span>

namespace quillotone::sim {

struct SineFit {
    double frequency = 0.0;  // Hz
    double amplitude = 0.0;  // peak
    double phase = 0.0;      // radians at the first sample
    double offset = 0.0;
    double residual_rms = 0.0;  // what the sine does not explain: distortion plus noise

    // THD+N in dB: residual against the fitted sine's RMS.
    double thd_n_db() const;
};

// Fits offset + A·cos(ωn) + B·sin(ωn) to every `stride`-th sample (stride 2 reads one channel of
// interleaved stereo), refining ω from the guess by Gauss-Newton steps (the IEEE 1057 four-parameter
// fit). The guess must lie within about one cycle per window of the true frequency.
SineFit fit_sine(std::span<const float> samples, std::size_t stride, double rate, double frequency_guess);

// THD+N in dB over consecutive windows of `window` samples, each fitted on its own and the
// residual and sine powers summed over all of them. Short windows let the fit follow the slow
// phase wander of a rate-controlled stream, which a notch-filter analyser would not count either.
double windowed_thd_n_db(std::span<const float> samples, std::size_t stride, double rate, double frequency,
                         std::size_t window);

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
    // Frames in runs of 8 or more hard-silent frames (every sample under 1e-6) where the clean
    // rendering sounds, as a share of all frames.
    double silent_share = 0.0;
};
HoleMeasure measure_holes(std::span<const float> clean, std::span<const float> lossy);

}  // namespace quillotone::sim
