#include "engine/conceal.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillotone::engine {

namespace {

// The coarse pass looks at every 4th lag and frame; the best few are then searched closely.
constexpr std::size_t coarse_step = 4;
constexpr std::size_t candidates = 8;

}  // namespace

Concealer::Concealer()
    : left_(history_frames),
      right_(history_frames),
      line_(window_frames + longest_lag),
      energy_(window_frames + longest_lag + 1),
      coarse_((window_frames + longest_lag) / 4 + 1) {
    const double pi = std::numbers::pi;
    for (std::size_t j = 0; j < fade_frames; ++j)
        fade_[j] = static_cast<float>(0.5 * (1.0 + std::cos(pi * (static_cast<double>(j) + 0.5) / fade_frames)));
    for (std::size_t k = 0; k < blend_frames; ++k)
        ramp_[k] = static_cast<float>(0.5 * (1.0 - std::cos(pi * (static_cast<double>(k) + 0.5) / blend_frames)));
}

void Concealer::clear() {
    known_ = 0;
    lag_ = 0;
    filled_ = 0;
    blend_at_ = blend_frames;
}

float Concealer::level(std::size_t i) const {
    if (i < hold_frames) return 1.0f;
    if (i < hold_frames + fade_frames) return fade_[i - hold_frames];
    return 0.0f;
}

namespace {

// Σ a[i]·b[i] over n values, in eight independent sums that the compiler keeps in one vector.
float dot(const float* a, const float* b, std::size_t n) {
    float sums[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) sums[k] += a[i + k] * b[i + k];
    float total = 0.0f;
    for (; i < n; ++i) total += a[i] * b[i];
    for (float s : sums) total += s;
    return total;
}

}  // namespace

Concealer::Match Concealer::find_period() {
    if (known_ < window_frames + shortest_lag) return {};
    const std::size_t longest = std::min(longest_lag, known_ - window_frames);
    // The last window and everything `longest` before it, mono, in one line; its running energy;
    // and every 4th frame of it, aligned so that the window starts on one.
    const std::size_t count = window_frames + longest;
    float* line = line_.data();
    double* energy = energy_.data();
    energy[0] = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
        line[j] = mono(end_ - count + j);
        energy[j + 1] = energy[j] + static_cast<double>(line[j]) * line[j];
    }
    const std::size_t x = longest;  // where the window starts
    const std::size_t phase = x % coarse_step;
    float* coarse = coarse_.data();
    const std::size_t coarse_count = (count - phase) / coarse_step;
    for (std::size_t j = 0; j < coarse_count; ++j) coarse[j] = line[phase + coarse_step * j];

    const double xx = energy[count] - energy[x];
    const auto normalised = [&](double xy, std::size_t lag) {
        const double yy = energy[x - lag + window_frames] - energy[x - lag];
        return xy / std::sqrt(xx * yy + 1e-20);
    };
    const auto score = [&](std::size_t lag) { return normalised(dot(line + x, line + x - lag, window_frames), lag); };

    // The best few of the coarse pass, best first.
    std::array<std::size_t, candidates> lags{};
    std::array<double, candidates> scores;
    scores.fill(-2.0);
    const std::size_t coarse_x = (x - phase) / coarse_step;
    for (std::size_t m = (shortest_lag + coarse_step - 1) / coarse_step; m * coarse_step <= longest; ++m) {
        const double s = normalised(coarse_step * dot(coarse + coarse_x, coarse + coarse_x - m, window_frames / coarse_step),
                                    m * coarse_step);
        if (s <= scores.back()) continue;
        std::size_t at = candidates - 1;
        for (; at > 0 && scores[at - 1] < s; --at) {
            scores[at] = scores[at - 1];
            lags[at] = lags[at - 1];
        }
        scores[at] = s;
        lags[at] = m * coarse_step;
    }

    std::size_t best = lags[0];
    double best_score = -2.0;
    for (std::size_t c = 0; c < candidates && lags[c] != 0; ++c) {
        const std::size_t from = std::max(shortest_lag, lags[c] - (coarse_step - 1));
        const std::size_t to = std::min(longest, lags[c] + (coarse_step - 1));
        for (std::size_t lag = from; lag <= to; ++lag) {
            const double s = score(lag);
            if (s > best_score) {
                best_score = s;
                best = lag;
            }
        }
    }
    // The peak between whole lags, from a parabola through the best and its neighbours: a period
    // of 48.14 frames repeated from a whole lag would step at the edge by a part of a frame.
    double fraction = 0.0;
    if (best > shortest_lag && best < longest) {
        const double before = score(best - 1), after = score(best + 1);
        const double curve = before - 2.0 * best_score + after;
        if (curve < 0.0) fraction = std::clamp(0.5 * (before - after) / curve, -0.5, 0.5);
    }
    // Least squares: the gain g that minimises |x - g·y|² is xy / yy.
    const double xy = dot(line + x, line + x - best, window_frames);
    const double yy = energy[x - best + window_frames] - energy[x - best];
    return {best, static_cast<float>(-fraction), static_cast<float>(std::clamp(xy / std::max(yy, 1e-20), 0.0, 1.0))};
}

void Concealer::continued(std::size_t i, float& left, float& right) const {
    if (!lag_) {
        const float g = i < blend_frames ? ramp_[blend_frames - 1 - i] : 0.0f;
        left = g * last_left_;
        right = g * last_right_;
        return;
    }
    const float g = gain_ * level(i);
    if (g == 0.0f) {
        left = right = 0.0f;
        return;
    }
    // Between two remembered frames by the lag's fraction: at most the next one is the
    // continuation's own first frame, already remembered. Read only while the level is above
    // zero: further on, the frames the fill remembered may already have overwritten the period.
    const std::uint64_t at = fill_end_ - lag_ + i % lag_;
    const std::size_t a = static_cast<std::size_t>(at + (shift_ < 0.0f ? -1 : 0)) & (history_frames - 1);
    const std::size_t b = (a + 1) & (history_frames - 1);
    const float w = shift_ < 0.0f ? 1.0f + shift_ : shift_;  // weight of frame b
    left = g * ((1.0f - w) * left_[a] + w * left_[b]);
    right = g * ((1.0f - w) * right_[a] + w * right_[b]);
}

void Concealer::prepare_blend(std::size_t filled) {
    for (std::size_t k = 0; k < blend_frames; ++k) continued(filled + k, tail_left_[k], tail_right_[k]);
    blend_at_ = 0;
}

std::size_t Concealer::fill(FrameQueue& queue, std::size_t missing) {
    const Match match = find_period();
    lag_ = match.lag;
    shift_ = match.shift;
    gain_ = match.gain;
    fill_end_ = end_;
    filled_ = missing;
    // Without a period, the last frame held and faded out over blend_frames.
    const std::size_t last = (end_ - 1) & (history_frames - 1);
    last_left_ = known_ ? left_[last] : 0.0f;
    last_right_ = known_ ? right_[last] : 0.0f;
    queue.append(missing, [&](std::size_t i, float& left, float& right) {
        continued(i, left, right);
        remember(left, right);
    });
    prepare_blend(missing);
    return lag_ ? std::min(missing, hold_frames + fade_frames) : 0;
}

std::size_t Concealer::retract(FrameQueue& queue, std::size_t count) {
    count = std::min({count, filled_, queue.size()});
    queue.pop_back(count);
    end_ -= count;
    known_ = known_ > count ? known_ - count : 0;
    filled_ -= count;
    prepare_blend(filled_);
    return count;
}

}  // namespace quillotone::engine
