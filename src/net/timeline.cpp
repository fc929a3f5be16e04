#include "net/timeline.hpp"

#include <cmath>

#include "net/wire.hpp"

namespace quillotone::net {

namespace {

constexpr double nominal_slope = 1e9 / wire_rate;  // ns per frame
// The scatter of the kept (earliest) pairs about the true line, which sets how long the slope is
// held: they lie within tens of microseconds of it, whatever the audio period.
constexpr double envelope_jitter = 100'000;
constexpr double stiffness = (envelope_jitter / (Timeline::max_rate * nominal_slope)) *
                             (envelope_jitter / (Timeline::max_rate * nominal_slope));

}  // namespace

Timeline::Taken Timeline::add(std::uint32_t position, std::int64_t instant) {
    if (fits_ == 0) {
        begin({position, instant});
        return Taken::restarted;
    }
    const auto step = static_cast<std::int32_t>(position - newest_position_);
    const Point p{newest_unwrapped_ + step, instant};
    if (step < 0 || std::abs(lateness(p)) > static_cast<double>(restart_jump)) {
        begin({position, instant});
        return Taken::restarted;
    }
    newest_position_ = position;
    newest_unwrapped_ = p.position;
    newest_instant_ = p.instant;
    if (p.instant >= window_start_ + window) {
        kept_[kept_next_] = open_;
        kept_next_ = (kept_next_ + 1) % kept_windows;
        if (kept_count_ < kept_windows) ++kept_count_;
        window_start_ += (p.instant - window_start_) / window * window;
        open_ = p;
        open_counted_ = false;
        fit();
    } else if (lateness(p) < lateness(open_)) {
        open_ = p;
        if (open_counts()) fit();
    } else if (open_counts() != open_counted_) {
        fit();
    }
    return Taken::kept;
}

void Timeline::begin(const Point& p) {
    kept_count_ = kept_next_ = 0;
    open_ = origin_ = p;
    window_start_ = p.instant;
    newest_position_ = static_cast<std::uint32_t>(p.position);
    newest_unwrapped_ = p.position;
    newest_instant_ = p.instant;
    ++fits_;
    fit();
}

double Timeline::lateness(const Point& p) const {
    return static_cast<double>(p.instant - origin_.instant) - line_.at(static_cast<double>(p.position - origin_.position));
}

bool Timeline::open_counts() const {
    return kept_count_ == 0 || newest_instant_ - window_start_ >= open_settle;
}

void Timeline::fit() {
    std::array<LinePoint, kept_windows + 1> points;
    std::size_t n = 0;
    auto add_point = [&](const Point& k) {
        points[n++] = {static_cast<double>(k.position - origin_.position), static_cast<double>(k.instant - origin_.instant), 1};
    };
    for (std::size_t i = 0; i < kept_count_; ++i) add_point(kept_[i]);
    if (open_counts()) add_point(open_);
    line_ = fit_line(std::span(points).first(n), nominal_slope, stiffness);
    open_counted_ = open_counts();
}

std::int64_t Timeline::instant_of(std::uint32_t position) const {
    const std::int64_t unwrapped = newest_unwrapped_ + static_cast<std::int32_t>(position - newest_position_);
    return origin_.instant + std::llround(line_.at(static_cast<double>(unwrapped - origin_.position)));
}

double Timeline::frames_per_second() const { return 1e9 / line_.slope; }

double Timeline::rate_ppm() const { return (frames_per_second() / wire_rate - 1) * 1e6; }

}  // namespace quillotone::net
