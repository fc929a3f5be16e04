// System-mix capture: a null sink of ours becomes the default output, every stream is moved onto
// it (so nothing reaches the speakers) and its monitor is recorded. The server's objects change;
// restore.cpp and the watchdog put them back.
#include <unistd.h>

#include <list>
#include <map>
#include <set>
#include <thread>

#include "platform/blocks.hpp"
#include "platform/capture_driver.hpp"
#include "platform/pulse/pulse_backend.hpp"
#include "platform/pulse/common.hpp"
#include "platform/pulse/restore.hpp"
#include "platform/pulse/server_objects.hpp"
#include "platform/pulse/streams.hpp"
#include "platform/pulse/watchdog.hpp"

namespace quillotone::platform {

namespace {

using namespace pulse;
using namespace std::chrono_literals;

constexpr std::uint32_t capture_rate = 48000;
// True when a value can go inside double quotes in a module argument's property list.
bool quotable(const std::string& v) { return v.find_first_of("\"'\\\n") == std::string::npos; }

class Session {
public:
    Session(const Connection& c, CaptureTarget& target) : c_(c), target_(target), blocks_(target.deliver) {}

    // Under the lock.
    Status start();
    // Under the lock: the record stream stops, then the server is put back.
    void stop();

    // The record stream's error once it failed, else empty. Any thread.
    std::string failure() const {
        const int code = record_ ? record_->failure() : 0;
        return code ? pa_strerror(code) : "";
    }

private:
    // The steps of start(), in order, under the lock.
    Result<SinkInfo> load_sink();
    Status note_origins();
    Status take_streams();
    Status open_recording(const SinkInfo& ours);

    static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* data);
    static void on_read(pa_stream* s, std::size_t, void* data);
    // Mainloop thread: asks where a new sink input plays, then takes it over.
    void query_input(std::uint32_t index);
    void take(const pa_sink_input_info& info);
    void query_sink(std::uint32_t index);
    void track(Operation op);
    // Where a stream played before we took it, for putting it back: in the placement and with the
    // watchdog, which puts it back if we die.
    void note_origin(std::uint32_t input, const std::string& sink) {
        placement_.origins[input] = sink;
        watchdog_.note_origin(input, sink);
    }

    const Connection& c_;
    CaptureTarget& target_;
    Blocks blocks_;
    Watchdog watchdog_;
    Placement placement_;       // mainloop lock
    std::uint32_t sink_index_ = PA_INVALID_INDEX;
    std::map<std::uint32_t, std::string> sink_names_;  // index → name, for the origins of later streams
    std::set<std::uint32_t> unplaced_;  // PipeWire places a new input only after its NEW event
    bool active_ = false;               // takes over new streams
    std::list<Operation> queries_;      // started by callbacks; cancelled at stop
    std::uint32_t rate_ = capture_rate;  // the record stream's
    std::unique_ptr<Stream> record_;
};

Status Session::start() {
    if (auto s = remove_leftovers(c_); !s) return s;
    auto previous_name = default_sink(c_);
    if (!previous_name) return previous_name.error();
    std::optional<SinkInfo> previous;
    if (!previous_name->empty()) {
        auto found = find_sink(c_, *previous_name);
        if (!found) return found.error();
        previous = std::move(*found);
    }

    if (auto s = watchdog_.start(c_.server()); !s) return s;
    placement_.previous = *previous_name;
    watchdog_.note_previous(placement_.previous);
    auto ours = load_sink();
    if (!ours) return ours.error();

    // The desktop's volume keys act on the default sink: ours takes over the user's setting.
    if (previous) {
        pa_cvolume volume = previous->volume;
        pa_cvolume_remap(&volume, &previous->map, &ours->map);
        if (auto s = set_sink_volume(c_, sink_index_, volume); !s) return s;
        if (auto s = set_sink_mute(c_, sink_index_, previous->mute); !s) return s;
    }

    pa_context_set_subscribe_callback(c_.context(), on_event, this);
    if (auto s = subscribe(c_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                                   PA_SUBSCRIPTION_MASK_SINK));
        !s)
        return s;
    if (auto s = note_origins(); !s) return s;
    if (auto s = switch_default(c_, ours->name, 2000ms); !s) return s;
    active_ = true;
    if (auto s = take_streams(); !s) return s;
    return open_recording(*ours);
}

// Our null sink, noted with the watchdog as it comes.
Result<SinkInfo> Session::load_sink() {
    // Our pid and the sink to restore travel with the sink, for a start after a crash.
    std::string props = "device.description=\"Quillotone capture\" " + std::string(pid_key) + "=" +
                        std::to_string(::getpid());
    if (quotable(placement_.previous)) props += " " + std::string(restore_key) + "=\"" + placement_.previous + "\"";
    auto module = load_module(c_, "module-null-sink",
                              "sink_name=" + std::string(capture_sink_name) + " sink_properties='" + props +
                                  "' format=float32le rate=" + std::to_string(capture_rate) +
                                  " channels=2 channel_map=front-left,front-right");
    if (!module) return module.error();
    placement_.module = *module;
    watchdog_.note_module(*module);

    auto sinks = list_sinks(c_);
    if (!sinks) return sinks.error();
    const SinkInfo* ours = nullptr;
    for (const auto& s : *sinks) {
        sink_names_[s.index] = s.name;
        if (s.owner_module == *module) ours = &s;
    }
    if (!ours) return Error("The capture sink did not appear");
    sink_index_ = ours->index;
    placement_.sink = ours->name;
    watchdog_.note_sink(ours->name);
    return *ours;
}

// Where every stream plays now: the default switch drags the default's streams along.
Status Session::note_origins() {
    auto inputs = list_inputs(c_);
    if (!inputs) return inputs.error();
    for (const auto& input : *inputs) {
        if (input.pid == ::getpid() || !sink_names_.contains(input.sink)) continue;
        note_origin(input.index, sink_names_[input.sink]);
    }
    return {};
}

// Every other stream onto our sink, its origin noted first.
Status Session::take_streams() {
    auto inputs = list_inputs(c_);
    if (!inputs) return inputs.error();
    for (const auto& input : *inputs) {
        if (input.pid == ::getpid() || input.sink == sink_index_) continue;
        if (input.sink == PA_INVALID_INDEX) {
            unplaced_.insert(input.index);
            continue;
        }
        if (!placement_.origins.contains(input.index) && sink_names_.contains(input.sink))
            note_origin(input.index, sink_names_[input.sink]);
        // A stream that refuses to move (or just ended) stays where it is.
        (void)move_input(c_, input.index, sink_index_);
    }
    return {};
}

Status Session::open_recording(const SinkInfo& ours) {
    // A fresh null sink on PulseAudio renders one 2-second block first; suspending it while the
    // record stream connects avoids hearing everything 2 s late.
    const bool suspend = !c_.pipewire();
    if (suspend) (void)suspend_sink(c_, sink_index_, true);
    rate_ = ours.format.rate;
    target_.set_source_rate(rate_);
    auto record = open_record(c_, ours.monitor, ours.format.rate, record_attr(ours.format), on_read, this);
    if (suspend) (void)suspend_sink(c_, sink_index_, false);
    if (!record) return record.error();
    record_ = std::move(*record);
    return {};
}

void Session::stop() {
    record_.reset();
    active_ = false;
    pa_context_set_subscribe_callback(c_.context(), nullptr, nullptr);
    queries_.clear();
    if (c_.good()) restore(c_, placement_);
    watchdog_.finish();
}

// When the frame at the read index entered our sink: the record latency (how long ago it was
// captured; for a monitor negative while the sink has not played it yet) back from the moment it was
// read, interpolated from the server's last timing report without asking the server (real-time
// safe). Until the first report, now.
Instant captured_at(pa_stream* s) {
    pa_usec_t usec = 0;
    int negative = 0;
    const bool known = pa_stream_get_latency(s, &usec, &negative) == 0;
    const Instant read = now();
    if (!known) return read;
    const auto latency = std::chrono::microseconds(std::min<pa_usec_t>(usec, 10'000'000));
    return (negative ? read + latency : read - latency);
}

void Session::on_read(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<Session*>(data);
    Instant captured = captured_at(s);
    // Peek until it finds nothing: each libpulse call costs a system call (its fork check), and
    // asking for the readable size first would double them.
    for (;;) {
        const void* samples = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(s, &samples, &bytes) < 0 || bytes == 0) return;
        // A hole (null data) plays as silence.
        self->blocks_.capture(static_cast<const float*>(samples), bytes / sizeof(float), self->rate_, captured);
        captured += frames_span(static_cast<std::int64_t>(bytes / (2 * sizeof(float))), self->rate_);
        pa_stream_drop(s);
    }
}

void Session::on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
    auto* self = static_cast<Session*>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
        if (kind == PA_SUBSCRIPTION_EVENT_NEW) self->query_sink(index);
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) self->sink_names_.erase(index);
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        self->unplaced_.erase(index);
        self->placement_.origins.erase(index);
        return;
    }
    if (!self->active_) return;
    if (kind == PA_SUBSCRIPTION_EVENT_NEW || self->unplaced_.contains(index)) self->query_input(index);
}

void Session::track(Operation op) {
    queries_.remove_if([](const Operation& o) { return !o.running(); });
    if (op) queries_.push_back(std::move(op));
}

void Session::query_sink(std::uint32_t index) {
    track(Operation(pa_context_get_sink_info_by_index(
        c_.context(), index,
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            if (eol || !info) return;
            static_cast<Session*>(data)->sink_names_[info->index] = info->name ? info->name : "";
        },
        this)));
}

void Session::query_input(std::uint32_t index) {
    track(Operation(pa_context_get_sink_input_info(
        c_.context(), index,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
            if (eol || !info) return;
            static_cast<Session*>(data)->take(*info);
        },
        this)));
}

void Session::take(const pa_sink_input_info& info) {
    if (!active_) return;
    const char* pid = info.proplist ? pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (pid && std::to_string(::getpid()) == pid) return;
    if (info.sink == PA_INVALID_INDEX) {
        unplaced_.insert(info.index);
        return;
    }
    unplaced_.erase(info.index);
    if (info.sink == sink_index_) return;
    if (auto name = sink_names_.find(info.sink); name != sink_names_.end()) note_origin(info.index, name->second);
    // Fire and forget: a stream that refuses to move keeps playing where it is.
    if (pa_operation* op = pa_context_move_sink_input_by_index(c_.context(), info.index, sink_index_, nullptr, nullptr))
        pa_operation_unref(op);
}

}  // namespace

Status pulse::PulseBackend::capture(const std::function<bool()>& running, CaptureTarget target) {
    auto connection = Connection::open();
    if (!connection) return no_capture_server(connection.error());
    const Connection& c = **connection;
    {
        Lock lock(c.mainloop());
        c.realtime();
    }
    Session session(c, target);
    return drive_capture(running, session, [&](auto&& f) {
        Lock lock(c.mainloop());
        f();
    });
}

}  // namespace quillotone::platform
