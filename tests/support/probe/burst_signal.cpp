#include "burst_signal.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace quillotone::testing {

namespace {

constexpr double tone_hz = 200.0;
constexpr double burst_amp = 0.5;
constexpr std::uint64_t burst_frames = probe_rate * 5 / 1000;
constexpr std::uint64_t burst_fade = probe_rate / 4000;  // 0.25 ms
constexpr double min_interval_s = 0.5;
constexpr double max_interval_s = 1.0;

}  // namespace

BurstPlayer::BurstPlayer(double lead_s, double duration_s, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> interval(min_interval_s, max_interval_s);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    double t = lead_s;
    while (t < lead_s + duration_s) {
        starts_.push_back(static_cast<std::uint64_t>(std::llround(t * probe_rate)));
        for (std::uint64_t i = 0; i < burst_frames; ++i) {
            const std::uint64_t edge = std::min(i, burst_frames - 1 - i);
            const float env =
                edge < burst_fade ? static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) /
                                                                             static_cast<double>(burst_fade)))
                                  : 1.0f;
            noise_.push_back(static_cast<float>(burst_amp) * env * white(gen));
        }
        t += interval(gen);
    }
}

void BurstPlayer::on_write(pa_stream* s, size_t bytes, void* ud) {
    auto* p = static_cast<BurstPlayer*>(ud);
    const size_t frames = bytes / probe_frame_bytes;
    p->scratch_.resize(frames * probe_channels);
    for (size_t i = 0; i < frames; ++i) {
        const std::uint64_t n = p->frame_ + i;
        double x = burst_tone_amp * std::sin(2.0 * std::numbers::pi * tone_hz * static_cast<double>(n) / probe_rate);
        while (p->next_ < p->starts_.size() && n >= p->starts_[p->next_] + burst_frames) ++p->next_;
        if (p->next_ < p->starts_.size() && n >= p->starts_[p->next_])
            x += p->noise_[p->next_ * burst_frames + (n - p->starts_[p->next_])];
        p->scratch_[2 * i] = p->scratch_[2 * i + 1] = static_cast<float>(x);
    }
    p->frame_ += frames;
    pa_stream_write(s, p->scratch_.data(), frames * probe_frame_bytes, nullptr, 0, PA_SEEK_RELATIVE);
}

void BurstPlayer::start(pa_mainloop* ml, pa_context* c, const std::string& sink) {
    Stream s(pa_stream_new(c, "probe signal", &probe_format, nullptr));
    if (!s) throw std::runtime_error("pa_stream_new failed");
    // Where the signal enters is what the reference records, so this buffer only has to be safe.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(probe_rate / 4) * probe_frame_bytes;
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    pa_stream_set_write_callback(s.get(), on_write, this);
    if (pa_stream_connect_playback(s.get(), sink.c_str(), &attr, PA_STREAM_DONT_MOVE, nullptr, nullptr) < 0)
        throw std::runtime_error(sink + ": " + pa_strerror(pa_context_errno(c)));
    wait_ready(ml, c, s.get(), sink + ": playback stream");
    stream_ = std::move(s);
}

}  // namespace quillotone::testing
