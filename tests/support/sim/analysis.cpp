#include "sim/analysis.hpp"

#include "sim/signal.hpp"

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

double SineFit::thd_n_db() const { return db(residual_rms / (amplitude / std::sqrt(2.0))); }

SineFit fit_sine(std::span<const float> samples, std::size_t stride, double rate, double frequency_guess,
                 std::span<const std::uint8_t> hidden) {
    std::vector<double> x;
    for (std::size_t i = 0; i < samples.size(); i += stride) x.push_back(samples[i]);
    const std::size_t n = x.size();
    const auto used = [&](std::size_t i) { return hidden.empty() || !hidden[i]; };
    // Time counted from the middle of the window keeps the frequency column well conditioned.
    const double middle = static_cast<double>(n - 1) / 2.0;
    double w = 2.0 * std::numbers::pi * frequency_guess / rate;
    double a = 0.0, b = 0.0, c = 0.0;

    for (int iteration = 0; iteration < 12; ++iteration) {
        std::array<std::array<double, 4>, 4> m{};
        std::array<double, 4> v{};
        const bool refine = iteration > 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!used(i)) continue;
            const double t = static_cast<double>(i) - middle;
            const double cs = std::cos(w * t), sn = std::sin(w * t);
            const std::array<double, 4> col{cs, sn, 1.0, refine ? t * (-a * sn + b * cs) : 0.0};
            for (std::size_t r = 0; r < 4; ++r) {
                for (std::size_t k = 0; k < 4; ++k) m[r][k] += col[r] * col[k];
                v[r] += col[r] * x[i];
            }
        }
        if (!refine) m[3][3] = 1.0;  // the first pass fits at the guessed frequency only
        // No sine to refine the frequency of: the fit at the frequency reached.
        if (refine && !(m[3][3] > 1e-12)) break;
        const auto p = solve<4>(m, v);
        a = p[0];
        b = p[1];
        c = p[2];
        w += p[3];
        if (refine && std::fabs(p[3]) < 1e-15) break;
    }

    SineFit fit;
    double residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!used(i)) continue;
        const double t = static_cast<double>(i) - middle;
        const double e = x[i] - (a * std::cos(w * t) + b * std::sin(w * t) + c);
        residual += e * e;
        ++fit.samples;
    }
    fit.frequency = w * rate / (2.0 * std::numbers::pi);
    fit.amplitude = std::hypot(a, b);
    // a·cos(wt) + b·sin(wt) = amplitude·sin(wt + phase) with phase = atan2(a, b), taken at sample 0.
    fit.phase = std::atan2(a, b) - w * middle;
    fit.offset = c;
    fit.residual_rms = fit.samples ? std::sqrt(residual / static_cast<double>(fit.samples)) : 0.0;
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

std::size_t hard_silence(std::span<const float> sound, std::span<const float> clean) {
    std::size_t run = 0, frames = 0;
    for (std::size_t n = 0; 2 * n + 1 < sound.size(); ++n) {
        const bool counts = clean.empty() || !(silent(clean[2 * n]) && silent(clean[2 * n + 1]));
        run = silent(sound[2 * n]) && silent(sound[2 * n + 1]) && counts ? run + 1 : 0;
        if (run == 8) frames += 8;
        else if (run > 8) ++frames;
    }
    return frames;
}

double largest_step(std::span<const float> sound) {
    double step = 0.0;
    for (std::size_t i = 2; i < sound.size(); ++i) step = std::max(step, double(std::fabs(sound[i] - sound[i - 2])));
    return step;
}

void Snr::add(std::span<const float> clean_sound, std::span<const float> sound, std::size_t frame) {
    for (std::size_t c = 0; c < 2; ++c) {
        const double a = clean_sound[2 * frame + c], d = double(sound[2 * frame + c]) - a;
        clean += a * a;
        difference += d * d;
    }
}

double Snr::db() const { return 10.0 * std::log10(clean / std::max(difference, 1e-30)); }

HoleMeasure measure_holes(std::span<const float> clean, std::span<const float> lossy) {
    HoleMeasure m;
    const std::size_t frames = std::min(clean.size(), lossy.size()) / 2;
    clean = clean.first(2 * frames);
    lossy = lossy.first(2 * frames);
    Snr snr;
    for (std::size_t n = 0; n < frames; ++n) {
        if (clean[2 * n] == lossy[2 * n] && clean[2 * n + 1] == lossy[2 * n + 1]) continue;
        ++m.differing;
        snr.add(clean, lossy, n);
    }
    m.snr_db = m.differing == 0 ? std::numeric_limits<double>::infinity() : snr.db();
    m.largest_step = largest_step(lossy);
    m.clean_largest_step = largest_step(clean);
    m.silent_share = frames ? static_cast<double>(hard_silence(lossy, clean)) / static_cast<double>(frames) : 0.0;
    return m;
}

}  // namespace quillotone::sim
