#include "sim/ensemble.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sim/signal.hpp"

namespace quillotone::sim {

namespace {

constexpr double turn_frames = 48000.0 / clock_frequency;

Duration nanoseconds(double ns) { return Duration{std::llround(ns)}; }

}  // namespace

Ensemble::Ensemble(Sender sender, std::vector<Listener> listeners) : sender_(std::move(sender)) {
    receivers_.reserve(listeners.size());
    for (Listener& l : listeners) {
        Receiver r{l, Link(l.channel, l.seed), std::make_unique<engine::Engine>(), std::vector<float>(2 * l.device.buffer_frames),
                   0, l.delay, {}, {}};
        receivers_.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < receivers_.size(); ++i)
        if (receivers_[i].listener.schedule) receivers_[i].engine->set_schedule(schedule(i));
}

double Ensemble::frame_ns() const { return 1e9 / (48000.0 * (1.0 + sender_.drift_ppm * 1e-6)); }

double Ensemble::capture_ns(double n) const { return n * frame_ns(); }

double Ensemble::output_frame_ns(const Receiver& r) const {
    const Device& d = r.listener.device;
    return 1e9 / (static_cast<double>(d.rate) * (1.0 + d.drift_ppm * 1e-6));
}

Duration Ensemble::callback_time(const Receiver& r, std::uint64_t callback) const {
    const double period = static_cast<double>(r.listener.device.buffer_frames) * output_frame_ns(r);
    return r.listener.device.start + nanoseconds(static_cast<double>(callback) * period);
}

engine::Schedule Ensemble::schedule(std::size_t i) const {
    const Receiver& r = receivers_[i];
    return {sender_.first_position, at(nanoseconds(capture_ns(0.0)) + r.delay), frame_ns()};
}

void Ensemble::shift(std::size_t listener, Duration shift) {
    Receiver& r = receivers_[listener];
    r.delay += shift;
    if (r.listener.schedule) r.engine->set_schedule(schedule(listener));
}

std::vector<std::uint8_t> Ensemble::payload(std::uint32_t position, std::size_t frames) const {
    std::vector<float> samples(2 * frames);
    const std::uint32_t first = position - sender_.first_position;
    for (std::size_t i = 0; i < frames; ++i) {
        // The turn's phase from the frame's place within it: exact however long the run.
        const double within = std::fmod(static_cast<double>(first) + static_cast<double>(i), turn_frames);
        const double phase = 2.0 * std::numbers::pi * within / turn_frames;
        samples[2 * i] = static_cast<float>(clock_amplitude * std::sin(phase));
        samples[2 * i + 1] = static_cast<float>(clock_amplitude * std::cos(phase));
    }
    std::vector<std::uint8_t> bytes(frames * 8);
    encode(samples, bytes);
    return bytes;
}

void Ensemble::send_until(Duration t) {
    const std::size_t frames = sender_.packet_frames;
    while (true) {
        // A packet leaves once its last frame is captured.
        const Duration sent = nanoseconds(capture_ns(static_cast<double>((packets_ + 1) * frames)));
        if (sent > t) return;
        const std::uint32_t position = sender_.first_position + static_cast<std::uint32_t>(packets_ * frames);
        const std::vector<std::uint8_t> bytes = payload(position, frames);
        for (Receiver& r : receivers_) r.link.send(sent, position, bytes);
        ++packets_;
    }
}

void Ensemble::serve(Receiver& r, Duration t) {
    engine::Engine& e = *r.engine;
    r.link.deliver_until(t, [&](std::uint32_t position, const std::vector<std::uint8_t>& bytes, Duration arrival) {
        e.push(position, bytes, at(arrival));
    });
    std::erase_if(r.pending, [&](const Receiver::Pending& p) {
        if (p.at > t) return false;
        (void)e.repair(p.position, payload(p.position, p.frames));
        return true;
    });
}

void Ensemble::run_until(Duration until, const std::function<void(const Heard&)>& observe) {
    while (true) {
        Receiver* next = nullptr;
        Duration t{};
        for (Receiver& r : receivers_) {
            const Duration rt = callback_time(r, r.callback);
            if (rt <= until && (!next || rt < t)) {
                next = &r;
                t = rt;
            }
        }
        if (!next) return;
        Receiver& r = *next;
        send_until(t);
        serve(r, t);
        const Device& d = r.listener.device;
        const double out_ns = output_frame_ns(r);
        // The output plays a callback's frames one buffer after it.
        const Duration sounds = t + nanoseconds(static_cast<double>(d.buffer_frames) * out_ns);
        if (r.listener.timed) {
            r.engine->render(r.out, d.rate, at(sounds));
        } else {
            r.engine->render(r.out, d.rate);
        }
        r.engine->set_output_delay(static_cast<std::uint32_t>(2 * d.buffer_frames), d.rate);
        if (r.listener.repair) {
            const auto open = r.engine->open_holes();
            for (const engine::Engine::OpenHole& h : open.list())
                if (r.asked.insert(h.position).second) r.pending.push_back({t + *r.listener.repair, h.position, h.frames});
        }
        if (observe)
            observe(Heard{static_cast<std::size_t>(next - receivers_.data()), r.callback, t, sounds, nanoseconds(out_ns),
                          out_ns, r.out});
        ++r.callback;
    }
}

std::optional<double> Ensemble::error_ns(const Heard& heard, std::size_t j) const {
    const double left = heard.out[2 * j];
    const double right = heard.out[2 * j + 1];
    if (std::fabs(std::hypot(left, right) - clock_amplitude) > 0.005) return std::nullopt;
    const double turn = std::atan2(left, right) / (2.0 * std::numbers::pi);  // the turn's part, −½..½
    const double sounds = static_cast<double>(heard.sounds.count()) + static_cast<double>(j) * heard.frame_ns;
    const Receiver& r = receivers_[heard.listener];
    // The frame due when it sounded, and how far the one played stands from it, within a turn.
    const double expected = (sounds - static_cast<double>(r.delay.count())) / frame_ns();
    double off = turn * turn_frames - std::fmod(expected, turn_frames);
    off -= turn_frames * std::round(off / turn_frames);
    return -off * frame_ns();
}

}  // namespace quillotone::sim
