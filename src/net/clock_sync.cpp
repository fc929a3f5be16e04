#include "net/clock_sync.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "net/line_fit.hpp"

namespace quillotone::net {

namespace {

// The least error scale of a point: the jitter that even the best exchanges have, so that one a
// few microseconds shorter than the others does not outweigh them all.
constexpr double weight_floor = 20'000;
// The sender's turnaround is measured on its clock: at `max_rate` a turnaround of a second is off
// by 300 µs at most, so a round trip a little below zero is rounding, not a fault.
constexpr std::int64_t round_trip_slack = 10'000;

}  // namespace

std::int64_t ClockMapping::to_sender(std::int64_t receiver_time) const {
    return receiver_time + offset + std::llround(rate * static_cast<double>(receiver_time - anchor));
}

std::int64_t ClockMapping::to_receiver(std::int64_t sender_time) const {
    const std::int64_t ahead = sender_time - anchor - offset;  // (1 + rate)·(receiver time − anchor)
    return anchor + std::llround(static_cast<double>(ahead) / (1 + rate));
}

void ClockSync::reset() { *this = ClockSync(); }

ClockSync::Taken ClockSync::add(const Exchange& e) {
    if (e.t4 < e.t1 || e.t3 < e.t2) return Taken::malformed;
    std::int64_t round_trip = (e.t4 - e.t1) - (e.t3 - e.t2);
    if (round_trip < -round_trip_slack || round_trip > max_round_trip) return Taken::malformed;
    if (round_trip < 0) round_trip = 0;
    const Point p{e.t1 + (e.t4 - e.t1) / 2, ((e.t2 - e.t1) + (e.t3 - e.t4)) / 2, round_trip};

    Taken taken = Taken::kept;
    if (exchanges_ > 0) {
        if (p.mid < window_start_) return Taken::stale;
        // The true offset lies within the exchange's half round trip of its measured one, and within
        // the uncertainty of the prediction: if the two ranges miss each other, one of them is wrong.
        const std::int64_t miss = std::llabs(p.offset - mapping_.offset_at(p.mid));
        if (miss > p.round_trip / 2 + uncertainty(p.mid) + outlier_margin) {
            if (++outliers_ < restart_after) return Taken::outlier;
            reset();
            taken = Taken::restarted;
        }
    }
    outliers_ = 0;

    if (exchanges_ == 0) {
        origin_mid_ = p.mid;
        origin_offset_ = p.offset;
        window_start_ = first_ = newest_ = p.mid;
        open_ = p;
    } else if (p.mid >= window_start_ + window) {
        keep(open_);
        window_start_ += (p.mid - window_start_) / window * window;
        open_ = p;
    } else if (p.round_trip < open_.round_trip) {
        open_ = p;
    }
    if (p.mid > newest_) newest_ = p.mid;
    ++exchanges_;
    fit();
    if (exchanges_ >= lock_exchanges && newest_ - first_ >= lock_span) locked_ = true;
    return taken;
}

void ClockSync::keep(const Point& p) {
    kept_[kept_next_] = p;
    kept_next_ = (kept_next_ + 1) % kept_windows;
    if (kept_count_ < kept_windows) ++kept_count_;
}

void ClockSync::fit() {
    std::array<const Point*, kept_windows + 1> all;
    std::size_t n = 0;
    for (std::size_t i = 0; i < kept_count_; ++i) all[n++] = &kept_[i];
    all[n++] = &open_;
    std::int64_t shortest = open_.round_trip;
    for (std::size_t i = 0; i < n; ++i) shortest = std::min(shortest, all[i]->round_trip);

    // A point weighs by how much longer its round trip is than the shortest kept one: what all of
    // them share (a constant asymmetry) moves the offset but not the rate, and no weighting could
    // see it; what one has more is queueing that it may have met on one way only.
    std::array<LinePoint, kept_windows + 1> points;
    std::array<double, kept_windows + 1> half;  // each point's half round trip: its bound
    for (std::size_t i = 0; i < n; ++i) {
        const Point& k = *all[i];
        half[i] = static_cast<double>(k.round_trip) / 2;
        const double scale = static_cast<double>(k.round_trip - shortest) / 2 + weight_floor;
        points[i] = {static_cast<double>(k.mid - origin_mid_), static_cast<double>(k.offset - origin_offset_),
                     1 / (scale * scale)};
    }
    const auto used = std::span(points).first(n);
    const double stiffness = 1 / (max_rate * max_rate);
    const Line line = fit_line(used, 0, stiffness);

    const double x = static_cast<double>(newest_ - origin_mid_);
    // Holding the slope towards 0 costs at most this much slope if the rate is really max_rate.
    const double pull = stiffness * max_rate / line.spread;
    double offset_bound = std::abs(x - line.x_mean) * pull, rate_bound = pull, residual = 0;
    for (std::size_t i = 0; i < n; ++i) {
        offset_bound += std::abs(line.leverage(used[i], x)) * half[i];
        rate_bound += std::abs(line.slope_leverage(used[i])) * half[i];
        const double r = used[i].y - line.at(used[i].x);
        residual += used[i].weight * r * r;
    }
    offset_bound_ = offset_bound + std::sqrt(residual / line.weight_sum);
    rate_bound_ = rate_bound;
    mapping_ = {newest_, origin_offset_ + std::llround(line.at(x)), line.slope};
}

std::int64_t ClockSync::uncertainty(std::int64_t receiver_time) const {
    if (exchanges_ == 0) return std::numeric_limits<std::int64_t>::max();
    const double since = std::abs(static_cast<double>(receiver_time - newest_));
    return std::llround(std::ceil(offset_bound_ + rate_bound_ * since));
}

}  // namespace quillotone::net
