// Test signals and their measurement: sines, WAV files for paplay, level and frequency of a channel.
// Plain functions for the test thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace quillotone::testing {

// Interleaved sine frames, the same on every channel.
std::vector<float> sine(double frequency, double amplitude, unsigned rate, std::size_t frames, unsigned channels);
// A 32-bit float WAV file.
void write_wav(const std::string& path, const std::vector<float>& samples, unsigned rate, unsigned channels);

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

}  // namespace quillotone::testing
