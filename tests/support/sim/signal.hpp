// Test signals for the simulated sender, the sound-server tests and the benchmarks: deterministic
// streams of interleaved frames, and the level, frequency and onset of a recorded one. Plain
// functions and single-threaded test code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// Interleaved sine frames, the same on every channel, each computed from its own frame number.
std::vector<float> sine(double frequency, double amplitude, unsigned rate, std::size_t frames, unsigned channels);

// Root mean square of one channel over all frames.
double rms(std::span<const float> samples, unsigned channel, unsigned channels);
// The level of a steady tone on one channel: the median root mean square of its 10 ms blocks. A wrong
// gain moves every block; a dropout of a loaded machine's sound server moves one or two (the tests
// look for dropouts apart).
double steady_rms(std::span<const float> samples, unsigned channel, unsigned channels, unsigned rate);
// The largest absolute sample of one channel.
double peak(std::span<const float> samples, unsigned channel, unsigned channels);
// Frequency of a steady tone on one channel from its rising zero crossings; robust to short gaps.
double frequency(std::span<const float> samples, unsigned channel, unsigned channels, unsigned rate);
// The first frame whose sample on channel 0 exceeds `threshold` in magnitude; `npos` when none.
std::size_t onset(std::span<const float> samples, unsigned channels, float threshold);
// One past the last frame whose sample on channel 0 exceeds `threshold` in magnitude; 0 when none.
std::size_t ending(std::span<const float> samples, unsigned channels, float threshold);

// Decibels of an amplitude ratio.
double db(double ratio);

}  // namespace quillotone::sim
