#include "sim/simulation.hpp"

#include <algorithm>
#include <cmath>

namespace quillotone::sim {

Simulation::Simulation(Scenario scenario, engine::Engine& engine)
    : scenario_(std::move(scenario)),
      engine_(engine),
      random_(scenario_.seed),
      repair_random_(scenario_.seed ^ 0x7e9a17u),
      source_(scenario_.sender.signal, 48000.0, scenario_.seed ^ 0x5157u),
      position_(scenario_.sender.first_position),
      frame_buffer_(2 * scenario_.sender.packet_frames),
      out_(2 * scenario_.device.buffer_frames) {
    std::sort(scenario_.restarts.begin(), scenario_.restarts.end(),
              [](const Restart& a, const Restart& b) { return a.at < b.at; });
}

Duration Simulation::device_time(std::uint64_t callback) const {
    const Device& d = scenario_.device;
    const double period = static_cast<double>(d.buffer_frames) / (d.rate * (1.0 + d.drift_ppm * 1e-6));
    return d.start + seconds(static_cast<double>(callback) * period);
}

Duration Simulation::send_time() const {
    const Sender& s = scenario_.sender;
    const double interval = static_cast<double>(s.packet_frames) / (48000.0 * (1.0 + s.drift_ppm * 1e-6));
    return stream_base_ + seconds(static_cast<double>(stream_packets_) * interval);
}

void Simulation::send_until(Duration t) {
    const std::size_t frames = scenario_.sender.packet_frames;
    for (Duration sent = send_time(); sent <= t; sent = send_time()) {
        if (next_restart_ < scenario_.restarts.size() && sent >= scenario_.restarts[next_restart_].at) {
            const Restart& r = scenario_.restarts[next_restart_++];
            stream_base_ = sent + r.pause;
            stream_packets_ = 0;
            position_ = r.position;
            continue;
        }
        source_.generate(frame_buffer_);
        std::vector<std::uint8_t> payload(frames * 8);
        encode(frame_buffer_, payload);
        transmit(sent, position_, std::move(payload));
        if (repairing_.sent) {
            repairing_.sent(sent, position_, frame_buffer_);
            const Channel& b = scenario_.back;
            if (b.burst > 1.0)
                back_bad_ = back_bad_ ? !repair_random_.chance(1.0 / b.burst)
                                      : repair_random_.chance(b.loss / ((1.0 - b.loss) * b.burst));
        }
        position_ += static_cast<std::uint32_t>(frames);
        ++stream_packets_;
    }
}

Duration Simulation::delay(const Channel& c, Random& random) const {
    const double amount = static_cast<double>(c.jitter_amount.count());
    double extra = 0.0;
    switch (c.jitter) {
    case Jitter::None: break;
    case Jitter::Uniform: extra = random.uniform() * amount; break;
    case Jitter::Normal: extra = std::fabs(random.normal()) * amount; break;
    case Jitter::Exponential: extra = random.exponential() * amount; break;
    }
    return c.delay + Duration{static_cast<std::int64_t>(extra)};
}

void Simulation::transmit(Duration sent, std::uint32_t position, std::vector<std::uint8_t> payload) {
    const Channel& c = scenario_.channel;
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
        lost_positions_.push_back(position);
        return;
    }
    Duration arrival = sent + delay(c, random_);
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

void Simulation::send_request(Duration sent, std::vector<std::uint8_t> bytes) {
    const Channel& b = scenario_.back;
    ++requests_.sent;
    if (b.burst > 1.0 ? back_bad_ : repair_random_.chance(b.loss)) {
        ++requests_.lost;
        return;
    }
    in_flight_.push(InFlight{sent + delay(b, repair_random_), sequence_++, 0, std::move(bytes), Kind::request});
}

void Simulation::send_repair(Duration sent, std::uint32_t position, std::vector<std::uint8_t> payload) {
    const Channel& c = scenario_.channel;
    ++repairs_.sent;
    // In a run of losses, a repair sent meanwhile is lost with the audio.
    if (c.burst > 1.0 ? bad_ : repair_random_.chance(c.loss)) {
        ++repairs_.lost;
        return;
    }
    in_flight_.push(InFlight{sent + delay(c, repair_random_), sequence_++, position, std::move(payload), Kind::repair});
}

void Simulation::wake_at(Duration t) {
    in_flight_.push(InFlight{t, sequence_++, 0, {}, Kind::timer, ++timer_});
}

void Simulation::deliver(const InFlight& p) {
    switch (p.kind) {
    case Kind::audio:
        engine_.push(p.position, p.payload, at(p.arrival));
        ++counters_.delivered;
        if (repairing_.pushed) repairing_.pushed(p.arrival);
        break;
    case Kind::request:
        ++requests_.delivered;
        if (repairing_.request) repairing_.request(p.arrival, p.payload);
        break;
    case Kind::repair:
        ++repairs_.delivered;
        if (repairing_.repair) repairing_.repair(p.arrival, p.position, p.payload);
        break;
    case Kind::timer:
        if (p.timer == timer_ && repairing_.woke) repairing_.woke(p.arrival);
        break;
    }
}

// Sends and deliveries in the order of their times, so that what arrives (a request) meets the
// sender as it was then; the packets sent and their order are those of sending all first.
void Simulation::advance_until(Duration t) {
    for (;;) {
        const bool due = !in_flight_.empty() && in_flight_.top().arrival <= t;
        send_until(due ? in_flight_.top().arrival : t);
        if (in_flight_.empty() || in_flight_.top().arrival > t) return;
        const InFlight p = in_flight_.top();
        in_flight_.pop();
        deliver(p);
    }
}

void Simulation::run_until(Duration until, const std::function<void(const Callback&)>& observe) {
    for (Duration t = device_time(callback_); t <= until; t = device_time(callback_)) {
        advance_until(t);
        engine_.render(out_, scenario_.device.rate);
        if (observe) observe(Callback{callback_, t, out_});
        ++callback_;
    }
}

}  // namespace quillotone::sim
