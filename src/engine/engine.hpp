// The jitter buffer and renderer: packets in (receive thread), frames out at the device rate
// (audio thread). Not thread-safe by itself: every call runs under the run state's engine lock.
// push and render allocate nothing in normal operation.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/clock.hpp"

namespace quillotone::engine {

class Engine {
public:
    Engine();

    // An opened audio packet: its first frame's position and its interleaved little-endian samples.
    void push(std::uint32_t position, std::span<const std::uint8_t> payload, Instant arrival);

    // Fills all of `out` (interleaved stereo) at the device's rate.
    void render(std::span<float> out, std::uint32_t sample_rate);

    // Volume in percent, capped at 200.
    void set_volume(std::uint16_t percent);

    // The statistics line; clears the statistics.
    std::string report();

    // The volume target as a linear gain, and setting target and current gain at once: the playback
    // thread carries the volume over into a fresh engine this way.
    float volume() const;
    void restore_volume(float volume);

private:
    float volume_ = 1.0f;
    float gain_ = 1.0f;
};

}  // namespace quillotone::engine
