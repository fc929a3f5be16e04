#include "sim/link.hpp"

#include <cmath>

namespace quillotone::sim {

void Link::send(Duration sent, std::uint32_t position, std::vector<std::uint8_t> payload) {
    const Channel& c = channel_;
    ++counters_.sent;
    bool lost = false;
    if (c.burst <= 1.0) {
        lost = random_.chance(c.loss);
    } else {
        // The bad state lasts `burst` packets on average, and is entered so that it holds `loss`
        // of them: p / (p + 1 / burst) = loss.
        bad_ = bad_ ? !random_.chance(1.0 / c.burst) : random_.chance(c.loss / ((1.0 - c.loss) * c.burst));
        lost = bad_;
    }
    if (lost) {
        ++counters_.lost;
        return;
    }
    const double amount = static_cast<double>(c.jitter_amount.count());
    double extra = 0.0;
    switch (c.jitter) {
    case Jitter::None: break;
    case Jitter::Uniform: extra = random_.uniform() * amount; break;
    case Jitter::Normal: extra = std::fabs(random_.normal()) * amount; break;
    case Jitter::Exponential: extra = random_.exponential() * amount; break;
    }
    Duration arrival = sent + c.delay + Duration{static_cast<std::int64_t>(extra)};
    if (c.in_order) arrival = std::max(arrival, last_scheduled_);
    if (random_.chance(c.reorder)) {
        ++counters_.reordered;
        arrival += c.reorder_delay;
    } else {
        last_scheduled_ = std::max(last_scheduled_, arrival);
    }
    for (const Stall& s : c.stalls) {
        if (arrival >= s.start && arrival < s.start + s.length) {
            if (s.drop) {
                ++counters_.lost;
                return;
            }
            arrival = s.start + s.length;
        }
    }
    if (random_.chance(c.duplicate)) {
        ++counters_.duplicated;
        const Duration copy_arrival = arrival + Duration{static_cast<std::int64_t>(random_.uniform() * 1e6)};
        in_flight_.push(InFlight{copy_arrival, sequence_++, position, payload});
    }
    in_flight_.push(InFlight{arrival, sequence_++, position, std::move(payload)});
}

}  // namespace quillotone::sim
