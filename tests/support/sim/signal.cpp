#include "sim/signal.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

namespace quillotone::sim {

namespace {
constexpr std::uint64_t resync_frames = 4096;

// Four chords of two seconds each (Am, F, C, G) and an eight-note melody of quarter seconds, in Hz.
constexpr double chords[4][3] = {{220.0, 261.63, 329.63}, {174.61, 220.0, 261.63}, {261.63, 329.63, 392.0},
                                  {196.0, 246.94, 293.66}};
constexpr double melody_notes[8] = {659.26, 587.33, 523.25, 587.33, 659.26, 783.99, 659.26, 440.0};

// The sum of 1/h bounds the result: 1.83 for three harmonics, about 2.08 for four. The caller
// divides by that bound.
double partials(double frequency, double t, int count) {
    double sum = 0.0;
    for (int h = 1; h <= count; ++h) sum += std::sin(2.0 * std::numbers::pi * frequency * h * t) / h;
    return sum;
}
}  // namespace

SignalSource::SignalSource(Signal signal, double rate, std::uint64_t seed)
    : signal_(signal), rate_(rate), random_(seed) {
    // The angle of one frame: 1000 Hz at 48,000 frames per second turns 7.5 degrees, so 48 steps
    // make a cycle.
    const double w = 2.0 * std::numbers::pi * signal_.frequency / rate_;
    step_cos_ = std::cos(w);
    step_sin_ = std::sin(w);
    resync();
}

void SignalSource::resync() {
    // frequency × frame / rate reduced to one cycle before the trigonometry keeps the angle exact
    // enough for runs of hours.
    const double cycles = signal_.frequency * static_cast<double>(frame_) / rate_;
    const double w = 2.0 * std::numbers::pi * (cycles - std::floor(cycles));
    cos_ = std::cos(w);
    sin_ = std::sin(w);
}

void SignalSource::generate(std::span<float> out) {
    const std::size_t frames = out.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
        float value = 0.0f;
        float right = 0.0f;
        switch (signal_.kind) {
        case Signal::Kind::Silence:
            break;
        case Signal::Kind::Sine:
        case Signal::Kind::Square: {
            if (frame_ % resync_frames == 0) resync();
            const double s = sin_;
            value = signal_.kind == Signal::Kind::Sine ? static_cast<float>(s) * signal_.amplitude
                                                       : (s >= 0.0 ? signal_.amplitude : -signal_.amplitude);
            const double c = cos_ * step_cos_ - sin_ * step_sin_;
            sin_ = sin_ * step_cos_ + cos_ * step_sin_;
            cos_ = c;
            right = value;
            break;
        }
        case Signal::Kind::Music:
            music(value, right);
            value *= signal_.amplitude;
            right *= signal_.amplitude;
            break;
        case Signal::Kind::Noise:
            value = static_cast<float>(2.0 * random_.uniform() - 1.0) * signal_.amplitude;
            right = static_cast<float>(2.0 * random_.uniform() - 1.0) * signal_.amplitude;
            break;
        }
        out[2 * i] = value;
        out[2 * i + 1] = right;
        ++frame_;
    }
}

void SignalSource::music(float& left, float& right) {
    const double t = static_cast<double>(frame_) / rate_;
    const auto* chord = chords[static_cast<std::size_t>(t / 2.0) % 4];
    double pad = 0.0;
    for (int n = 0; n < 3; ++n) pad += partials(chord[n], t, 4);
    pad /= 3.0 * 2.08;  // 1 + 1/2 + 1/3 + 1/4: each tone's largest sum
    // A pluck: 5 ms attack, then a decay of 150 ms.
    const double note_t = std::fmod(t, 0.25);
    const double pluck = std::min(note_t / 0.005, 1.0) * std::exp(-note_t / 0.15);
    const double melody = pluck * partials(melody_notes[static_cast<std::size_t>(t / 0.25) % 8], t, 3) / 1.83;
    // A hit: noise that decays within 20 ms.
    const double hit = std::exp(-std::fmod(t, 0.5) / 0.02);
    const double noise_left = hit * (2.0 * random_.uniform() - 1.0);
    const double noise_right = hit * (2.0 * random_.uniform() - 1.0);
    left = static_cast<float>(0.35 * pad + 0.25 * melody + 0.3 * noise_left);
    right = static_cast<float>(0.25 * pad + 0.35 * melody + 0.3 * noise_right);
}

// Shifts fix the byte order whatever the host's own is. Stops at the shorter side: three samples
// into 10 bytes write two, and the last two bytes stay untouched.
void encode(std::span<const float> samples, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < samples.size() && 4 * i + 3 < out.size(); ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
        out[4 * i] = static_cast<std::uint8_t>(bits);
        out[4 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(bits >> 16);
        out[4 * i + 3] = static_cast<std::uint8_t>(bits >> 24);
    }
}

std::vector<float> sine(double frequency, double amplitude, unsigned rate, std::size_t frames, unsigned channels) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
        for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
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

}  // namespace quillotone::sim
