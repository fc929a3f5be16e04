// The smallest slack of the packets of about the last ten seconds: how long before it was due at
// the speaker each one arrived, less what the output holds. One minimum per second of arrival in a
// ring, so the receive loop can tell how much delay the stream needs. Owned by one engine, used
// under its lock; fixed storage.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"

namespace quillotone::engine {

class SlackWindow {
public:
    static constexpr std::size_t seconds = 10;

    void clear() { filled_.fill(false); }

    void add(Instant arrival, double slack_ms) {
        const std::int64_t second = second_of(arrival);
        const auto n = static_cast<std::int64_t>(slots_.size());
        const auto i = static_cast<std::size_t>((second % n + n) % n);
        Slot& s = slots_[i];
        if (!filled_[i] || s.second != second) {
            s = {second, slack_ms};
            filled_[i] = true;
        } else {
            s.smallest = std::min(s.smallest, slack_ms);
        }
        newest_ = std::max(newest_, second);
    }

    // Over the seconds from `seconds` before the newest arrival's to it; none before a packet.
    std::optional<double> smallest() const {
        std::optional<double> least;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (!filled_[i] || slots_[i].second + static_cast<std::int64_t>(seconds) < newest_) continue;
            least = least ? std::min(*least, slots_[i].smallest) : slots_[i].smallest;
        }
        return least;
    }

private:
    struct Slot {
        std::int64_t second = 0;
        double smallest = 0.0;
    };
    static std::int64_t second_of(Instant at) {
        return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    }

    // One slot more than the window, so the oldest second still counted keeps its own.
    std::array<Slot, seconds + 1> slots_{};
    std::array<bool, seconds + 1> filled_{};
    std::int64_t newest_ = 0;
};

}  // namespace quillotone::engine
