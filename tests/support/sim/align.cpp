#include "sim/align.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace quillotone::sim {

double read_between(std::span<const float> sound, unsigned channel, double at) {
    constexpr int half = 16;
    const long base = long(std::floor(at));
    const double frac = at - double(base);
    const long frames = long(sound.size() / 2);
    double sum = 0;
    for (int k = -half + 1; k <= half; ++k) {
        const long i = base + k;
        if (i < 0 || i >= frames) continue;
        const double x = double(k) - frac;
        const double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * x / half) + 0.08 * std::cos(2 * std::numbers::pi * x / half);
        sum += sound[2 * std::size_t(i) + channel] * sinc * w;
    }
    return sum;
}

std::vector<double> align(std::span<const float> source, std::span<const float> received, long first_guess,
                          std::size_t from, std::size_t to) {
    constexpr long window = 2400, hop = 1200;
    const long n_src = long(source.size() / 2);
    std::vector<float> src(static_cast<std::size_t>(n_src)), rec(received.size() / 2);
    for (long i = 0; i < n_src; ++i) src[std::size_t(i)] = source[2 * std::size_t(i)] + source[2 * std::size_t(i) + 1];
    for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = received[2 * i] + received[2 * i + 1];
    std::vector<std::pair<double, double>> points;  // (received centre, offset)
    double offset = double(first_guess);
    // The lag within [lo, hi] whose source window matches the received one around `c` best, and how
    // well (the normalised correlation).
    auto best_in = [&](long c, long lo, long hi, double& quality) {
        double best = -1e300;
        long at = lo;
        std::vector<double> score(std::size_t(hi - lo + 1), 0.0);
        double er = 0;
        for (long k = 0; k < window; ++k) er += double(rec[std::size_t(c - window / 2 + k)]) * rec[std::size_t(c - window / 2 + k)];
        for (long lag = lo; lag <= hi; ++lag) {
            const long s0 = c - window / 2 - lag;
            if (s0 < 0 || s0 + window > n_src) continue;
            float dot = 0, es = 0;
            const float* a = &rec[std::size_t(c - window / 2)];
            const float* b = &src[std::size_t(s0)];
            for (long k = 0; k < window; ++k) {
                dot += a[k] * b[k];
                es += b[k] * b[k];
            }
            const double v = es > 0 && er > 0 ? double(dot) / std::sqrt(double(es) * er) : 0;
            score[std::size_t(lag - lo)] = v;
            if (v > best) {
                best = v;
                at = lag;
            }
        }
        quality = best;
        double frac = 0;
        if (at > lo && at < hi) {
            const double ym = score[std::size_t(at - 1 - lo)], y0 = score[std::size_t(at - lo)], yp = score[std::size_t(at + 1 - lo)];
            const double d = ym - 2 * y0 + yp;
            if (d < 0) frac = 0.5 * (ym - yp) / d;
        }
        return double(at) + frac;
    };
    for (long c = long(from) + window / 2; c + window / 2 < long(std::min(to, rec.size())); c += hop) {
        double q = 0;
        const long guess = long(std::lround(offset));
        double lag = best_in(c, guess - 400, guess + 400, q);
        if (q < 0.8) {
            double q2 = 0;
            const double wide = best_in(c, guess - 4800, guess + 4800, q2);
            if (q2 > q) {
                lag = wide;
                q = q2;
            }
        }
        if (q < 0.5) continue;  // a stretch that does not match anything: the neighbours' offset
        offset = lag;
        points.emplace_back(double(c), lag);
    }
    std::vector<double> out(rec.size(), points.empty() ? double(first_guess) : points.front().second);
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const auto [c0, o0] = points[i];
        const auto [c1, o1] = points[i + 1];
        for (long f = long(c0); f < long(c1); ++f) out[std::size_t(f)] = o0 + (o1 - o0) * (double(f) - c0) / (c1 - c0);
    }
    if (!points.empty())
        for (std::size_t f = std::size_t(points.back().first); f < out.size(); ++f) out[f] = points.back().second;
    return out;
}

}  // namespace quillotone::sim
