#include "sim/simulation.hpp"

#include <algorithm>
#include <cmath>

namespace quillotone::sim {

Simulation::Simulation(Scenario scenario, engine::Engine& engine)
    : scenario_(std::move(scenario)),
      engine_(engine),
      link_(scenario_.channel, scenario_.seed),
      source_(scenario_.sender.signal, 48000.0, scenario_.seed ^ 0x5157u),
      position_(scenario_.sender.first_position),
      frame_buffer_(2 * scenario_.sender.packet_frames),
      out_(2 * scenario_.device.buffer_frames) {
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
        link_.send(sent, position_, std::move(payload));
        position_ += static_cast<std::uint32_t>(frames);
        ++stream_packets_;
    }
}

void Simulation::deliver_until(Duration t) {
    link_.deliver_until(t, [this](std::uint32_t position, const std::vector<std::uint8_t>& payload, Duration arrival) {
        engine_.push(position, payload, at(arrival));
    });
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
