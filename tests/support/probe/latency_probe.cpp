// End-to-end latency probe: records a monitor source on each of two sound servers, puts both recordings on
// one CLOCK_MONOTONIC time axis, optionally plays a click train into the first server, and pairs click
// onsets to report latency, lost clicks and audible gaps as one JSON object on standard output.
// Single-threaded: both contexts and all streams run on one pa_mainloop driven from main().
//
// The signal: a continuous 200 Hz tone at -26 dBFS with a 6 ms cosine burst at -6 dBFS every 250 ms on top.
// Each burst's frequency (1000 + 500·k Hz, k = click index mod 8) names the click, so a reference click
// pairs only with an output click of the same name: pairing stays right for latencies up to 8 intervals.
// The tone shows dropouts: a gap is a run of at least 2 ms in which every sample stays 20 dB under the
// tone's level, between stretches where the tone is present. An output gap that repeats a reference gap one
// latency later is counted apart, as inherited: it happened before the transport.
//
// On every CPU a watcher thread at the highest real-time priority (when allowed) wakes every millisecond and
// notes each time it woke late by --stall-ms or more: then that CPU stood still (on a virtual machine, the
// host took it away), with whatever sound server or transport thread ran there. Output gaps that fall into
// such a stall are reported apart too, since no transport with a buffer shorter than the stall can avoid them.
#include <pulse/pulseaudio.h>

#include "stall_watch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr uint32_t rate = 48000;
constexpr uint8_t channels = 2;
constexpr size_t frame_bytes = sizeof(float) * channels;

// The click train. Amplitudes are linear full scale; the analysis measures levels from the recording, so a
// volume other than 100 % on either side shifts nothing.
constexpr double tone_hz = 200.0;
constexpr double tone_amp = 0.05;
constexpr double click_amp = 0.5;
constexpr double click_ms = 6.0;
constexpr double click_fade_ms = 1.0;
constexpr int click_ids = 8;
constexpr double id_base_hz = 1000.0;
constexpr double id_step_hz = 500.0;
// Goertzel window for naming a click: 5 ms resolves 500 Hz steps and fits inside the burst.
constexpr size_t id_window = rate * 5 / 1000;

double monotonic_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Options {
    std::string ref_server;
    std::string out_server;
    std::string ref_source;  // empty: monitor of the played (or default) sink
    std::string out_source;  // empty: monitor of the output server's default sink
    std::string play_sink;   // empty: the reference server's default sink
    bool play = true;
    double duration_s = 60.0;
    double interval_s = 0.25;
    double lead_s = 1.0;
    double settle_s = 1.0;
    double tail_s = -1.0;  // < 0: the pairing window
    double fragment_ms = 2.0;      // the output side: keeps its sink at a sound card's short period
    double ref_fragment_ms = 10.0;  // the reference side: long enough that the transport's own capture
                                    // request sets how often the played sink renders, as on a desktop
    double gap_ms = 2.0;
    double stall_ms = 4.0;
    std::string onsets_path;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "latency_probe: %s\n", what.c_str());
    std::exit(1);
}

// ---- libpulse handles ----

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextFree {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};
struct StreamFree {
    void operator()(pa_stream* s) const {
        pa_stream_disconnect(s);
        pa_stream_unref(s);
    }
};
struct OperationFree {
    void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using Mainloop = std::unique_ptr<pa_mainloop, MainloopFree>;
using Context = std::unique_ptr<pa_context, ContextFree>;
using Stream = std::unique_ptr<pa_stream, StreamFree>;
using Operation = std::unique_ptr<pa_operation, OperationFree>;

// Runs the loop until `done` or the deadline; false on timeout.
bool run_until(pa_mainloop* ml, const std::function<bool()>& done, double timeout_s) {
    const double deadline = monotonic_s() + timeout_s;
    while (!done()) {
        const double left = deadline - monotonic_s();
        if (left <= 0) return false;
        const int wait_us = static_cast<int>(std::min(left, 0.05) * 1e6);
        if (pa_mainloop_prepare(ml, wait_us) < 0 || pa_mainloop_poll(ml) < 0 || pa_mainloop_dispatch(ml) < 0)
            fail("main loop failed");
    }
    return true;
}

void wait_operation(pa_mainloop* ml, pa_operation* op, const char* what) {
    if (op == nullptr) fail(std::string(what) + ": could not start");
    Operation hold(op);
    if (!run_until(ml, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, 10.0))
        fail(std::string(what) + ": no answer");
}

Context connect(pa_mainloop* ml, const std::string& server, const char* name) {
    Context c(pa_context_new(pa_mainloop_get_api(ml), name));
    if (!c) fail("pa_context_new failed");
    if (pa_context_connect(c.get(), server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        fail(server + ": " + pa_strerror(pa_context_errno(c.get())));
    pa_context* raw = c.get();
    const bool ready = run_until(ml,
                                 [raw] {
                                     const auto st = pa_context_get_state(raw);
                                     return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
                                 },
                                 10.0);
    if (!ready || pa_context_get_state(raw) != PA_CONTEXT_READY)
        fail(server + ": " + pa_strerror(pa_context_errno(raw)));
    return c;
}

std::string default_sink(pa_mainloop* ml, pa_context* c) {
    std::string name;
    auto cb = [](pa_context*, const pa_server_info* i, void* ud) {
        if (i != nullptr && i->default_sink_name != nullptr) *static_cast<std::string*>(ud) = i->default_sink_name;
    };
    wait_operation(ml, pa_context_get_server_info(c, cb, &name), "server info");
    if (name.empty()) fail("server has no default sink");
    return name;
}

struct SinkFacts {
    bool found = false;
    std::string monitor;
    pa_sink_state_t state = PA_SINK_INVALID_STATE;
};

SinkFacts sink_facts(pa_mainloop* ml, pa_context* c, const std::string& sink) {
    SinkFacts facts;
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
        if (eol != 0 || i == nullptr) return;
        auto* f = static_cast<SinkFacts*>(ud);
        f->found = true;
        f->monitor = i->monitor_source_name != nullptr ? i->monitor_source_name : "";
        f->state = i->state;
    };
    wait_operation(ml, pa_context_get_sink_info_by_name(c, sink.c_str(), cb, &facts), "sink info");
    return facts;
}

// ---- recording ----

// One record stream: the mono mix of every frame it delivered, and for each fragment the index of its
// first frame and the monotonic time at which that frame was captured.
struct Recording {
    std::string source;
    Stream stream;
    std::vector<float> mono;
    std::vector<std::pair<uint64_t, double>> stamps;
    uint64_t hole_frames = 0;
    bool keep = false;  // false while settling: data is read and dropped
};

void on_read(pa_stream* s, size_t, void* ud) {
    auto* rec = static_cast<Recording*>(ud);
    const double now = monotonic_s();
    // Stamp by arrival: the newest frame in the client buffer was rendered about now (a monitor forwards each
    // block as the sink renders it, within one fragment), so the frame at the read index was rendered
    // `readable` frames earlier. The servers' own latency reports are no help here: a monitor reports minus
    // the monitored sink's latency, which for a tunnel sink is the remote server's estimate, and it wanders.
    const size_t readable = pa_stream_readable_size(s);
    if (readable == static_cast<size_t>(-1)) fail("readable size failed");
    double first_t = now - static_cast<double>(readable / frame_bytes) / rate;
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0) fail("peek failed");
        if (bytes == 0) break;
        const size_t frames = bytes / frame_bytes;
        if (rec->keep) {
            rec->stamps.emplace_back(rec->mono.size(), first_t);
            if (data == nullptr) {
                rec->mono.insert(rec->mono.end(), frames, 0.0f);
                rec->hole_frames += frames;
            } else {
                const auto* f = static_cast<const float*>(data);
                for (size_t i = 0; i < frames; ++i) rec->mono.push_back(0.5f * (f[2 * i] + f[2 * i + 1]));
            }
        }
        first_t += static_cast<double>(frames) / rate;
        pa_stream_drop(s);
    }
}

const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, channels};

Stream open_record(pa_mainloop* ml, pa_context* c, Recording& rec, double fragment_ms) {
    Stream s(pa_stream_new(c, "latency probe", &format, nullptr));
    if (!s) fail("pa_stream_new failed");
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(std::lround(fragment_ms * rate / 1000.0)) * frame_bytes;
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    pa_stream_set_read_callback(s.get(), on_read, &rec);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s.get(), rec.source.c_str(), &attr, flags) < 0)
        fail(rec.source + ": " + pa_strerror(pa_context_errno(c)));
    pa_stream* raw = s.get();
    const bool ready = run_until(ml,
                                 [raw] {
                                     const auto st = pa_stream_get_state(raw);
                                     return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
                                 },
                                 10.0);
    if (!ready || pa_stream_get_state(raw) != PA_STREAM_READY)
        fail(rec.source + ": record stream failed: " + pa_strerror(pa_context_errno(c)));
    return s;
}

// Opens the record stream on a sink's monitor. A null sink that nothing plays into renders its first block
// two seconds long, so the first data would come two seconds late: suspending the sink while the stream
// connects avoids that. A running sink is left alone, so that the system under test is not disturbed.
void start_recording(pa_mainloop* ml, pa_context* c, Recording& rec, const std::string& sink, double fragment_ms) {
    bool suspend = false;
    if (!sink.empty()) {
        const SinkFacts f = sink_facts(ml, c, sink);
        suspend = f.found && f.state != PA_SINK_RUNNING;
    }
    if (suspend) {
        auto done = [](pa_context*, int, void*) {};
        wait_operation(ml, pa_context_suspend_sink_by_name(c, sink.c_str(), 1, done, nullptr), "suspend");
    }
    rec.stream = open_record(ml, c, rec, fragment_ms);
    if (suspend) {
        auto done = [](pa_context*, int, void*) {};
        wait_operation(ml, pa_context_suspend_sink_by_name(c, sink.c_str(), 0, done, nullptr), "resume");
    }
}

// ---- the click train ----

struct Player {
    Stream stream;
    uint64_t frame = 0;
    uint64_t lead_frames = 0;
    uint64_t interval_frames = 0;
    uint64_t clicks = 0;
    std::vector<float> scratch;
};

float sample_at(const Player& p, uint64_t n) {
    const double t = static_cast<double>(n) / rate;
    double x = tone_amp * std::sin(2.0 * std::numbers::pi * tone_hz * t);
    if (n >= p.lead_frames) {
        const uint64_t since = n - p.lead_frames;
        const uint64_t index = since / p.interval_frames;
        const uint64_t m = since % p.interval_frames;
        const auto click_frames = static_cast<uint64_t>(click_ms * rate / 1000.0);
        if (index < p.clicks && m < click_frames) {
            const double f = id_base_hz + id_step_hz * static_cast<double>(index % click_ids);
            const double tm = static_cast<double>(m) / rate;
            const double fade_frames = click_fade_ms * rate / 1000.0;
            const double left = static_cast<double>(click_frames - m);
            const double env = left < fade_frames ? 0.5 - 0.5 * std::cos(std::numbers::pi * left / fade_frames) : 1.0;
            // A cosine starts at its peak, so the onset is the burst's first sample.
            x += click_amp * env * std::cos(2.0 * std::numbers::pi * f * tm);
        }
    }
    return static_cast<float>(x);
}

void on_write(pa_stream* s, size_t bytes, void* ud) {
    auto* p = static_cast<Player*>(ud);
    const size_t frames = bytes / frame_bytes;
    p->scratch.resize(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        const float x = sample_at(*p, p->frame + i);
        p->scratch[2 * i] = x;
        p->scratch[2 * i + 1] = x;
    }
    p->frame += frames;
    pa_stream_write(s, p->scratch.data(), frames * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE);
}

Stream open_playback(pa_mainloop* ml, pa_context* c, Player& p, const std::string& sink) {
    Stream s(pa_stream_new(c, "latency probe clicks", &format, nullptr));
    if (!s) fail("pa_stream_new failed");
    // Where the clicks enter is measured by the reference monitor, so this buffer only has to be safe
    // against underruns on a busy machine (an underrun here would show as a gap on both sides).
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(rate / 4) * frame_bytes;
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    pa_stream_set_write_callback(s.get(), on_write, &p);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(s.get(), sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
        fail(sink + ": " + pa_strerror(pa_context_errno(c)));
    pa_stream* raw = s.get();
    const bool ready = run_until(ml,
                                 [raw] {
                                     const auto st = pa_stream_get_state(raw);
                                     return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
                                 },
                                 10.0);
    if (!ready || pa_stream_get_state(raw) != PA_STREAM_READY)
        fail(sink + ": playback stream failed: " + pa_strerror(pa_context_errno(c)));
    return s;
}

// ---- analysis ----

struct Onset {
    uint64_t frame = 0;
    double t = 0;
    int id = -1;
};

// Level of the tone: the 80th percentile of |x| (clicks take under 3 % of the time; a sine exceeds 95 % of
// its peak for a fifth of the time), ignoring the silent start before the tone arrives.
double tone_level(const std::vector<float>& x) {
    std::vector<float> a;
    a.reserve(x.size());
    for (float v : x)
        if (std::fabs(v) > 1e-4f) a.push_back(std::fabs(v));
    if (a.size() < rate / 10) return 0.0;
    auto nth = a.begin() + static_cast<std::ptrdiff_t>(a.size() * 8 / 10);
    std::nth_element(a.begin(), nth, a.end());
    return *nth;
}

// Render time of frame n. Each fragment's stamp, carried forward at the sample rate, says when frame n was
// rendered; the median over the fragments within five seconds smooths the jitter of single latency readings
// and the bursts of sinks that render on demand (a tunnel sink fills the remote buffer in large blocks).
// Every sink here is clocked by CLOCK_MONOTONIC, so the sample rate is exact on this time axis.
double time_of(const Recording& rec, uint64_t n) {
    const auto span = static_cast<uint64_t>(rate * 5);
    const uint64_t lo = n > span ? n - span : 0;
    auto first = std::lower_bound(rec.stamps.begin(), rec.stamps.end(), std::make_pair(lo, -1e300));
    std::vector<double> guesses;
    for (auto it = first; it != rec.stamps.end() && it->first <= n + span; ++it)
        guesses.push_back(it->second + (static_cast<double>(n) - static_cast<double>(it->first)) / rate);
    if (guesses.empty()) return NAN;
    auto mid = guesses.begin() + static_cast<std::ptrdiff_t>(guesses.size() / 2);
    std::nth_element(guesses.begin(), mid, guesses.end());
    return *mid;
}

int click_id(const std::vector<float>& x, uint64_t start) {
    if (start + id_window > x.size()) return -1;
    int best = -1;
    double best_power = 0;
    for (int k = 0; k < click_ids; ++k) {
        const double f = id_base_hz + id_step_hz * k;
        const double w = 2.0 * std::numbers::pi * f / rate;
        const double coeff = 2.0 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < id_window; ++i) {
            const double s0 = x[start + i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        if (power > best_power) {
            best_power = power;
            best = k;
        }
    }
    return best;
}

// An onset is the first sample above five times the tone level after at least 50 ms below it.
std::vector<Onset> find_onsets(const Recording& rec, double level) {
    std::vector<Onset> out;
    const double threshold = 5.0 * level;
    const auto holdoff = static_cast<uint64_t>(rate / 20);
    uint64_t quiet = holdoff;
    for (uint64_t n = 0; n < rec.mono.size(); ++n) {
        if (std::fabs(rec.mono[n]) > threshold) {
            if (quiet >= holdoff) out.push_back({n, time_of(rec, n), click_id(rec.mono, n)});
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

struct Gaps {
    int count = 0;
    double total_ms = 0;
    double longest_ms = 0;
    std::vector<double> at;  // monotonic time of each gap's start
    std::vector<double> ms;  // and its length
};

Gaps find_gaps(const Recording& rec, double level, double min_ms) {
    Gaps g;
    const double quiet = 0.1 * level;  // 20 dB under the tone
    const auto min_frames = static_cast<uint64_t>(min_ms * rate / 1000.0);
    bool heard = false;
    uint64_t run = 0;
    for (uint64_t n = 0; n < rec.mono.size(); ++n) {
        const double a = std::fabs(rec.mono[n]);
        if (a < quiet) {
            ++run;
            continue;
        }
        if (heard && run >= min_frames) {
            const double ms = static_cast<double>(run) * 1000.0 / rate;
            ++g.count;
            g.total_ms += ms;
            g.longest_ms = std::max(g.longest_ms, ms);
            g.at.push_back(time_of(rec, n - run));
            g.ms.push_back(ms);
        }
        run = 0;
        if (a >= 0.5 * level) heard = true;
    }
    return g;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // Nearest rank.
    const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

std::string num(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

void usage() {
    std::fprintf(stderr,
                 "usage: latency_probe --ref SERVER --out SERVER [--ref-source NAME] [--out-source NAME]\n"
                 "         [--play-sink NAME] [--no-play] [--duration S] [--interval S] [--lead S] [--settle S]\n"
                 "         [--tail S] [--fragment-ms MS] [--ref-fragment-ms MS] [--gap-ms MS] [--stall-ms MS]\n"
                 "         [--onsets FILE]\n"
                 "SERVER is a libpulse address such as unix:/run/a/native. Without --no-play the probe plays\n"
                 "the click train into the reference server's default sink (or --play-sink) and records its\n"
                 "monitor; the output side records the monitor of the output server's default sink.\n"
                 "--stall-ms 0 runs no stall watchers (they preempt every CPU a thousand times a second).\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        auto number = [&]() {
            const std::string v = value();
            char* end = nullptr;
            const double d = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0' || !(d >= 0)) usage();
            return d;
        };
        if (a == "--ref") o.ref_server = value();
        else if (a == "--out") o.out_server = value();
        else if (a == "--ref-source") o.ref_source = value();
        else if (a == "--out-source") o.out_source = value();
        else if (a == "--play-sink") o.play_sink = value();
        else if (a == "--no-play") o.play = false;
        else if (a == "--duration") o.duration_s = number();
        else if (a == "--interval") o.interval_s = number();
        else if (a == "--lead") o.lead_s = number();
        else if (a == "--settle") o.settle_s = number();
        else if (a == "--tail") o.tail_s = number();
        else if (a == "--fragment-ms") o.fragment_ms = number();
        else if (a == "--ref-fragment-ms") o.ref_fragment_ms = number();
        else if (a == "--gap-ms") o.gap_ms = number();
        else if (a == "--stall-ms") o.stall_ms = number();
        else if (a == "--onsets") o.onsets_path = value();
        else usage();
    }
    if (o.ref_server.empty() || o.out_server.empty() || o.interval_s < 0.05 || o.fragment_ms <= 0 || o.ref_fragment_ms <= 0) usage();
    if (o.tail_s < 0) o.tail_s = o.interval_s * click_ids;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    Mainloop ml(pa_mainloop_new());
    if (!ml) fail("pa_mainloop_new failed");
    Context ref_ctx = connect(ml.get(), opt.ref_server, "latency probe (reference)");
    Context out_ctx = connect(ml.get(), opt.out_server, "latency probe (output)");

    std::string play_sink = opt.play_sink;
    if (play_sink.empty()) play_sink = default_sink(ml.get(), ref_ctx.get());
    Recording ref;
    std::string ref_sink;
    ref.source = opt.ref_source;
    if (ref.source.empty()) {
        ref_sink = play_sink;
        ref.source = sink_facts(ml.get(), ref_ctx.get(), ref_sink).monitor;
    }
    Recording out;
    std::string out_sink;
    out.source = opt.out_source;
    if (out.source.empty()) {
        out_sink = default_sink(ml.get(), out_ctx.get());
        out.source = sink_facts(ml.get(), out_ctx.get(), out_sink).monitor;
    }
    if (ref.source.empty() || out.source.empty()) fail("no monitor source found");

    quillotone::testing::StallWatch stalls(opt.stall_ms);
    start_recording(ml.get(), ref_ctx.get(), ref, ref_sink, opt.ref_fragment_ms);
    start_recording(ml.get(), out_ctx.get(), out, out_sink, opt.fragment_ms);
    // Let both sinks settle on the latency the new streams asked for before anything is measured.
    run_until(ml.get(), [] { return false; }, opt.settle_s);
    ref.keep = out.keep = true;

    Player player;
    player.lead_frames = static_cast<uint64_t>(opt.lead_s * rate);
    player.interval_frames = static_cast<uint64_t>(std::lround(opt.interval_s * rate));
    player.clicks = static_cast<uint64_t>(opt.duration_s / opt.interval_s);
    if (opt.play) player.stream = open_playback(ml.get(), ref_ctx.get(), player, play_sink);
    const double run_s = opt.lead_s + opt.duration_s + opt.tail_s;
    run_until(ml.get(),
              [&] {
                  const bool ref_ok = PA_STREAM_IS_GOOD(pa_stream_get_state(ref.stream.get()));
                  const bool out_ok = PA_STREAM_IS_GOOD(pa_stream_get_state(out.stream.get()));
                  if (!ref_ok || !out_ok) fail("a record stream ended early");
                  return false;
              },
              run_s);
    player.stream.reset();
    ref.stream.reset();
    out.stream.reset();
    stalls.stop();

    const double ref_level = tone_level(ref.mono);
    const double out_level = tone_level(out.mono);
    if (ref_level <= 0) fail("no signal on the reference monitor " + ref.source);
    const std::vector<Onset> sent = find_onsets(ref, ref_level);
    const std::vector<Onset> heard = out_level > 0 ? find_onsets(out, out_level) : std::vector<Onset>{};
    const Gaps ref_gaps = find_gaps(ref, ref_level, opt.gap_ms);
    const Gaps out_gaps = out_level > 0 ? find_gaps(out, out_level, opt.gap_ms) : Gaps{};

    // Pair each reference click with the first output click of the same name inside the window.
    const double window = opt.interval_s * click_ids;
    const double early = 0.005;  // time-stamp noise may put a near-zero latency slightly below zero
    std::vector<bool> used(heard.size(), false);
    std::vector<double> latency_ms;
    std::vector<std::pair<double, double>> pairs;  // reference time, latency
    size_t from = 0;
    for (const Onset& r : sent) {
        while (from < heard.size() && heard[from].t < r.t - early) ++from;
        for (size_t j = from; j < heard.size() && heard[j].t < r.t + window; ++j) {
            if (used[j] || heard[j].id != r.id) continue;
            used[j] = true;
            latency_ms.push_back((heard[j].t - r.t) * 1000.0);
            pairs.emplace_back(r.t, latency_ms.back());
            break;
        }
    }
    const auto spurious = static_cast<long>(std::count(used.begin(), used.end(), false));

    // An output gap that repeats a gap of the reference, one latency earlier, came from upstream (the
    // reference server or the probe's own playback) and is not the transport's.
    Gaps own;
    int inherited = 0;
    int stalled = 0;  // own gaps inside a CPU stall
    auto in_stall = [&](double g) {
        // The gap's stamp is the time its audio was due; the sink renders it once the machine runs again.
        return std::any_of(stalls.stalls().begin(), stalls.stalls().end(), [&](const auto& st) {
            return g >= st.first - 0.02 && g <= st.first + st.second + 0.03;
        });
    };
    for (size_t i = 0; i < out_gaps.at.size(); ++i) {
        const double g = out_gaps.at[i];
        double lat = NAN;
        for (const auto& [rt, ms] : pairs)
            if (std::isnan(lat) || std::fabs(rt + ms / 1000.0 - g) < std::fabs(rt + lat / 1000.0 - g)) lat = ms;
        const bool mirrored = !std::isnan(lat) && std::any_of(ref_gaps.at.begin(), ref_gaps.at.end(), [&](double r) {
            return std::fabs(r - (g - lat / 1000.0)) < 0.015;
        });
        if (mirrored) {
            ++inherited;
            continue;
        }
        if (in_stall(g)) ++stalled;
        ++own.count;
        own.total_ms += out_gaps.ms[i];
        own.longest_ms = std::max(own.longest_ms, out_gaps.ms[i]);
        own.at.push_back(g);
    }

    if (!opt.onsets_path.empty()) {
        if (FILE* f = std::fopen(opt.onsets_path.c_str(), "w")) {
            const double t0 = sent.empty() ? 0.0 : sent.front().t;
            std::fprintf(f, "# seconds since first reference click, latency ms\n");
            for (const auto& [t, ms] : pairs) std::fprintf(f, "%.4f %.3f\n", t - t0, ms);
            for (double t : own.at) std::fprintf(f, "# output gap at %.4f\n", t - t0);
            for (double t : ref_gaps.at) std::fprintf(f, "# reference gap at %.4f\n", t - t0);
            for (const auto& [t, len] : stalls.stalls())
                std::fprintf(f, "# CPU stall at %.4f, %.1f ms\n", t - t0, len * 1000.0);
            std::fclose(f);
        }
    }

    // The first and last ten pairs show whether the latency creeps.
    std::vector<double> first(latency_ms.begin(), latency_ms.begin() + std::min<std::ptrdiff_t>(10, std::ssize(latency_ms)));
    std::vector<double> last(latency_ms.end() - std::min<std::ptrdiff_t>(10, std::ssize(latency_ms)), latency_ms.end());
    std::printf(
        "{\"ref_source\":%s,\"out_source\":%s,\"clicks_scheduled\":%llu,\"clicks_sent\":%zu,\"clicks_paired\":%zu,"
        "\"clicks_lost\":%zu,\"spurious\":%ld,\"latency_ms\":{\"median\":%s,\"p95\":%s,\"min\":%s,\"max\":%s,"
        "\"first10\":%s,\"last10\":%s},\"gaps\":{\"count\":%d,\"total_ms\":%s,\"longest_ms\":%s},"
        "\"inherited_gaps\":%d,\"gaps_in_stalls\":%d,\"stalls\":{\"count\":%zu,\"longest_ms\":%s,"
        "\"realtime\":%s},\"ref_gaps\":%d,\"ref_level\":%s,\"out_level\":%s,\"hole_frames\":%llu}\n",
        quoted(ref.source).c_str(), quoted(out.source).c_str(),
        static_cast<unsigned long long>(opt.play ? player.clicks : 0), sent.size(), latency_ms.size(),
        sent.size() - latency_ms.size(), spurious, num(percentile(latency_ms, 50)).c_str(),
        num(percentile(latency_ms, 95)).c_str(), num(percentile(latency_ms, 0)).c_str(),
        num(percentile(latency_ms, 100)).c_str(), num(percentile(first, 50)).c_str(),
        num(percentile(last, 50)).c_str(), own.count, num(own.total_ms).c_str(),
        num(own.longest_ms).c_str(), inherited, stalled, stalls.stalls().size(), num(stalls.longest_ms()).c_str(),
        stalls.realtime() ? "true" : "false", ref_gaps.count, num(ref_level).c_str(), num(out_level).c_str(),
        static_cast<unsigned long long>(ref.hole_frames + out.hole_frames));
    return 0;
}
