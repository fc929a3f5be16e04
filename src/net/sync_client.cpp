#include "net/sync_client.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillotone::net {
namespace {

std::int64_t ns(Instant t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }
Instant instant(std::int64_t ns) { return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(ns))); }

constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t second = 1'000'000'000;

}  // namespace

void SyncClient::reset() { *this = SyncClient{}; }

bool SyncClient::request_due(Instant now) const {
    if (!asked_) return true;
    const bool fast = !clock_.locked() || now - started_ < fast_for;
    return now - last_request_ >= (fast ? Instant::duration(fast_every) : Instant::duration(slow_every));
}

ClockRequest SyncClient::request(Instant now, std::uint32_t need_us, bool scheduled) {
    if (!asked_) {
        started_ = now;
        transit_.fill(none);
        transit_second_.fill(none);
    }
    asked_ = true;
    last_request_ = now;
    const auto t1 = static_cast<std::uint64_t>(ns(now));
    pending_[next_pending_] = t1;
    next_pending_ = (next_pending_ + 1) % pending_.size();
    return {t1, need_us, scheduled};
}

void SyncClient::answer(const ClockAnswer& a, Instant arrival) {
    // Only an answer to one of our own requests, once: anything else would move the clock.
    auto it = std::find(pending_.begin(), pending_.end(), a.t1);
    if (a.t1 == 0 || it == pending_.end()) return;
    // The sender's two stamps in order, a turnaround under a second, and far from the ends of the
    // range, so that no difference of them overflows.
    constexpr std::uint64_t far = std::uint64_t{1} << 62;
    if (a.t3 < a.t2 || a.t3 - a.t2 > static_cast<std::uint64_t>(second) || a.t3 >= far) return;
    *it = 0;
    (void)clock_.add({static_cast<std::int64_t>(a.t1), static_cast<std::int64_t>(a.t2),
                      static_cast<std::int64_t>(a.t3), ns(arrival)});
}

void SyncClient::timeline(const TimelinePoint& point) { point_ = point; }

std::optional<DueLine> SyncClient::due_line() const {
    if (!clock_.locked() || !point_) return std::nullopt;
    const TimelinePoint& p = *point_;
    // A frame on the sender's clock, and on ours: the capture's rate, then the clocks' rates.
    const double sender_frame_ns = 1e9 / (48000.0 * (1.0 + static_cast<double>(p.rate_ppb) * 1e-9));
    const double frame_ns = sender_frame_ns / (1.0 + clock_.mapping().rate);
    const std::int64_t captured = clock_.to_receiver(static_cast<std::int64_t>(p.captured));
    return DueLine{p.position, instant(captured + static_cast<std::int64_t>(p.delay_us) * 1000), frame_ns, p.delay_us};
}

void SyncClient::arrived(std::uint32_t position, Instant arrival) {
    if (!clock_.locked() || !point_ || !asked_) return;
    const TimelinePoint& p = *point_;
    const double sender_frame_ns = 1e9 / (48000.0 * (1.0 + static_cast<double>(p.rate_ppb) * 1e-9));
    const auto offset = static_cast<std::int32_t>(position - p.position);
    const auto captured_sender = static_cast<std::int64_t>(p.captured) +
                                 static_cast<std::int64_t>(std::llround(offset * sender_frame_ns));
    const std::int64_t transit = ns(arrival) - clock_.to_receiver(captured_sender);
    const std::int64_t s = ns(arrival) / second;
    const std::size_t slot = static_cast<std::size_t>(s % static_cast<std::int64_t>(transit_.size()));
    if (transit_second_[slot] != s) {
        if (std::all_of(transit_second_.begin(), transit_second_.end(), [](std::int64_t v) { return v == none; }))
            first_second_ = s;
        transit_second_[slot] = s;
        transit_[slot] = transit;
    } else {
        transit_[slot] = std::max(transit_[slot], transit);
    }
}

std::uint32_t SyncClient::need_us(std::int64_t output_ns, std::int64_t speaker_ns, std::int64_t repair_ns,
                                  bool start_margin) const {
    if (!clock_.locked() || !point_) return 0;
    const std::int64_t newest = *std::max_element(transit_second_.begin(), transit_second_.end());
    if (newest == none) return 0;
    std::int64_t latest = none;
    for (std::size_t i = 0; i < transit_.size(); ++i)
        if (transit_second_[i] != none && newest - transit_second_[i] < static_cast<std::int64_t>(transit_.size()))
            latest = std::max(latest, transit_[i]);
    // The clock's error cancels: a block's due instant and its arrival after capture are placed by
    // the same mapping.
    const bool starting = start_margin && newest - first_second_ < static_cast<std::int64_t>(transit_.size());
    const std::int64_t need = latest + need_margin_ns + (starting ? start_margin_ns : 0) + output_ns + speaker_ns + repair_ns;
    return need <= 0 ? 1 : static_cast<std::uint32_t>(std::min<std::int64_t>(need / 1000 + 1, 1'000'000));
}

}  // namespace quillotone::net
