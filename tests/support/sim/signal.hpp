// Test signals for the simulated sender and the benchmarks: deterministic streams of interleaved
// stereo frames. Single-threaded test code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/random.hpp"

namespace quillotone::sim {

struct Signal {
    // Music: chords of four harmonics a tone, a melody of plucked notes and a noise hit every half
    // second, panned apart; its peak stays within the amplitude.
    enum class Kind { Silence, Sine, Square, Noise, Music };
    Kind kind = Kind::Sine;
    double frequency = 1000.0;  // Hz, for sine and square
    float amplitude = 0.5f;     // peak; the noise is uniform in [-amplitude, amplitude]

    static Signal silence() { return {Kind::Silence, 0.0, 0.0f}; }
    static Signal sine(double frequency, float amplitude) { return {Kind::Sine, frequency, amplitude}; }
    static Signal square(double frequency, float amplitude) { return {Kind::Square, frequency, amplitude}; }
    static Signal noise(float amplitude) { return {Kind::Noise, 0.0, amplitude}; }
    static Signal music(float amplitude) { return {Kind::Music, 0.0, amplitude}; }
};

// Both channels carry the same sine or square; noise is independent per channel.
class SignalSource {
public:
    SignalSource(Signal signal, double rate, std::uint64_t seed = 1);

    // Writes the next out.size() / 2 frames.
    void generate(std::span<float> out);

private:
    void resync();
    // One frame of Music at the current frame, before the amplitude.
    void music(float& left, float& right);

    Signal signal_;
    double rate_;
    Random random_;
    std::uint64_t frame_ = 0;
    // Sine by rotation of (cos, sin), recomputed from the frame count now and then so that
    // rounding cannot accumulate over a long run.
    double cos_ = 1.0, sin_ = 0.0, step_cos_ = 1.0, step_sin_ = 0.0;
};

// Interleaved little-endian float bytes, as a packet carries them.
void encode(std::span<const float> samples, std::span<std::uint8_t> out);

}  // namespace quillotone::sim
