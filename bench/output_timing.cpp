// How exact the audio seam's instants are: when a rendered frame reaches the speaker, and when a
// captured frame entered the capture sink, as the backends work them out from the servers' timing
// against when the sink's monitor shows the frame. Prints Markdown (docs/performance.md, "When
// frames sound").
//
// Usage: output_timing [SECONDS [pulseaudio|native|pipewire-pulse]] (default 20 s per measurement,
// every server). Starts its own PulseAudio daemon and
// PipeWire stack (tests/support/sound), one after the other, each with a stereo 48 kHz null sink.
//
// The recorder is one libpulse connection to the server under test, on one CLOCK_MONOTONIC with the
// backends. It stamps each read of a monitor with the moment it arrived: the read's first frame was
// played (the sink takes a block as it renders it, and the monitor passes it on) at that moment or
// before, so the frame n of a recording played no later than arrival + (n − first)/rate for every
// read, and the least of these over the reads within 0.25 s of n is its instant (the sinks' clocks
// stay within 250 ppm of CLOCK_MONOTONIC: 0.06 ms over that span). Its floor is the same monitor
// recorded twice at once: what two such recordings disagree by for the same clicks.
//
// Playback: a render callback writes a one-frame click (0.8 full scale) at the first frame whose
// predicted instant (RenderTime::sounds + i/rate) is past the next 250 ms mark, and notes that
// instant; the recorder finds the clicks on the sink's monitor. Capture: the backend captures the
// system mix (its own sink becomes the default), a libpulse stream of the recorder's plays a click
// every 250 ms into that sink, and the recorder records the sink's monitor beside the capture; each
// click's instant from the capture's deliveries is set against the recorder's. The first 2 s of
// each are dropped (a fresh PulseAudio null sink renders one 2-second block first).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "platform/backend.hpp"
#include "platform/platform.hpp"
#include "platform/pulse/common.hpp"
#include "platform/pulse/server_objects.hpp"
#include "platform/pulse/streams.hpp"
#include "sound_server.hpp"

using namespace quillotone;
using namespace std::chrono_literals;
using testing::ServerKind;
namespace pulse = platform::pulse;

namespace {

constexpr std::uint32_t rate = 48000;
constexpr float click_level = 0.8f;
constexpr auto click_every = 250ms;
constexpr auto settle = 2s;
// Record fragments of 96 frames (2 ms): a short period for the sink, as a sound card's, and reads
// close together.
constexpr std::uint32_t recorder_fragment_frames = 96;
constexpr std::int64_t envelope_frames = rate / 4;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Frames with their arrival stamps: (index of a read's first frame, instant), and the left channel.
struct Track {
    std::vector<float> left;
    std::vector<std::pair<std::int64_t, Instant>> stamps;
    void reserve(std::size_t frames) {
        left.reserve(frames);
        stamps.reserve(frames / 32);
    }
};

// The frames of `t` where a click starts: above half the click's level after at least 0.1 s below.
std::vector<std::int64_t> clicks_in(const Track& t) {
    std::vector<std::int64_t> out;
    std::int64_t quiet = rate;
    for (std::size_t n = 0; n < t.left.size(); ++n) {
        if (t.left[n] > click_level / 2 && quiet >= rate / 10) {
            out.push_back(static_cast<std::int64_t>(n));
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

// When frame n played, by the lower envelope of the arrival stamps around it.
Instant played_at(const Track& t, std::int64_t n) {
    Instant best = Instant::max();
    auto it = std::lower_bound(t.stamps.begin(), t.stamps.end(), std::make_pair(n - envelope_frames, Instant::min()));
    for (; it != t.stamps.end() && it->first <= n + envelope_frames; ++it)
        best = std::min(best, it->second + platform::frames_span(n - it->first, rate));
    return best;
}

// A record stream of one source on the recorder's connection.
class Recorder {
public:
    Recorder(const pulse::Connection& c, const std::string& source, std::size_t frames) : c_(c) {
        track_.reserve(frames);
        pa_sample_spec format{PA_SAMPLE_FLOAT32NE, rate, 2};
        pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            recorder_fragment_frames * static_cast<std::uint32_t>(pa_frame_size(&format))};
        pulse::Lock lock(c.mainloop());
        auto s = pulse::open_record(c, source, rate, attr, on_read, this);
        if (!s) throw std::runtime_error(s.error().report());
        stream_ = std::move(*s);
    }
    ~Recorder() { stop(); }
    void stop() {
        if (!stream_) return;
        std::unique_ptr<pulse::Stream> s;
        {
            pulse::Lock lock(c_.mainloop());
            s = std::move(stream_);
        }
    }
    // After stop().
    const Track& track() const { return track_; }

private:
    static void on_read(pa_stream* s, std::size_t, void* data) {
        auto* self = static_cast<Recorder*>(data);
        const Instant arrived = now();
        bool stamped = false;
        for (;;) {
            const void* samples = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &samples, &bytes) < 0 || bytes == 0) return;
            if (!stamped) self->track_.stamps.emplace_back(static_cast<std::int64_t>(self->track_.left.size()), arrived);
            stamped = true;
            const std::size_t frames = bytes / (2 * sizeof(float));
            const auto* f = static_cast<const float*>(samples);
            for (std::size_t i = 0; i < frames; ++i) self->track_.left.push_back(f ? f[2 * i] : 0.0f);
            pa_stream_drop(s);
        }
    }

    const pulse::Connection& c_;
    Track track_;  // the mainloop thread's until stop()
    std::unique_ptr<pulse::Stream> stream_;
};

// predicted − recorded for every predicted click that has a recorded one within 50 ms.
std::vector<double> differences(const std::vector<Instant>& predicted, const std::vector<Instant>& recorded) {
    std::vector<double> d;
    for (Instant p : predicted) {
        auto it = std::lower_bound(recorded.begin(), recorded.end(), p);
        double best = 1e9;
        if (it != recorded.end()) best = ms(p - *it);
        if (it != recorded.begin() && std::fabs(ms(p - *std::prev(it))) < std::fabs(best)) best = ms(p - *std::prev(it));
        if (std::fabs(best) < 50) d.push_back(best);
    }
    return d;
}

std::vector<Instant> recorded_clicks(const Track& t, Instant from) {
    std::vector<Instant> out;
    for (std::int64_t n : clicks_in(t))
        if (Instant at = played_at(t, n); at != Instant::max() && at >= from) out.push_back(at);
    return out;
}

void row(const char* server, const char* what, std::vector<double> d) {
    if (d.empty()) {
        std::printf("| %s | %s | no clicks paired | | | | |\n", server, what);
        return;
    }
    std::sort(d.begin(), d.end());
    const double median = d[d.size() / 2];
    std::vector<double> a;
    for (double v : d) a.push_back(std::fabs(v));
    std::sort(a.begin(), a.end());
    std::vector<double> spread;
    for (double v : d) spread.push_back(std::fabs(v - median));
    std::sort(spread.begin(), spread.end());
    std::printf("| %s | %s | %zu | %+.3f | %.3f | %.3f | %.3f |\n", server, what, d.size(), median,
                a[std::min(a.size() - 1, a.size() * 99 / 100)], a.back(),
                spread[std::min(spread.size() - 1, spread.size() * 99 / 100)]);
}

// The render callback's clicks and their predicted instants; allocation-free once built.
struct Clicker {
    std::vector<Instant> predicted = std::vector<Instant>(4096);
    std::atomic<std::size_t> count{0};
    Instant next{};
    void render(std::span<float> stereo, const platform::RenderTime& time) {
        std::fill(stereo.begin(), stereo.end(), 0.0f);
        if (next == Instant{}) next = time.sounds + settle;
        for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
            const Instant t = time.sounds + platform::frames_span(static_cast<std::int64_t>(i), time.rate);
            if (t < next) continue;
            const std::size_t k = count.load(std::memory_order_relaxed);
            if (k < predicted.size()) {
                stereo[2 * i] = stereo[2 * i + 1] = click_level;
                predicted[k] = t;
                count.store(k + 1, std::memory_order_release);
            }
            next += click_every;
        }
    }
};

struct Figures {
    std::vector<double> played, captured, captured_arrival, floor;
};

// The earlier of two recordings' instants for each click (both bound it from above), paired as
// differences() pairs them.
std::vector<Instant> earlier(const std::vector<Instant>& a, const std::vector<Instant>& b) {
    std::vector<Instant> out;
    for (Instant x : a) {
        auto it = std::lower_bound(b.begin(), b.end(), x - 50ms);
        out.push_back(it != b.end() && *it < x + 50ms ? std::min(x, *it) : x);
    }
    return out;
}

void measure_playback(const pulse::Connection& c, Millis span, Figures& f) {
    const std::size_t frames = static_cast<std::size_t>((span + settle + 2s).count()) * rate / 1000;
    Recorder first(c, "speakers.monitor", frames), second(c, "speakers.monitor", frames);
    Clicker clicker;
    std::atomic<bool> running{true};
    Guarded<std::string> output{std::string()};
    const platform::PlaybackLink link{[&] { return running.load(); }, output,
                                      [&](std::span<float> stereo, const platform::RenderTime& time) {
                                          clicker.render(stereo, time);
                                      }};
    const Instant start = now();
    std::thread player([&] {
        while (running)
            if (auto s = platform::play(link, ""); !s) std::fprintf(stderr, "play: %s\n", s.error().report().c_str());
    });
    std::this_thread::sleep_for(span + settle);
    running = false;
    player.join();
    std::this_thread::sleep_for(200ms);
    first.stop();
    second.stop();
    std::vector<Instant> predicted(clicker.predicted.begin(),
                                   clicker.predicted.begin() + static_cast<long>(clicker.count.load()));
    const auto a = recorded_clicks(first.track(), start + settle), b = recorded_clicks(second.track(), start + settle);
    f.played = differences(predicted, earlier(a, b));
    f.floor = differences(a, b);
}

// A plain libpulse stream that plays a click every 250 ms of its own frames into `sink`.
class ClickStream {
public:
    ClickStream(const pulse::Connection& c, const std::string& sink) : c_(c) {
        pulse::Lock lock(c.mainloop());
        auto info = pulse::find_sink(c, sink);
        if (!info || !*info) throw std::runtime_error("no sink " + sink);
        auto s = pulse::open_playback(c, **info, pulse::playback_attr((*info)->format), on_write, this);
        if (!s) throw std::runtime_error(s.error().report());
        channels_ = (*info)->format.channels;
        stream_ = std::move(*s);
    }
    ~ClickStream() {
        pulse::Lock lock(c_.mainloop());
        stream_.reset();
    }

private:
    static void on_write(pa_stream* s, std::size_t nbytes, void* data) {
        auto* self = static_cast<ClickStream*>(data);
        const std::size_t frame = sizeof(float) * self->channels_;
        void* buffer = nullptr;
        if (pa_stream_begin_write(s, &buffer, &nbytes) < 0 || !buffer) return;
        auto* out = static_cast<float*>(buffer);
        const std::size_t frames = nbytes / frame;
        const auto every = static_cast<std::uint64_t>(rate) * click_every.count() / 1000;
        std::memset(out, 0, frames * frame);
        for (std::size_t i = 0; i < frames; ++i, ++self->frame_)
            if (self->frame_ % every == 0)
                for (unsigned ch = 0; ch < self->channels_; ++ch) out[i * self->channels_ + ch] = click_level;
        pa_stream_write(s, buffer, frames * frame, nullptr, 0, PA_SEEK_RELATIVE);
    }

    const pulse::Connection& c_;
    unsigned channels_ = 2;
    std::uint64_t frame_ = 0;  // the mainloop thread's
    std::unique_ptr<pulse::Stream> stream_;
};

void measure_capture(const pulse::Connection& c, Millis span, Figures& f) {
    const std::size_t frames = static_cast<std::size_t>((span + settle + 4s).count()) * rate / 1000;
    std::mutex mutex;
    Track captured, arrived;  // mutex; the deliveries as the capture stamps them, and by their arrival
    captured.reserve(frames);
    arrived.stamps.reserve(frames / 32);
    std::atomic<bool> running{true};
    platform::CaptureTarget target{[](std::uint32_t) {},
                                   [&](const float* samples, std::size_t count, unsigned channels, Instant at) {
                                       const Instant arrival = now();
                                       std::lock_guard lock(mutex);
                                       arrived.stamps.emplace_back(static_cast<std::int64_t>(captured.left.size()),
                                                                   arrival);
                                       captured.stamps.emplace_back(static_cast<std::int64_t>(captured.left.size()), at);
                                       for (std::size_t i = 0; i < count / channels; ++i)
                                           captured.left.push_back(samples[i * channels]);
                                   }};
    Status result;
    std::thread capture([&] { result = platform::capture([&] { return running.load(); }, target); });
    auto flowing = [&] {
        std::lock_guard lock(mutex);
        return !captured.left.empty();
    };
    for (int i = 0; i < 100 && !flowing(); ++i) std::this_thread::sleep_for(50ms);
    {
        Recorder recorder(c, "quillotone_capture.monitor", frames);
        ClickStream clicks(c, "quillotone_capture");
        const Instant start = now();
        std::this_thread::sleep_for(span + settle);
        recorder.stop();
        running = false;
        capture.join();
        if (!result) std::fprintf(stderr, "capture: %s\n", result.error().report().c_str());
        // The capture's instant of a click: its delivery's, moved on to its frame.
        std::vector<Instant> predicted;
        for (std::int64_t n : clicks_in(captured)) {
            auto it = std::upper_bound(captured.stamps.begin(), captured.stamps.end(), std::make_pair(n, Instant::max()));
            if (it == captured.stamps.begin()) continue;
            --it;
            const Instant at = it->second + platform::frames_span(n - it->first, rate);
            if (at >= start + settle) predicted.push_back(at);
        }
        f.captured = differences(predicted, recorded_clicks(recorder.track(), start + settle));
        // The capture's own callbacks bound when their first frames played too.
        arrived.left = captured.left;
        f.captured_arrival = differences(predicted, recorded_clicks(arrived, start + settle));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Millis span(1000 * (argc > 1 ? std::stoi(argv[1]) : 20));
    std::printf("| Server | Instant | Clicks | Median (ms) | p99 \\|d\\| (ms) | Max \\|d\\| (ms) | p99 \\|d − median\\| (ms) |\n"
                "|---|---|---|---|---|---|---|\n");
    struct Stack {
        ServerKind kind;
        bool native;
        const char* name;
        const char* key;
    };
    for (const Stack& stack : {Stack{ServerKind::pulseaudio, false, "PulseAudio", "pulseaudio"},
                               Stack{ServerKind::pipewire, true, "PipeWire (native)", "native"},
                               Stack{ServerKind::pipewire, false, "PipeWire (pipewire-pulse)", "pipewire-pulse"}}) {
        if (argc > 2 && std::string(argv[2]) != stack.key) continue;
        testing::SoundServer server(stack.kind, {{"speakers", "Speakers"}});
        server.select();
        platform::use_backend(stack.native ? platform::pipewire_backend() : platform::pulse_backend());
        auto c = pulse::Connection::open();
        if (!c) return std::fprintf(stderr, "%s\n", c.error().report().c_str()), 1;
        Figures f;
        measure_playback(**c, span, f);
        measure_capture(**c, span, f);
        row(stack.name, "recorder floor (monitor twice)", f.floor);
        row(stack.name, "playback: predicted − recorded", f.played);
        row(stack.name, "capture: predicted − recorded", f.captured);
        row(stack.name, "capture: predicted − its own arrivals", f.captured_arrival);
        std::fflush(stdout);
        platform::use_backend(nullptr);
    }
    return 0;
}
