// Drives an engine by hand for the unit tests: 160-frame packets of a constant value at chosen
// positions and virtual arrival times, and 48 kHz play in lockstep with a steady packet stream.
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.hpp"

namespace quillotone::engine::testing {

inline constexpr std::size_t packet_frames = 160;
inline constexpr double packet_ms = 160.0 / 48.0;

inline std::chrono::nanoseconds millis(double t) {
    return std::chrono::nanoseconds{static_cast<std::int64_t>(std::llround(t * 1e6))};
}
// Virtual time in milliseconds from the clock's epoch.
inline Instant ms(double t) { return Instant{} + millis(t); }

// Little-endian float bytes of interleaved samples.
inline std::vector<std::uint8_t> bytes_of(std::span<const float> samples) {
    std::vector<std::uint8_t> out(samples.size() * 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
        for (int b = 0; b < 4; ++b) out[4 * i + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    return out;
}

inline std::vector<std::uint8_t> constant(float value, std::size_t frames = packet_frames) {
    return bytes_of(std::vector<float>(2 * frames, value));
}

// A sender with a steady 3.33 ms packet cadence and a 48 kHz device with 256-frame buffers.
class Feeder {
public:
    explicit Feeder(Engine& engine, std::uint32_t position = 1000) : engine_(engine), position_(position) {}

    // One packet at the current position and time; the position moves on by its frames.
    void packet(float value = 0.25f) {
        last_arrival_ = ms(now_);
        engine_.push(position_, constant(value), last_arrival_);
        position_ += packet_frames;
    }
    // Lets `t` milliseconds pass without packets or renders.
    void wait(double t) { now_ += t; next_packet_ = std::max(next_packet_, now_); next_render_ = std::max(next_render_, now_); }

    // Plays `seconds` with packets and renders interleaved as their clocks fall due.
    void play(double seconds) {
        const double end = now_ + seconds * 1000.0;
        std::vector<float> out(512);
        while (true) {
            const double t = std::min(next_packet_, next_render_);
            if (t > end) break;
            now_ = t;
            if (next_packet_ <= next_render_) {
                packet();
                next_packet_ += packet_ms;
            } else {
                engine_.render(out, 48000);
                next_render_ += 256.0 / 48.0;
            }
        }
        now_ = end;
    }

    double now() const { return now_; }
    // The position the engine expects next, and when the last packet arrived.
    std::uint32_t position() const { return position_; }
    Instant last_arrival() const { return last_arrival_; }

private:
    Engine& engine_;
    std::uint32_t position_;
    double now_ = 0.0;
    double next_packet_ = 0.0;
    double next_render_ = 0.0;
    Instant last_arrival_{};
};

// The blocks first .. first + count - 1.
inline std::set<std::size_t> run_of(std::size_t first, std::size_t count) {
    std::set<std::size_t> s;
    for (std::size_t k = first; k < first + count; ++k) s.insert(k);
    return s;
}

// A parameterised case's name for the test runner: the letters and digits of its description.
inline std::string case_name(const char* description) {
    std::string name;
    for (const char* p = description; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
}

}  // namespace quillotone::engine::testing
