// The receiver's side of playing in sync: the clock exchange with its sender (when to ask, what the
// answers say), the sender's latest timeline point, and from both the instant each stream position
// is due at the speakers on this computer's clock, capture + D; and what this receiver needs D to
// be: how late blocks arrive after their capture, plus what its output holds and its speakers add.
// Owned by the receive loop; fixed storage, allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "net/clock_sync.hpp"
#include "net/extension.hpp"

namespace quillotone::net {

// When stream positions are due at the speakers, on the receiver's clock: `position` at `due`, each
// next frame `frame_ns` later.
struct DueLine {
    std::uint32_t position = 0;
    Instant due{};
    double frame_ns = 1e9 / 48000.0;
    std::uint32_t delay_us = 0;  // the D it was made with
    bool operator==(const DueLine&) const = default;
};

class SyncClient {
public:
    // Requests come 8 a second until the clock is locked and two seconds have passed, then 3.
    static constexpr auto fast_every = std::chrono::milliseconds(125);
    static constexpr auto slow_every = std::chrono::milliseconds(333);
    static constexpr auto fast_for = std::chrono::seconds(2);
    // What the need adds to the latest arrival seen: the arrivals of the next seconds may be later
    // (on a quiet wired link, by up to 3.6 ms over three minutes).
    static constexpr std::int64_t need_margin_ns = 4'000'000;
    // And while the arrivals seen span less than the window: the first seconds of a stream show less
    // than its next ones (a start's arrivals came up to 1.4 ms later after the first second), and
    // a D too low at the start is either a jump, heard, or seconds of ramp.
    static constexpr std::int64_t start_margin_ns = 2'000'000;

    // A new stream or binding: nothing known.
    void reset();

    bool request_due(Instant now) const;
    // The request to send now, noting its t1.
    ClockRequest request(Instant now, std::uint32_t need_us, bool scheduled);
    // A clock answer that arrived at `arrival` (the kernel's stamp where there is one). Answers to
    // requests we did not send, or twice, are ignored.
    void answer(const ClockAnswer& answer, Instant arrival);
    void timeline(const TimelinePoint& point);

    bool locked() const { return clock_.locked(); }
    const ClockSync& clock() const { return clock_; }
    // When positions are due, once the clock is locked and a timeline point has come.
    std::optional<DueLine> due_line() const;

    // An audio packet of `position` that arrived at `arrival`: how late after its capture, for the need.
    void arrived(std::uint32_t position, Instant arrival);
    // The D this receiver needs (µs): the latest arrival after capture over the last 10 s, the margin,
    // what the output holds (`output_ns`), what the speakers add (`speaker_ns`, may be negative) and
    // the room a lost block needs to be asked for and come again (`repair_ns`: 0 without repair);
    // 0 until arrivals can be placed.
    // Without `start_margin`, the first seconds' margin is left out.
    std::uint32_t need_us(std::int64_t output_ns, std::int64_t speaker_ns, std::int64_t repair_ns = 0,
                          bool start_margin = true) const;

private:
    ClockSync clock_;
    std::optional<TimelinePoint> point_;
    Instant started_{};
    Instant last_request_{};
    bool asked_ = false;
    // The t1 of the requests still unanswered (the newest few).
    std::array<std::uint64_t, 8> pending_{};
    std::size_t next_pending_ = 0;
    // The latest arrival after capture of each of the last 10 seconds (ns); the current one last.
    std::array<std::int64_t, 10> transit_{};
    std::array<std::int64_t, 10> transit_second_{};
    std::int64_t first_second_ = 0;  // of the first arrival placed
};

}  // namespace quillotone::net
