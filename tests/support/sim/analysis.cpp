/*
 * Measures rendered sound in two independent ways. The sine measurements fit a sine by least
 * squares, solving a small linear system on each pass, and treat what the fit leaves over as
 * distortion and noise; the windowed form repeats that fit on consecutive stretches and adds up
 * the powers. The hole measurement fits nothing and compares two stereo renderings frame by frame
 * in one pass.
 */
#include "sim/analysis.hpp"

#include <array>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

namespace quillotone::sim {

namespace {

// Solves the n×n system a·x = b in place by Gaussian elimination with partial pivoting.
template <std::size_t N>
std::array<double, N> solve(std::array<std::array<double, N>, N> a, std::array<double, N> b) {
    for (std::size_t col = 0; col < N; ++col) {
        // Taking the largest remaining entry as pivot avoids dividing by a zero or tiny diagonal.
        // The system must still have a unique solution.
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < N; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        std::swap(a[col], a[pivot]);
        std::swap(b[col], b[pivot]);
        for (std::size_t r = col + 1; r < N; ++r) {
            const double f = a[r][col] / a[col][col];
            // Entries left of col are already zero, so the row update can start here.
            for (std::size_t c = col; c < N; ++c) a[r][c] -= f * a[col][c];
            b[r] -= f * b[col];
        }
    }
    std::array<double, N> x{};
    // Solves from the last unknown upwards, each using those already found. The test before the
    // decrement lets the unsigned index reach 0 without wrapping.
    for (std::size_t i = N; i-- > 0;) {
        double s = b[i];
        for (std::size_t c = i + 1; c < N; ++c) s -= a[i][c] * x[c];
        x[i] = s / a[i][i];
    }
    return x;
}

}  // namespace

double SineFit::thd_n_db() const { return 20.0 * std::log10(residual_rms / (amplitude / std::sqrt(2.0))); }

// The samples must not be empty and the stride must be at least 1. The rate is that of one
// channel, not of the interleaved stream.
SineFit fit_sine(std::span<const float> samples, std::size_t stride, double rate, double frequency_guess) {
    std::vector<double> x;
    for (std::size_t i = 0; i < samples.size(); i += stride) x.push_back(samples[i]);
    const std::size_t n = x.size();
    // Time counted from the middle of the window keeps the frequency column well conditioned.
    const double middle = static_cast<double>(n - 1) / 2.0;
    // Radians per sample kept: 1000 Hz at a rate of 48000 gives about 0.131.
    double w = 2.0 * std::numbers::pi * frequency_guess / rate;
    double a = 0.0, b = 0.0, c = 0.0;

    for (int iteration = 0; iteration < 12; ++iteration) {
        std::array<std::array<double, 4>, 4> m{};
        std::array<double, 4> v{};
        const bool refine = iteration > 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) - middle;
            const double cs = std::cos(w * t), sn = std::sin(w * t);
            // The columns are the model's derivatives by a, b, c and w. The last needs a and b
            // from an earlier pass, so it is zero in the first.
            const std::array<double, 4> col{cs, sn, 1.0, refine ? t * (-a * sn + b * cs) : 0.0};
            for (std::size_t r = 0; r < 4; ++r) {
                // Accumulates the normal equations. The right side uses the samples themselves, so
                // the solution holds new values for a, b and c but only a correction for w.
                for (std::size_t k = 0; k < 4; ++k) m[r][k] += col[r] * col[k];
                v[r] += col[r] * x[i];
            }
        }
        // Without this the empty fourth row would make the system unsolvable; with it the
        // correction to w comes out as 0.
        if (!refine) m[3][3] = 1.0;  // the first pass fits at the guessed frequency only
        const auto p = solve<4>(m, v);
        a = p[0];
        b = p[1];
        c = p[2];
        w += p[3];
        // Stops when the frequency no longer moves, after at most eleven refining passes.
        if (refine && std::fabs(p[3]) < 1e-15) break;
    }

    double residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) - middle;
        const double e = x[i] - (a * std::cos(w * t) + b * std::sin(w * t) + c);
        residual += e * e;
    }
    SineFit fit;
    fit.frequency = w * rate / (2.0 * std::numbers::pi);
    fit.amplitude = std::hypot(a, b);
    // a·cos(wt) + b·sin(wt) = amplitude·sin(wt + phase) with phase = atan2(a, b), taken at sample 0.
    fit.phase = std::atan2(a, b) - w * middle;
    fit.offset = c;
    fit.residual_rms = std::sqrt(residual / static_cast<double>(n));
    return fit;
}

double windowed_thd_n_db(std::span<const float> samples, std::size_t stride, double rate, double frequency,
                         std::size_t window) {
    double residual = 0.0;
    double signal = 0.0;
    // A remainder shorter than a window is left out: 2000 floats with stride 2 and window 480 give
    // two windows and 40 unused frames. At least one whole window is needed for a meaningful
    // ratio.
    for (std::size_t start = 0; (start + window) * stride <= samples.size(); start += window) {
        const SineFit fit = fit_sine(samples.subspan(start * stride, window * stride), stride, rate, frequency);
        residual += fit.residual_rms * fit.residual_rms;
        signal += fit.amplitude * fit.amplitude / 2.0;
    }
    // Both sums are powers, hence 10 and not 20 times the logarithm.
    return 10.0 * std::log10(residual / signal);
}

HoleMeasure measure_holes(std::span<const float> clean, std::span<const float> lossy) {
    HoleMeasure m;
    // Two floats make a frame, and the tail of the longer rendering is ignored.
    const std::size_t frames = std::min(clean.size(), lossy.size()) / 2;
    double signal = 0.0, error = 0.0;
    std::size_t silent_run = 0, silent = 0;
    const auto quiet = [](float v) { return std::fabs(v) < 1e-6f; };
    for (std::size_t n = 0; n < frames; ++n) {
        bool differs = false;
        for (std::size_t c = 0; c < 2; ++c) {
            const double a = clean[2 * n + c], b = lossy[2 * n + c];
            if (a != b) differs = true;
            // Steps are taken within a channel and over all frames, whether they differ or not;
            // the first frame has no predecessor.
            if (n > 0) {
                m.largest_step = std::max(m.largest_step, std::fabs(b - lossy[2 * (n - 1) + c]));
                m.clean_largest_step = std::max(m.clean_largest_step, std::fabs(a - clean[2 * (n - 1) + c]));
            }
        }
        if (differs) {
            ++m.differing;
            for (std::size_t c = 0; c < 2; ++c) {
                const double a = clean[2 * n + c], b = lossy[2 * n + c];
                signal += a * a;
                error += (a - b) * (a - b);
            }
        }
        // Both lossy channels must be quiet while at least one clean channel sounds, so silence
        // that belongs to the music does not count.
        const bool hard = quiet(lossy[2 * n]) && quiet(lossy[2 * n + 1]) && !(quiet(clean[2 * n]) && quiet(clean[2 * n + 1]));
        silent_run = hard ? silent_run + 1 : 0;
        // The eighth frame brings in the seven before it, and later ones add one each: a run of 10
        // counts 8 + 1 + 1 = 10, a run of 7 counts nothing.
        if (silent_run == 8) silent += 8;
        else if (silent_run > 8) ++silent;
    }
    m.snr_db = m.differing == 0 ? std::numeric_limits<double>::infinity()
                                : 10.0 * std::log10(signal / std::max(error, 1e-30));
    m.silent_share = frames ? static_cast<double>(silent) / static_cast<double>(frames) : 0.0;
    return m;
}

}  // namespace quillotone::sim
