#include "sim/signal.hpp"

#include <bit>
#include <cmath>
#include <numbers>

namespace quillotone::sim {

namespace {
constexpr std::uint64_t kResyncFrames = 4096;
}

SignalSource::SignalSource(Signal signal, double rate, std::uint64_t seed)
    : signal_(signal), rate_(rate), random_(seed) {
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
            if (frame_ % kResyncFrames == 0) resync();
            const double s = sin_;
            value = signal_.kind == Signal::Kind::Sine ? static_cast<float>(s) * signal_.amplitude
                                                       : (s >= 0.0 ? signal_.amplitude : -signal_.amplitude);
            const double c = cos_ * step_cos_ - sin_ * step_sin_;
            sin_ = sin_ * step_cos_ + cos_ * step_sin_;
            cos_ = c;
            right = value;
            break;
        }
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

void encode(std::span<const float> samples, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < samples.size() && 4 * i + 3 < out.size(); ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
        out[4 * i] = static_cast<std::uint8_t>(bits);
        out[4 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(bits >> 16);
        out[4 * i + 3] = static_cast<std::uint8_t>(bits >> 24);
    }
}

}  // namespace quillotone::sim
