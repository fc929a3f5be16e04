#include "sim/loss.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "sim/align.hpp"
#include "sim/analysis.hpp"
#include "sim/signal.hpp"

namespace quillotone::sim {

namespace {

using Mask = std::vector<std::uint8_t>;  // a flag per received frame: left out of the tone's fit

// The tone fitted to one channel of the received frames [lo, hi), the masked frames left out, written
// over [write_from, write_to) of `out`; false when fewer than 240 frames are left to fit.
bool fit_tone(std::span<const float> r, unsigned channel, long lo, long hi, const Mask& masked, double frequency,
              unsigned rate, long write_from, long write_to, std::vector<float>& out) {
    const auto window = r.subspan(2 * std::size_t(lo) + channel, 2 * std::size_t(hi - lo) - channel);
    const SineFit fit =
        fit_sine(window, 2, rate, frequency, std::span<const std::uint8_t>(masked).subspan(std::size_t(lo), std::size_t(hi - lo)));
    if (fit.samples < 240) return false;
    const double w = 2 * std::numbers::pi * fit.frequency / rate;
    for (long f = write_from; f < write_to; ++f)
        out[2 * std::size_t(f) + channel] = float(fit.offset + fit.amplitude * std::sin(w * double(f - lo) + fit.phase));
    return true;
}

// The tone's clean sound at every received frame of [from, to): fitted on 3 × 960 frames around each
// 960, the masked frames left out (on 9 × 960 where that leaves too few).
std::vector<float> fitted_tone(std::span<const float> r, std::size_t from, std::size_t to, const Mask& masked,
                               double frequency, unsigned rate) {
    std::vector<float> ref(r.size(), 0.0f);
    constexpr long chunk = 960;
    const long n = long(r.size() / 2);
    for (long c = long(from); c < long(to); c += chunk) {
        const long lo = std::max(0L, c - chunk), hi = std::min(n, c + 2 * chunk), end = std::min(c + chunk, long(to));
        for (unsigned ch = 0; ch < 2; ++ch)
            if (!fit_tone(r, ch, lo, hi, masked, frequency, rate, c, end, ref))
                fit_tone(r, ch, std::max(0L, c - 4 * chunk), std::min(n, c + 5 * chunk), masked, frequency, rate, c, end, ref);
    }
    return ref;
}

// Where the holes are not known yet: the fit left out of the hard silences first, then also of what
// that fit leaves standing out (20 times the median residual), widened by 64 frames so that a fit
// does not lean on a hole's edges.
std::vector<float> clean_tone(std::span<const float> r, std::size_t from, std::size_t to, double frequency,
                              unsigned rate) {
    Mask masked(r.size() / 2, 0);
    for (std::size_t f = from; f < to; ++f) masked[f] = silent(r[2 * f]);
    const std::vector<float> first = fitted_tone(r, from, to, masked, frequency, rate);
    std::vector<double> res(to - from);
    for (std::size_t f = from; f < to; ++f) res[f - from] = std::fabs(r[2 * f] - first[2 * f]);
    auto sorted = res;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (std::size_t f = from; f < to; ++f)
        if (res[f - from] > 20 * median + 1e-7) masked[f] = 1;
    auto wide = masked;
    for (std::size_t f = from; f < to; ++f)
        if (masked[f])
            for (std::size_t g = f > 64 ? f - 64 : 0; g < std::min(to, f + 64); ++g) wide[g] = 1;
    return fitted_tone(r, from, to, wide, frequency, rate);
}

// The source at every received frame of [from, to), aligned piecewise and read between its samples.
std::vector<float> clean_music(std::span<const float> source, std::span<const float> r, long first_guess,
                               std::size_t from, std::size_t to) {
    std::vector<float> ref(r.size(), 0.0f);
    const std::vector<double> offset = align(source, r, first_guess, from, to);
    for (std::size_t f = from; f < to; ++f)
        for (unsigned ch = 0; ch < 2; ++ch) ref[2 * f + ch] = float(read_between(source, ch, double(f) - offset[f]));
    return ref;
}

// How far the received sound's difference from the clean one stands above the typical at each frame
// of [from, to): 64-frame energies of the difference against those of the clean sound, in dB above
// their median, clipped to 0..20 so that a silence the jitter left does not outweigh the many small
// marks of good fills.
class Excess {
public:
    Excess(std::span<const float> r, std::span<const float> ref, std::size_t from, std::size_t to)
        : from_(from), frames_(to - from), sums_(frames_ + 1, 0.0) {
        std::vector<double> ratio(frames_, 0.0), d(frames_), c(frames_);
        for (std::size_t f = from; f < to; ++f) {
            Snr one;
            one.add(ref, r, f);
            d[f - from] = one.difference;
            c[f - from] = one.clean;
        }
        double de = 0, ce = 0;
        for (std::size_t i = 0; i < frames_; ++i) {
            de += d[i];
            ce += c[i];
            if (i >= 64) {
                de -= d[i - 64];
                ce -= c[i - 64];
            }
            ratio[i >= 32 ? i - 32 : 0] = de / std::max(ce, 1e-12);
        }
        auto sorted = ratio;
        std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
        const double typical = std::max(sorted[sorted.size() / 2], 1e-12);
        for (std::size_t i = 0; i < frames_; ++i)
            sums_[i + 1] = sums_[i] + std::clamp(10 * std::log10(std::max(ratio[i], 1e-30) / typical), 0.0, 20.0);
    }
    // Summed over received frames [a, b), rounded to frames.
    double over(double a, double b) const {
        const long lo = std::clamp(long(std::lround(a)) - long(from_), 0L, long(frames_));
        const long hi = std::clamp(long(std::lround(b)) - long(from_), 0L, long(frames_));
        return hi > lo ? sums_[std::size_t(hi)] - sums_[std::size_t(lo)] : 0.0;
    }

private:
    std::size_t from_, frames_;
    std::vector<double> sums_;  // prefix sums
};

// Where each lost block (sorted by `at`) played, in received frames: the pattern of the blocks slid
// along the received sound to where it meets the most excess, first as a whole (from before the
// part to its end), then following the drift of the rate control block by block.
std::vector<double> place(std::span<const LostBlock> gaps, const Excess& excess, std::size_t from, std::size_t to,
                          unsigned rate) {
    auto score = [&](double shift, std::size_t lo, std::size_t hi) {
        double s = 0;
        for (std::size_t i = lo; i < hi; ++i) s += excess.over(gaps[i].at + shift, gaps[i].at + shift + gaps[i].frames);
        return s;
    };
    double best_shift = 0, best = -1;
    for (double shift = double(from) - gaps.back().at; shift <= double(to) - gaps.front().at; shift += 16) {
        const double s = score(shift, 0, gaps.size());
        if (s > best) {
            best = s;
            best_shift = shift;
        }
    }
    for (double shift = best_shift - 16; shift <= best_shift + 16; shift += 1) {
        const double s = score(shift, 0, gaps.size());
        if (s > best) {
            best = s;
            best_shift = shift;
        }
    }
    std::vector<double> place(gaps.size());
    double shift = best_shift;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        // Blocks within a second of this one, the shift within ±240 frames of the last: the middle of
        // the best run of shifts.
        std::size_t lo = i, hi = i + 1;
        while (lo > 0 && gaps[i].at - gaps[lo - 1].at < rate) --lo;
        while (hi < gaps.size() && gaps[hi].at - gaps[i].at < rate) ++hi;
        double top = -1, first = shift, last = shift;
        for (double s = shift - 240; s <= shift + 240; s += 4) {
            const double v = score(s, lo, hi);
            if (v > top) {
                top = v;
                first = last = s;
            } else if (v == top && s == last + 4) {
                last = s;
            }
        }
        if (top > 0) shift = 0.5 * (first + last);
        place[i] = gaps[i].at + shift;
    }
    return place;
}

// SNR over the 64-frame blocks of [from, to) that no stretch touches.
std::vector<double> clear_blocks(std::span<const float> r, std::span<const float> ref, std::size_t from,
                                 std::size_t to, const Mask& in_stretch) {
    std::vector<double> blocks;
    for (std::size_t f = from; f + 64 <= to; f += 64) {
        if (std::any_of(in_stretch.begin() + long(f), in_stretch.begin() + long(f + 64), [](std::uint8_t v) { return v; }))
            continue;
        Snr block;
        for (std::size_t g = f; g < f + 64; ++g) block.add(ref, r, g);
        blocks.push_back(block.db());
    }
    return blocks;
}

}  // namespace

LossFigures measure_loss(const LossRecording& rec) {
    LossFigures fig;
    const auto r = rec.received, x = rec.source;
    const unsigned rate = rec.rate;
    const std::size_t onset_x = onset(x, 2, 0.02f), onset_r = onset(r, 2, 0.02f), onset_s = onset(rec.sent, 2, 0.02f);
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    if (onset_r == none || onset_s == none) {
        fig.problem = "no sound";
        return fig;
    }
    fig.latency_ms = 1000 * ((rec.received_start + double(onset_r) / rate) - (rec.sent_start + double(onset_s) / rate));
    const std::size_t length = x.size() / 2 - onset_x;
    const std::size_t from = onset_r + rate / 2, to = std::min(r.size() / 2, onset_r + length - rate / 2);
    if (to <= from + rate) {
        fig.problem = "too short";
        return fig;
    }
    fig.from = from;
    fig.to = to;
    const std::size_t frames = to - from;
    const auto part = r.subspan(2 * from, 2 * frames);
    fig.silent_share = double(hard_silence(part)) / double(frames);
    fig.step = largest_step(part);
    fig.source_step = largest_step(x);

    // The clean sound at each received frame: a first one, to see where the holes are.
    std::vector<float> ref = rec.tone > 0 ? clean_tone(r, from, to, rec.tone, rate)
                                          : clean_music(x, r, long(onset_r) - long(onset_x), from, to);
    if (rec.lost.empty()) {
        // Nothing lost: the worst 64 frames against the clean sound, and where they are.
        fig.snr_db = std::numeric_limits<double>::infinity();
        fig.worst_db = 1e9;
        for (std::size_t f = from; f + 64 <= to; f += 64) {
            Snr block;
            for (std::size_t g = f; g < f + 64; ++g) block.add(ref, r, g);
            if (block.db() < fig.worst_db) {
                fig.worst_db = block.db();
                fig.worst_at = double(f - from) / rate;
            }
        }
        fig.clean = std::move(ref);
        fig.ok = true;
        return fig;
    }

    std::vector<LostBlock> gaps(rec.lost.begin(), rec.lost.end());
    std::sort(gaps.begin(), gaps.end(), [](const LostBlock& a, const LostBlock& b) { return a.at < b.at; });
    const Excess excess(r, ref, from, to);
    const std::vector<double> at = place(gaps, excess, from, to, rate);

    // The stretches: the frames of the lost blocks, joined where they meet.
    double placed = 0, placed_excess = 0;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        const long a = long(std::lround(at[i])), b = long(std::lround(at[i] + gaps[i].frames));
        if (a < long(from) || b > long(to)) continue;
        ++fig.holes;
        placed += gaps[i].frames;
        placed_excess += excess.over(at[i], at[i] + gaps[i].frames);
        if (!fig.stretches.empty() && a <= fig.stretches.back().second)
            fig.stretches.back().second = std::max(fig.stretches.back().second, b);
        else
            fig.stretches.emplace_back(a, b);
    }
    fig.found = placed > 0 ? placed_excess / placed : 0;
    if (rec.tone > 0) {
        // Fitted again, on the sound around the stretches only.
        Mask masked(r.size() / 2, 0);
        for (auto [a, b] : fig.stretches)
            for (long f = a; f < b; ++f) masked[std::size_t(f)] = 1;
        for (std::size_t f = from; f < to; ++f)
            if (silent(r[2 * f])) masked[f] = 1;
        ref = fitted_tone(r, from, to, masked, rec.tone, rate);
    }

    Mask in_stretch(r.size() / 2, 0);
    Snr pooled;
    std::vector<double> each;
    for (auto [a, b] : fig.stretches) {
        Snr stretch;
        for (long f = a; f < b; ++f) {
            in_stretch[std::size_t(f)] = 1;
            stretch.add(ref, r, std::size_t(f));
        }
        pooled.clean += stretch.clean;
        pooled.difference += stretch.difference;
        each.push_back(stretch.db());
    }
    fig.stretch_db = each;
    fig.snr_db = pooled.db();
    if (!each.empty()) {
        std::nth_element(each.begin(), each.begin() + long(each.size() / 2), each.end());
        fig.median_db = each[each.size() / 2];
    }
    // How near the clean sound is to what played where nothing was lost.
    std::vector<double> blocks = clear_blocks(r, ref, from, to, in_stretch);
    if (!blocks.empty()) {
        fig.worst_db = *std::min_element(blocks.begin(), blocks.end());
        std::nth_element(blocks.begin(), blocks.begin() + long(blocks.size() / 2), blocks.end());
        fig.floor_db = blocks[blocks.size() / 2];
    }
    fig.clean = std::move(ref);
    fig.ok = true;
    return fig;
}

}  // namespace quillotone::sim
