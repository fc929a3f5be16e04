// Sync probe: plays a steady tone with short noise bursts into the first sound server, records that sink's
// monitor (the reference) and the second server's output monitor, each twice, on one pa_mainloop, so every
// stream is timed on this process's CLOCK_MONOTONIC; then finds each burst in both recordings and writes, per
// burst, the reference instant and the offset of the output (and of each second recording, the recorder's
// own floor) to a file, and a JSON summary on standard output.
//
// The signal: a 200 Hz tone at -26 dBFS and, from the lead-in on, 5 ms of white noise at -6 dBFS at random
// intervals of 0.5 to 1 s. No two stretches of intervals look alike, so the bursts pair without names, and the
// noise correlates with a single sharp peak. A run of hard silence on the output monitor is a gap.
#include <pulse/pulseaudio.h>

#include "burst_align.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using quillotone::testing::Timeline;

constexpr uint32_t rate = 48000;
constexpr uint8_t channels = 2;
constexpr size_t frame_bytes = sizeof(float) * channels;

constexpr double tone_hz = 200.0;
constexpr double tone_amp = 0.05;
constexpr double burst_amp = 0.5;
constexpr uint64_t burst_frames = rate * 5 / 1000;
constexpr uint64_t burst_fade = rate / 4000;  // 0.25 ms
constexpr double min_interval_s = 0.5;
constexpr double max_interval_s = 1.0;
// Onsets: the high-passed tone stays near 0.0007, a burst's differences reach 0.5 and more.
constexpr float onset_threshold = 0.02f;
constexpr uint64_t onset_holdoff = rate / 5;
// Hard silence: a 200 Hz tone at this level is under 1e-5 for well under a frame.
constexpr float silence_floor = 1e-5f;
constexpr float heard_level = 0.5f * static_cast<float>(tone_amp);

double clock_s(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double monotonic_s() { return clock_s(CLOCK_MONOTONIC); }

struct Options {
    std::string ref_server;
    std::string out_server;
    std::string ref_source;
    std::string out_source;
    std::string play_sink;
    double duration_s = 60.0;
    double lead_s = 1.0;
    double settle_s = 1.0;
    double tail_s = 2.0;
    double ref_fragment_ms = 2.0;
    double out_fragment_ms = 2.0;
    double gap_ms = 1.0;
    double min_score = 0.5;
    unsigned seed = 1;
    std::string bursts_path;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "sync_probe: %s\n", what.c_str());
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

struct Recording {
    std::string source;
    Stream stream;
    std::vector<float> mono;
    std::vector<Timeline::Stamp> stamps;
    uint64_t hole_frames = 0;
    bool keep = false;
};

// Stamped by arrival: the newest frame in the client buffer was rendered about now, so the frame at the read
// index was rendered `readable` frames earlier. A late wake-up only makes a stamp late, which the lower
// envelope of Timeline discounts.
void on_read(pa_stream* s, size_t, void* ud) {
    auto* rec = static_cast<Recording*>(ud);
    const double now = monotonic_s();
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
            rec->stamps.push_back({rec->mono.size(), first_t});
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
    Stream s(pa_stream_new(c, "sync probe", &format, nullptr));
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

// Both recordings of one monitor open while its sink is suspended (when it is idle), so that an idle
// PulseAudio null sink does not render its long first block into them.
void start_recordings(pa_mainloop* ml, pa_context* c, Recording& a, Recording& b, const std::string& sink,
                      double fragment_ms) {
    bool suspend = false;
    if (!sink.empty()) {
        const SinkFacts f = sink_facts(ml, c, sink);
        suspend = f.found && f.state != PA_SINK_RUNNING;
    }
    auto done = [](pa_context*, int, void*) {};
    if (suspend) wait_operation(ml, pa_context_suspend_sink_by_name(c, sink.c_str(), 1, done, nullptr), "suspend");
    a.stream = open_record(ml, c, a, fragment_ms);
    b.stream = open_record(ml, c, b, fragment_ms);
    if (suspend) wait_operation(ml, pa_context_suspend_sink_by_name(c, sink.c_str(), 0, done, nullptr), "resume");
}

// ---- the signal ----

struct Player {
    Stream stream;
    uint64_t frame = 0;
    std::vector<uint64_t> starts;  // first frame of each burst
    std::vector<float> noise;      // burst_frames per burst
    size_t next = 0;               // first burst not yet wholly played
    std::vector<float> scratch;
};

void plan(Player& p, const Options& o) {
    std::mt19937_64 gen(o.seed);
    std::uniform_real_distribution<double> interval(min_interval_s, max_interval_s);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    double t = o.lead_s;
    while (t < o.lead_s + o.duration_s) {
        p.starts.push_back(static_cast<uint64_t>(std::llround(t * rate)));
        for (uint64_t i = 0; i < burst_frames; ++i) {
            const uint64_t edge = std::min(i, burst_frames - 1 - i);
            const float env = edge < burst_fade
                                  ? static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) /
                                                                            static_cast<double>(burst_fade)))
                                  : 1.0f;
            p.noise.push_back(static_cast<float>(burst_amp) * env * white(gen));
        }
        t += interval(gen);
    }
}

void on_write(pa_stream* s, size_t bytes, void* ud) {
    auto* p = static_cast<Player*>(ud);
    const size_t frames = bytes / frame_bytes;
    p->scratch.resize(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        const uint64_t n = p->frame + i;
        double x = tone_amp * std::sin(2.0 * std::numbers::pi * tone_hz * static_cast<double>(n) / rate);
        while (p->next < p->starts.size() && n >= p->starts[p->next] + burst_frames) ++p->next;
        if (p->next < p->starts.size() && n >= p->starts[p->next])
            x += p->noise[p->next * burst_frames + (n - p->starts[p->next])];
        p->scratch[2 * i] = p->scratch[2 * i + 1] = static_cast<float>(x);
    }
    p->frame += frames;
    pa_stream_write(s, p->scratch.data(), frames * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE);
}

Stream open_playback(pa_mainloop* ml, pa_context* c, Player& p, const std::string& sink) {
    Stream s(pa_stream_new(c, "sync probe signal", &format, nullptr));
    if (!s) fail("pa_stream_new failed");
    // Where the signal enters is what the reference records, so this buffer only has to be safe.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(rate / 4) * frame_bytes;
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    pa_stream_set_write_callback(s.get(), on_write, &p);
    if (pa_stream_connect_playback(s.get(), sink.c_str(), &attr, PA_STREAM_DONT_MOVE, nullptr, nullptr) < 0)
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

struct Offsets {
    std::vector<double> ref_t;   // reference instant of each matched burst
    std::vector<double> offset;  // seconds, recording b − recording a
    size_t bursts = 0;           // bursts in a
    size_t unmatched = 0;        // of those after b's first, none or a poor match in b
};

// Every burst of recording a found in recording b: the instant b rendered the frame a rendered at its onset.
Offsets align(const Recording& a, const Recording& b, double min_score) {
    const Timeline ta(a.stamps, rate), tb(b.stamps, rate);
    const auto ha = quillotone::testing::high_pass(a.mono);
    const auto hb = quillotone::testing::high_pass(b.mono);
    const auto oa = quillotone::testing::find_onsets(ha, onset_threshold, onset_holdoff);
    const auto ob = quillotone::testing::find_onsets(hb, onset_threshold, onset_holdoff);
    std::vector<double> at, bt;
    for (auto n : oa) at.push_back(ta.time_of(static_cast<double>(n)));
    for (auto n : ob) bt.push_back(tb.time_of(static_cast<double>(n)));
    const auto pairs = quillotone::testing::pair_onsets(at, bt);
    Offsets out;
    out.bursts = oa.size();
    bool started = false;
    for (size_t i = 0; i < oa.size(); ++i) {
        if (pairs[i] < 0) {
            if (started) ++out.unmatched;
            continue;
        }
        started = true;
        const auto coarse = static_cast<int64_t>(ob[static_cast<size_t>(pairs[i])]) - static_cast<int64_t>(oa[i]);
        const auto m = quillotone::testing::match_burst(ha, hb, oa[i], coarse);
        if (!m || m->score < min_score) {
            ++out.unmatched;
            continue;
        }
        const double t = ta.time_of(static_cast<double>(oa[i]));
        out.ref_t.push_back(t);
        out.offset.push_back(tb.time_of(m->out_frame) - t);
    }
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

std::string num(double v, int decimals = 4) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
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

// p50/p99/max of offsets in ms; the floor's of their spread about the median.
std::string summary(const Offsets& o, bool spread) {
    std::vector<double> ms;
    for (double v : o.offset) ms.push_back(v * 1000.0);
    if (spread) {
        const double mid = percentile(ms, 50);
        for (double& v : ms) v = std::fabs(v - mid);
    }
    return "{\"bursts\":" + std::to_string(o.bursts) + ",\"matched\":" + std::to_string(o.offset.size()) +
           ",\"unmatched\":" + std::to_string(o.unmatched) + ",\"p50_ms\":" + num(percentile(ms, 50)) +
           ",\"p99_ms\":" + num(percentile(ms, 99)) + ",\"max_ms\":" + num(percentile(ms, 100)) + "}";
}

void usage() {
    std::fprintf(stderr,
                 "usage: sync_probe --ref SERVER --out SERVER [--ref-source NAME] [--out-source NAME]\n"
                 "         [--play-sink NAME] [--duration S] [--lead S] [--settle S] [--tail S]\n"
                 "         [--ref-fragment-ms MS] [--out-fragment-ms MS] [--gap-ms MS] [--seed N] [--bursts FILE]\n"
                 "SERVER is a libpulse address such as unix:/run/a/native. The signal goes to the reference\n"
                 "server's default sink (or --play-sink), whose monitor is the reference; the output side is the\n"
                 "monitor of the output server's default sink. --bursts FILE gets one line per matched burst:\n"
                 "the recording pair (out, ref-floor, out-floor), the reference instant (CLOCK_MONOTONIC, s) and\n"
                 "the offset (ms).\n");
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
        else if (a == "--duration") o.duration_s = number();
        else if (a == "--lead") o.lead_s = number();
        else if (a == "--settle") o.settle_s = number();
        else if (a == "--tail") o.tail_s = number();
        else if (a == "--ref-fragment-ms") o.ref_fragment_ms = number();
        else if (a == "--out-fragment-ms") o.out_fragment_ms = number();
        else if (a == "--gap-ms") o.gap_ms = number();
        else if (a == "--seed") o.seed = static_cast<unsigned>(number());
        else if (a == "--bursts") o.bursts_path = value();
        else usage();
    }
    if (o.ref_server.empty() || o.out_server.empty() || o.ref_fragment_ms <= 0 || o.out_fragment_ms <= 0) usage();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    Mainloop ml(pa_mainloop_new());
    if (!ml) fail("pa_mainloop_new failed");
    Context ref_ctx = connect(ml.get(), opt.ref_server, "sync probe (reference)");
    Context out_ctx = connect(ml.get(), opt.out_server, "sync probe (output)");

    const std::string play_sink = opt.play_sink.empty() ? default_sink(ml.get(), ref_ctx.get()) : opt.play_sink;
    Recording ref, ref2, out, out2;
    std::string ref_sink, out_sink;
    ref.source = opt.ref_source;
    if (ref.source.empty()) {
        ref_sink = play_sink;
        ref.source = sink_facts(ml.get(), ref_ctx.get(), ref_sink).monitor;
    }
    out.source = opt.out_source;
    if (out.source.empty()) {
        out_sink = default_sink(ml.get(), out_ctx.get());
        out.source = sink_facts(ml.get(), out_ctx.get(), out_sink).monitor;
    }
    if (ref.source.empty() || out.source.empty()) fail("no monitor source found");
    ref2.source = ref.source;
    out2.source = out.source;

    start_recordings(ml.get(), ref_ctx.get(), ref, ref2, ref_sink, opt.ref_fragment_ms);
    start_recordings(ml.get(), out_ctx.get(), out, out2, out_sink, opt.out_fragment_ms);
    run_until(ml.get(), [] { return false; }, opt.settle_s);
    ref.keep = ref2.keep = out.keep = out2.keep = true;

    Player player;
    plan(player, opt);
    const double start_mono = monotonic_s();
    const double start_real = clock_s(CLOCK_REALTIME);
    player.stream = open_playback(ml.get(), ref_ctx.get(), player, play_sink);
    run_until(ml.get(),
              [&] {
                  for (const Recording* r : {&ref, &ref2, &out, &out2})
                      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(r->stream.get()))) fail("a record stream ended early");
                  return false;
              },
              opt.lead_s + opt.duration_s + opt.tail_s);
    player.stream.reset();
    for (Recording* r : {&ref, &ref2, &out, &out2}) r->stream.reset();

    const Offsets heard = align(ref, out, opt.min_score);
    const Offsets ref_floor = align(ref, ref2, opt.min_score);
    const Offsets out_floor = align(out, out2, opt.min_score);

    const Timeline out_time(out.stamps, rate);
    const auto gaps = quillotone::testing::find_silences(out.mono, silence_floor, heard_level,
                                                         static_cast<uint64_t>(opt.gap_ms * rate / 1000.0));
    const auto ref_gaps = quillotone::testing::find_silences(ref.mono, silence_floor, heard_level,
                                                             static_cast<uint64_t>(opt.gap_ms * rate / 1000.0));
    double gap_total = 0, gap_longest = 0;
    for (const auto& [at, len] : gaps) {
        const double ms = static_cast<double>(len) * 1000.0 / rate;
        gap_total += ms;
        gap_longest = std::max(gap_longest, ms);
    }
    // When the output first carried the tone: the start of playback.
    double first_heard = NAN;
    for (size_t n = 0; n < out.mono.size(); ++n)
        if (std::fabs(out.mono[n]) >= heard_level) {
            first_heard = out_time.time_of(static_cast<double>(n));
            break;
        }

    if (!opt.bursts_path.empty()) {
        FILE* f = std::fopen(opt.bursts_path.c_str(), "w");
        if (f == nullptr) fail("cannot write " + opt.bursts_path);
        std::fprintf(f, "# pair, reference instant (CLOCK_MONOTONIC s), offset ms\n");
        const std::pair<const char*, const Offsets*> sets[] = {{"out", &heard}, {"ref-floor", &ref_floor}, {"out-floor", &out_floor}};
        for (const auto& [name, o] : sets)
            for (size_t i = 0; i < o->offset.size(); ++i)
                std::fprintf(f, "%s %.6f %.4f\n", name, o->ref_t[i], o->offset[i] * 1000.0);
        for (const auto& [at, len] : gaps)
            std::fprintf(f, "gap %.6f %.3f\n", out_time.time_of(static_cast<double>(at)),
                         static_cast<double>(len) * 1000.0 / rate);
        std::fclose(f);
    }

    std::printf("{\"ref_source\":%s,\"out_source\":%s,\"start_monotonic\":%s,\"start_realtime\":%s,"
                "\"first_heard\":%s,\"bursts_sent\":%zu,\"latency\":%s,\"ref_floor\":%s,\"out_floor\":%s,"
                "\"gaps\":{\"count\":%zu,\"total_ms\":%s,\"longest_ms\":%s},\"ref_gaps\":%zu,\"hole_frames\":%llu}\n",
                quoted(ref.source).c_str(), quoted(out.source).c_str(), num(start_mono, 6).c_str(),
                num(start_real, 6).c_str(), num(first_heard, 6).c_str(), player.starts.size(),
                summary(heard, false).c_str(), summary(ref_floor, true).c_str(), summary(out_floor, true).c_str(),
                gaps.size(), num(gap_total, 2).c_str(), num(gap_longest, 2).c_str(), ref_gaps.size(),
                static_cast<unsigned long long>(ref.hole_frames + out.hole_frames));
    return 0;
}
