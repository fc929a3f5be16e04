#include "pulse_recorder.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace quillotone::testing {

const pa_sample_spec probe_format{PA_SAMPLE_FLOAT32LE, probe_rate, probe_channels};

namespace {

double clock_s(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct OperationFree {
    void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using Operation = std::unique_ptr<pa_operation, OperationFree>;

void wait_operation(pa_mainloop* ml, pa_operation* op, const std::string& what) {
    if (op == nullptr) throw std::runtime_error(what + ": could not start");
    Operation hold(op);
    if (!run_until(ml, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, 10.0))
        throw std::runtime_error(what + ": no answer");
}

void on_read(pa_stream* s, size_t, void* ud) {
    auto* rec = static_cast<Recording*>(ud);
    const double now = monotonic_s();
    const size_t readable = pa_stream_readable_size(s);
    if (readable == static_cast<size_t>(-1)) {
        rec->failed = true;
        return;
    }
    double first_t = now - static_cast<double>(readable / probe_frame_bytes) / probe_rate;
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0) {
            rec->failed = true;
            return;
        }
        if (bytes == 0) break;
        const size_t frames = bytes / probe_frame_bytes;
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
        first_t += static_cast<double>(frames) / probe_rate;
        pa_stream_drop(s);
    }
}

Stream open_record(pa_mainloop* ml, pa_context* c, Recording& rec, double fragment_ms) {
    Stream s(pa_stream_new(c, "probe recording", &probe_format, nullptr));
    if (!s) throw std::runtime_error("pa_stream_new failed");
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(std::lround(fragment_ms * probe_rate / 1000.0)) * probe_frame_bytes;
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    pa_stream_set_read_callback(s.get(), on_read, &rec);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s.get(), rec.source.c_str(), &attr, flags) < 0)
        throw std::runtime_error(rec.source + ": " + pa_strerror(pa_context_errno(c)));
    wait_ready(ml, c, s.get(), rec.source + ": record stream");
    return s;
}

}  // namespace

double monotonic_s() { return clock_s(CLOCK_MONOTONIC); }
double realtime_s() { return clock_s(CLOCK_REALTIME); }

void ContextFree::operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
}
void StreamFree::operator()(pa_stream* s) const {
    pa_stream_disconnect(s);
    pa_stream_unref(s);
}

Mainloop new_mainloop() {
    Mainloop ml(pa_mainloop_new());
    if (!ml) throw std::runtime_error("pa_mainloop_new failed");
    return ml;
}

bool run_until(pa_mainloop* ml, const std::function<bool()>& done, double timeout_s) {
    const double deadline = monotonic_s() + timeout_s;
    while (!done()) {
        const double left = deadline - monotonic_s();
        if (left <= 0) return false;
        const int wait_us = static_cast<int>(std::min(left, 0.05) * 1e6);
        if (pa_mainloop_prepare(ml, wait_us) < 0 || pa_mainloop_poll(ml) < 0 || pa_mainloop_dispatch(ml) < 0)
            throw std::runtime_error("main loop failed");
    }
    return true;
}

Context connect(pa_mainloop* ml, const std::string& server, const char* name) {
    Context c(pa_context_new(pa_mainloop_get_api(ml), name));
    if (!c) throw std::runtime_error("pa_context_new failed");
    if (pa_context_connect(c.get(), server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        throw std::runtime_error(server + ": " + pa_strerror(pa_context_errno(c.get())));
    pa_context* raw = c.get();
    const bool ready = run_until(ml,
                                 [raw] {
                                     const auto st = pa_context_get_state(raw);
                                     return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
                                 },
                                 10.0);
    if (!ready || pa_context_get_state(raw) != PA_CONTEXT_READY)
        throw std::runtime_error(server + ": " + pa_strerror(pa_context_errno(raw)));
    return c;
}

std::string default_sink(pa_mainloop* ml, pa_context* c) {
    std::string name;
    auto cb = [](pa_context*, const pa_server_info* i, void* ud) {
        if (i != nullptr && i->default_sink_name != nullptr) *static_cast<std::string*>(ud) = i->default_sink_name;
    };
    wait_operation(ml, pa_context_get_server_info(c, cb, &name), "server info");
    if (name.empty()) throw std::runtime_error("server has no default sink");
    return name;
}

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

void suspend_sink(pa_mainloop* ml, pa_context* c, const std::string& sink, bool suspend) {
    auto done = [](pa_context*, int, void*) {};
    wait_operation(ml, pa_context_suspend_sink_by_name(c, sink.c_str(), suspend ? 1 : 0, done, nullptr),
                   suspend ? "suspend" : "resume");
}

void wait_ready(pa_mainloop* ml, pa_context* c, pa_stream* s, const std::string& what) {
    const bool ready = run_until(ml,
                                 [s] {
                                     const auto st = pa_stream_get_state(s);
                                     return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
                                 },
                                 10.0);
    if (!ready || pa_stream_get_state(s) != PA_STREAM_READY)
        throw std::runtime_error(what + " failed: " + pa_strerror(pa_context_errno(c)));
}

void start_recordings(pa_mainloop* ml, pa_context* c, const std::vector<Recording*>& recs, const std::string& sink,
                      double fragment_ms) {
    bool suspend = false;
    if (!sink.empty()) {
        const SinkFacts f = sink_facts(ml, c, sink);
        suspend = f.found && f.state != PA_SINK_RUNNING;
    }
    if (suspend) suspend_sink(ml, c, sink, true);
    for (Recording* r : recs) r->stream = open_record(ml, c, *r, fragment_ms);
    if (suspend) suspend_sink(ml, c, sink, false);
}

}  // namespace quillotone::testing
