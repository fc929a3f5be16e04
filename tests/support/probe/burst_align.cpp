#include "burst_align.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quillotone::testing {

Timeline::Timeline(std::vector<Stamp> stamps, double rate, double window_s)
    : stamps_(std::move(stamps)), rate_(rate), window_frames_(window_s * rate) {
    std::sort(stamps_.begin(), stamps_.end(), [](const Stamp& a, const Stamp& b) { return a.frame < b.frame; });
}

double Timeline::time_of(double n) const {
    if (stamps_.empty()) return std::numeric_limits<double>::quiet_NaN();
    const auto by_frame = [](const Stamp& s, double f) { return static_cast<double>(s.frame) < f; };
    auto lo = std::lower_bound(stamps_.begin(), stamps_.end(), n - window_frames_, by_frame);
    auto hi = std::lower_bound(lo, stamps_.end(), n + window_frames_, by_frame);
    if (lo == hi) {
        // No stamp near: carry the nearest one at the nominal rate.
        const Stamp& s = lo == stamps_.end() ? stamps_.back() : *lo;
        return s.t + (n - static_cast<double>(s.frame)) / rate_;
    }
    // Points relative to n and to the first residual, which keeps the hull's arithmetic exact enough.
    struct Point {
        double x, y;
    };
    const double y0 = lo->t - static_cast<double>(lo->frame) / rate_;
    std::vector<Point> hull;
    for (auto it = lo; it != hi; ++it) {
        const Point p{static_cast<double>(it->frame) - n, it->t - static_cast<double>(it->frame) / rate_ - y0};
        while (hull.size() >= 2) {
            const Point& o = hull[hull.size() - 2];
            const Point& a = hull.back();
            if ((a.x - o.x) * (p.y - o.y) - (a.y - o.y) * (p.x - o.x) > 0) break;
            hull.pop_back();
        }
        hull.push_back(p);
    }
    double y = hull.front().y;
    if (hull.back().x <= 0) {
        y = hull.back().y;
    } else if (hull.front().x < 0) {
        for (size_t i = 0; i + 1 < hull.size(); ++i) {
            if (hull[i + 1].x < 0) continue;
            const Point& a = hull[i];
            const Point& b = hull[i + 1];
            y = a.y + (b.y - a.y) * (0 - a.x) / (b.x - a.x);
            break;
        }
    }
    return y0 + y + n / rate_;
}

std::vector<float> high_pass(const std::vector<float>& x) {
    std::vector<float> d(x.size(), 0.0f);
    for (size_t i = 2; i < x.size(); ++i) d[i] = x[i] - x[i - 2];
    return d;
}

std::vector<std::uint64_t> find_onsets(const std::vector<float>& hp, float threshold, std::uint64_t holdoff) {
    std::vector<std::uint64_t> out;
    std::uint64_t quiet = holdoff;
    for (std::uint64_t n = 0; n < hp.size(); ++n) {
        if (std::fabs(hp[n]) > threshold) {
            if (quiet >= holdoff) out.push_back(n);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

std::optional<Match> match_burst(const std::vector<float>& ref_hp, const std::vector<float>& out_hp,
                                 std::uint64_t ref_onset, std::int64_t coarse_lag, std::int64_t search,
                                 std::uint64_t before, std::uint64_t length) {
    if (ref_onset < before || ref_onset - before + length > ref_hp.size()) return std::nullopt;
    const auto r0 = static_cast<std::int64_t>(ref_onset - before);
    const auto len = static_cast<std::int64_t>(length);
    const auto out_size = static_cast<std::int64_t>(out_hp.size());
    double ref_energy = 0;
    for (std::int64_t i = 0; i < len; ++i) ref_energy += static_cast<double>(ref_hp[static_cast<size_t>(r0 + i)]) * ref_hp[static_cast<size_t>(r0 + i)];
    auto corr = [&](std::int64_t k, double* energy) -> std::optional<double> {
        if (r0 + k < 0 || r0 + k + len > out_size) return std::nullopt;
        double c = 0, e = 0;
        for (std::int64_t i = 0; i < len; ++i) {
            const double o = out_hp[static_cast<size_t>(r0 + k + i)];
            c += static_cast<double>(ref_hp[static_cast<size_t>(r0 + i)]) * o;
            e += o * o;
        }
        if (energy != nullptr) *energy = e;
        return c;
    };
    std::int64_t best = 0;
    double best_c = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::int64_t k = coarse_lag - search; k <= coarse_lag + search; ++k) {
        const auto c = corr(k, nullptr);
        if (!c) continue;
        if (*c > best_c) {
            best_c = *c;
            best = k;
            any = true;
        }
    }
    // A peak on the edge of the search is no peak: the coarse lag was wrong.
    if (!any || best == coarse_lag - search || best == coarse_lag + search) return std::nullopt;
    double out_energy = 0;
    const auto c0 = corr(best, &out_energy);
    if (!c0 || ref_energy <= 0 || out_energy <= 0) return std::nullopt;
    // The correlation is band-limited like the signals, so between lags it is their windowed-sinc
    // interpolation; its maximum within a frame of the best lag, found on a 1/100 frame grid and then a
    // parabola through the grid's peak, is the lag to a few thousandths of a frame.
    constexpr std::int64_t taps = 16;
    std::vector<double> c;
    for (std::int64_t k = best - taps; k <= best + taps; ++k) {
        const auto v = corr(k, nullptr);
        c.push_back(v ? *v : 0.0);
    }
    auto at = [&](double tau) {  // tau relative to best
        double acc = 0;
        for (std::int64_t j = -taps; j <= taps; ++j) {
            const double x = tau - static_cast<double>(j);
            const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * x / static_cast<double>(taps + 1));
            const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            acc += c[static_cast<size_t>(j + taps)] * sinc * w;
        }
        return acc;
    };
    constexpr int steps = 100;
    int peak = 0;
    double peak_v = at(0);
    for (int i = -steps; i <= steps; ++i) {
        const double v = at(static_cast<double>(i) / steps);
        if (v > peak_v) {
            peak_v = v;
            peak = i;
        }
    }
    const double h = 1.0 / steps;
    const double ym = at((peak - 1) * h), y0 = peak_v, yp = at((peak + 1) * h);
    const double curve = ym - 2 * y0 + yp;
    const double delta = peak * h + (curve < 0 ? std::clamp(0.5 * (ym - yp) / curve, -0.5, 0.5) * h : 0.0);
    return Match{static_cast<double>(ref_onset) + static_cast<double>(best) + delta, *c0 / std::sqrt(ref_energy * out_energy)};
}

std::vector<long> pair_onsets(const std::vector<double>& ref_t, const std::vector<double>& out_t,
                              double max_latency_s, double track_s) {
    std::vector<long> pairs(ref_t.size(), -1);
    if (ref_t.empty() || out_t.empty()) return pairs;
    constexpr double agree_s = 0.003;
    constexpr double early_s = 0.005;  // stamp noise may put a latency near zero slightly below it
    auto nearest = [&](double t, double within) -> long {
        auto it = std::lower_bound(out_t.begin(), out_t.end(), t);
        long best = -1;
        double best_d = within;
        for (auto c : {it, it == out_t.begin() ? it : it - 1}) {
            if (c == out_t.end()) continue;
            const double d = std::fabs(*c - t);
            if (d <= best_d) {
                best_d = d;
                best = static_cast<long>(c - out_t.begin());
            }
        }
        return best;
    };
    double latency = 0;
    size_t best_votes = 0;
    for (double r : ref_t) {
        for (auto it = std::lower_bound(out_t.begin(), out_t.end(), r - early_s);
             it != out_t.end() && *it <= r + max_latency_s; ++it) {
            const double lag = *it - r;
            size_t votes = 0;
            for (double q : ref_t) votes += nearest(q + lag, agree_s) >= 0 ? 1 : 0;
            if (votes > best_votes) {
                best_votes = votes;
                latency = lag;
            }
        }
    }
    if (best_votes == 0) return pairs;
    std::vector<bool> used(out_t.size(), false);
    for (size_t i = 0; i < ref_t.size(); ++i) {
        const long j = nearest(ref_t[i] + latency, track_s);
        if (j < 0 || used[static_cast<size_t>(j)]) continue;
        used[static_cast<size_t>(j)] = true;
        pairs[i] = j;
        latency = out_t[static_cast<size_t>(j)] - ref_t[i];
    }
    return pairs;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> find_silences(const std::vector<float>& x, float floor,
                                                                   float heard, std::uint64_t min_frames) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    bool started = false;
    std::uint64_t run = 0;
    for (std::uint64_t n = 0; n < x.size(); ++n) {
        const float a = std::fabs(x[n]);
        if (!started) {
            started = a >= heard;
            continue;
        }
        if (a <= floor) {
            ++run;
            continue;
        }
        if (run >= min_frames) out.emplace_back(n - run, run);
        run = 0;
    }
    if (started && run >= min_frames) out.emplace_back(x.size() - run, run);
    return out;
}

}  // namespace quillotone::testing
