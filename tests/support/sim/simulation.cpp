/*
 * Runs sender, channel and output device against the engine in virtual time, one device callback
 * after another. Each callback first sends the packets due by then, gives each its fate and
 * arrival time, then pushes the arrived ones into the engine and renders. Packets still on their
 * way wait in a queue ordered by arrival and then by send order. Channel choices share one random
 * stream, so adding or removing a draw changes all later ones for the same seed.
 */
#include "sim/simulation.hpp"

#include <algorithm>
#include <cmath>

namespace quillotone::sim {

Simulation::Simulation(Scenario scenario, engine::Engine& engine)
    : scenario_(std::move(scenario)),
      engine_(engine),
      random_(scenario_.seed),
      source_(scenario_.sender.signal, 48000.0, scenario_.seed ^ 0x5157u),
      position_(scenario_.sender.first_position),
      frame_buffer_(2 * scenario_.sender.packet_frames),
      out_(2 * scenario_.device.buffer_frames) {
    // The sender looks only at the next restart in the list, so they must be in time order.
    std::sort(scenario_.restarts.begin(), scenario_.restarts.end(),
              [](const Restart& a, const Restart& b) { return a.at < b.at; });
}

// Computed from the index rather than by adding periods, so rounding does not build up. With 256
// frames at 48,000 and no drift, callback 3 falls at 20 + 3 × 5.333 = 36 ms.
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
        // A restart takes effect at the first packet due at or after it, and its pause counts from
        // that packet. With packets every 3.33 ms, a restart at 8 ms with a pause of 5 ms takes
        // the place of the packet due at 10 ms, and the new stream begins at 15 ms. The loop then
        // checks the new time, which may lie beyond t.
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
        // Unsigned, so positions wrap to 0 after 2^32 - 1.
        position_ += static_cast<std::uint32_t>(frames);
        ++stream_packets_;
    }
}

void Simulation::transmit(Duration sent, std::uint32_t position, std::vector<std::uint8_t> payload) {
    const Channel& c = scenario_.channel;
    ++counters_.sent;
    bool lost = false;
    // For example, loss 0.1 and burst 4 enter the bad state with chance 0.1 / (0.9 × 4) = 0.028
    // and leave it with 0.25, which gives 0.028 / 0.278 = 0.1.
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
        // A held-back packet skips this, otherwise an in-order link would hold later packets
        // behind it and nothing could overtake.
        last_scheduled_ = std::max(last_scheduled_, arrival);
    }
    // The end is exclusive: a stall from 100 ms lasting 50 ms moves an arrival at 120 ms to 150
    // ms, and one at 150 ms passes.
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
        // The payload is copied here because the original's push below moves it away.
        in_flight_.push(InFlight{copy_arrival, sequence_++, position, payload});
    }
    in_flight_.push(InFlight{arrival, sequence_++, position, std::move(payload)});
}

void Simulation::deliver_until(Duration t) {
    while (!in_flight_.empty() && in_flight_.top().arrival <= t) {
        // A reference into the queue, so the pop must come after its last use.
        const InFlight& p = in_flight_.top();
        engine_.push(p.position, p.payload, at(p.arrival));
        ++counters_.delivered;
        in_flight_.pop();
    }
}

// The callback index outlives the call, so a later call with a larger limit carries on where this
// one ended. The output span points at one reused buffer: an observer that wants the samples later
// must copy them.
void Simulation::run_until(Duration until, const std::function<void(const Callback&)>& observe) {
    for (Duration t = device_time(callback_); t <= until; t = device_time(callback_)) {
        send_until(t);
        deliver_until(t);
        engine_.render(out_, scenario_.device.rate);
        if (observe) observe(Callback{callback_, t, out_});
        ++callback_;
    }
}

}  // namespace quillotone::sim
