#include "signal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace quillotone::testing {

std::vector<float> sine(double frequency, double amplitude, unsigned rate, std::size_t frames, unsigned channels) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
        for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

void write_wav(const std::string& path, const std::vector<float>& samples, unsigned rate, unsigned channels) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
    f.write("RIFF", 4);
    u32(36 + data_bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(static_cast<std::uint16_t>(channels));
    u32(rate);
    u32(rate * channels * 4);
    u16(static_cast<std::uint16_t>(channels * 4));
    u16(32);
    f.write("data", 4);
    u32(data_bytes);
    f.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
    if (!f) throw std::runtime_error("cannot write " + path);
}

double rms(std::span<const float> samples, unsigned channel, unsigned channels) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = channel; i < samples.size(); i += channels, ++n) sum += double(samples[i]) * samples[i];
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

double steady_rms(std::span<const float> samples, unsigned channel, unsigned channels, unsigned rate) {
    const std::size_t block = std::size_t{rate} / 100 * channels;
    std::vector<double> levels;
    for (std::size_t at = 0; block > 0 && at + block <= samples.size(); at += block)
        levels.push_back(rms(samples.subspan(at, block), channel, channels));
    if (levels.empty()) return rms(samples, channel, channels);
    std::nth_element(levels.begin(), levels.begin() + long(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

double peak(std::span<const float> samples, unsigned channel, unsigned channels) {
    double p = 0;
    for (std::size_t i = channel; i < samples.size(); i += channels) p = std::max(p, double(std::fabs(samples[i])));
    return p;
}

double frequency(std::span<const float> samples, unsigned channel, unsigned channels, unsigned rate) {
    // The median period between rising zero crossings (interpolated between samples): a short gap,
    // such as a buffer underrun, spoils one or two periods, not the estimate.
    std::vector<double> periods;
    double previous = -1;
    const std::size_t frames = samples.size() / channels;
    for (std::size_t i = 1; i < frames; ++i) {
        float a = samples[(i - 1) * channels + channel], b = samples[i * channels + channel];
        if (a < 0 && b >= 0) {
            double at = double(i - 1) + double(a) / double(a - b);
            if (previous >= 0) periods.push_back(at - previous);
            previous = at;
        }
    }
    if (periods.empty()) return 0;
    std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
    return rate / periods[periods.size() / 2];
}

std::size_t onset(std::span<const float> samples, unsigned channels, float threshold) {
    for (std::size_t i = 0; i < samples.size(); i += channels)
        if (std::fabs(samples[i]) > threshold) return i / channels;
    return static_cast<std::size_t>(-1);
}

std::size_t ending(std::span<const float> samples, unsigned channels, float threshold) {
    for (std::size_t f = samples.size() / channels; f > 0; --f)
        if (std::fabs(samples[(f - 1) * channels]) > threshold) return f;
    return 0;
}

double db(double ratio) { return 20 * std::log10(ratio); }

}  // namespace quillotone::testing
