// System-mix capture on PipeWire: a sink of ours becomes the default, every other application's
// stream is aimed at it (so nothing reaches the speakers) and its monitor is recorded.
//
// Why our own sink rather than the default sink's monitor (stream.capture.sink on the user's own
// sink): the user must hear the sound on the receiver only, so the speakers have to go silent
// while their monitor still carries the sound. Muting the sink does that on a sound card with a
// hardware mixer but silences the monitor of any sink with software volume (null, virtual,
// Bluetooth sinks), and the volume keys would then fight our mute. With our sink as the default
// the volume keys act on our sink, whose monitor is taken after its volume and mute
// (monitor.channel-volumes), so they act on what is sent, exactly once.
//
// What PipeWire allows beyond the PulseAudio backend: the sink is an object of our connection,
// which the daemon destroys with the connection (also after SIGKILL: no module is left behind),
// and the graph runs at the quantum we ask for (128 frames for our 160-frame blocks, where
// pipewire-pulse clamps to 256). What remains to put back is metadata (restore.hpp).
#include <spa/utils/keys.h>
#include <unistd.h>

#include <thread>

#include "platform/alive.hpp"
#include "platform/blocks.hpp"
#include "platform/capture_driver.hpp"
#include "platform/pipewire/common.hpp"
#include "platform/pipewire/pipewire_backend.hpp"
#include "platform/pipewire/restore.hpp"
#include "platform/pipewire/streams.hpp"
#include "platform/pipewire/volume.hpp"
#include "platform/pipewire/watchdog.hpp"

namespace quillotone::platform {

namespace {

using namespace pipewire;
using namespace std::chrono_literals;

constexpr std::uint32_t capture_rate = 48000;
// How long teardown waits for the session manager to move the streams off our sink before it
// removes the sink anyway. The moves take under 10 ms; a stream that has not moved by then is the
// session manager's to place once the sink is gone, and must not hold up a stop the user asked for.
constexpr auto release_wait = 150ms;
Error busy(pid_t pid) {
    return Error("another Quillotone (process " + std::to_string(pid) + ") is recording this computer");
}

class Session {
public:
    Session(Core& core, CaptureTarget& target) : core_(core), target_(target), blocks_(target.deliver) {}

    // Under the lock.
    Status start();
    // Under the lock: recording stops, the volume goes back, the metadata is restored, the sink
    // removed. Releases every proxy.
    void stop();

    // Why the capture ended by itself; empty while it runs. Any thread.
    std::string failure() const;

private:
    Status remove_leftovers();
    Status make_sink();
    Status record();
    // Loop thread: aims a new stream of another process at our sink.
    void take(const Node& node);
    bool foreign_stream(const Node& node) const;
    // A stream's target.object aimed at our sink.
    Property our_target() const { return Property{"Spa:Id", std::to_string(note_.serial)}; }
    void release_streams();
    // Keeps the note's volume what the volume keys set on our sink (loop thread).
    void follow_volume();
    static void on_process(pw_stream* stream, void* data);

    Core& core_;
    CaptureTarget& target_;
    Blocks blocks_;
    std::unique_ptr<Graph> graph_;
    Watchdog watchdog_;
    Note note_;                      // loop lock
    std::string previous_;           // the default sink before, by name
    pw_proxy* sink_ = nullptr;       // our capture sink
    spa_hook sink_listener_{};
    spa_hook volume_listener_{};
    bool following_ = false;
    std::uint32_t sink_id_ = SPA_ID_INVALID;
    bool active_ = false;            // takes over new streams; loop lock
    std::atomic<bool> sink_gone_{false};
    std::unique_ptr<Stream> record_;
};

Status Session::remove_leftovers() {
    // A note whose process is gone: that capture was killed together with its watchdog.
    if (auto note = read_note(*graph_)) {
        if (note->pid != ::getpid() && alive(note->pid)) return busy(note->pid);
        restore(*graph_, *note);
    }
    for (const auto& [id, node] : graph_->nodes()) {
        if (!is_capture_sink(node.name)) continue;
        if (node.noted_pid && *node.noted_pid != ::getpid() && alive(*node.noted_pid)) return busy(*node.noted_pid);
        // A capture sink the PulseAudio backend left behind.
        pw_registry_destroy(graph_->registry(), id);
    }
    return core_.sync();
}

Status Session::make_sink() {
    const std::string pid = std::to_string(::getpid());
    pw_properties* props = pw_properties_new(
        "factory.name", "support.null-audio-sink", PW_KEY_MEDIA_CLASS, audio_sink_class, PW_KEY_NODE_NAME,
        capture_sink_name, PW_KEY_NODE_DESCRIPTION, "Quillotone capture", SPA_KEY_AUDIO_RATE, "48000",
        SPA_KEY_AUDIO_CHANNELS, "2", SPA_KEY_AUDIO_POSITION, "FL,FR",
        // The monitor after the sink's volume and mute, which the volume keys set.
        "monitor.channel-volumes", "true", PW_KEY_NODE_LATENCY, block_latency, "quillotone.pid", pid.c_str(),
        // Gone with our connection.
        PW_KEY_OBJECT_LINGER, "false", nullptr);
    sink_ = static_cast<pw_proxy*>(
        pw_core_create_object(core_.core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
    pw_properties_free(props);
    if (!sink_) return Error::from_errno("Cannot make the capture sink", errno);
    static const pw_proxy_events events = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.bound = [](void* data, std::uint32_t id) {
            auto* self = static_cast<Session*>(data);
            self->sink_id_ = id;
            self->core_.signal();
        };
        return e;
    }();
    pw_proxy_add_listener(sink_, &sink_listener_, &events, this);
    const Node* ours = nullptr;
    auto listed = [&] {
        ours = sink_id_ == SPA_ID_INVALID ? nullptr : graph_->node(sink_id_);
        return ours != nullptr;
    };
    if (!core_.wait_until(listed, now() + 2000ms))
        return core_.good() ? Error("The capture sink did not appear") : core_.error();
    note_.serial = ours->serial;
    write_note(*graph_, note_);
    return {};
}

void Session::follow_volume() {
    static const pw_node_events events = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
            auto* self = static_cast<Session*>(data);
            if (id != SPA_PARAM_Props || !self->graph_) return;
            auto v = volume_in(param);
            if (!v || v == self->note_.volume) return;
            self->note_.volume = std::move(v);
            write_note(*self->graph_, self->note_);
        };
        return e;
    }();
    auto* node = reinterpret_cast<pw_node*>(sink_);
    pw_node_add_listener(node, &volume_listener_, &events, this);
    following_ = true;
    std::uint32_t ids[] = {SPA_PARAM_Props};
    pw_node_subscribe_params(node, ids, 1);
}

bool Session::foreign_stream(const Node& node) const {
    if (node.media_class != output_stream_class) return false;
    auto pid = graph_->owner_pid(node);
    return !pid || *pid != ::getpid();
}

void Session::take(const Node& node) {
    if (!active_ || !foreign_stream(node) || note_.targets.contains(node.id)) return;
    note_.targets[node.id] = {node.serial, graph_->property(node.id, target_key)};
    write_note(*graph_, note_);
    graph_->set_property(node.id, target_key, our_target());
}

Status Session::start() {
    auto graph = Graph::open(core_, true);
    if (!graph) return graph.error();
    graph_ = std::move(*graph);
    if (!graph_->has_metadata()) return Error("No session manager (WirePlumber) is running");
    if (auto s = remove_leftovers(); !s) return s;

    note_.pid = ::getpid();
    note_.configured = graph_->property(PW_ID_CORE, configured_sink_key);
    // A default that names a capture sink of a killed process is no default to go back to.
    if (note_.configured && is_capture_sink(name_in(note_.configured->value))) note_.configured.reset();
    previous_ = graph_->default_sink();
    if (auto s = watchdog_.start(); !s) return s;
    write_note(*graph_, note_);
    if (auto s = make_sink(); !s) return s;

    // The desktop's volume keys act on the default sink: ours takes over the user's setting, and
    // the note follows it from now on.
    const Node* ours = graph_->node(sink_id_);
    if (const Node* before = graph_->sink_named(previous_); before && !is_capture_sink(previous_)) {
        if (auto v = read_volume(*graph_, *before)) {
            if (auto s = write_volume(*graph_, *ours, fit(*v, 2)); !s) return s;
            note_.volume_sink = previous_;
            note_.volume = fit(*v, 2);
            write_note(*graph_, note_);
            follow_volume();
        }
    }

    graph_->set_property(PW_ID_CORE, configured_sink_key, Property{"Spa:String:JSON", name_value(capture_sink_name)});
    // The session manager's answer may be lost (Graph::reread_metadata): asked again once.
    auto ours_default = [&] { return graph_->default_sink() == capture_sink_name; };
    if (!core_.wait_until(ours_default, now() + 1000ms)) {
        if (auto s = graph_->reread_metadata(); !s) return s;
        if (!core_.wait_until(ours_default, now() + 1000ms))
            return core_.good() ? Error("The capture sink did not become the default") : core_.error();
    }

    // Every stream of another process plays on our sink from now on, also those that asked for a
    // sink of their own (the default switch moves only those that follow the default).
    active_ = true;
    graph_->on_node_added = [this](const Node& n) { take(n); };
    graph_->on_node_removed = [this](std::uint32_t id) {
        if (id == sink_id_) sink_gone_.store(true, std::memory_order_release);
    };
    std::vector<const Node*> streams;
    for (const auto& [id, node] : graph_->nodes())
        if (foreign_stream(node)) streams.push_back(&node);
    for (const Node* n : streams) note_.targets[n->id] = {n->serial, graph_->property(n->id, target_key)};
    write_note(*graph_, note_);
    for (const Node* n : streams) graph_->set_property(n->id, target_key, our_target());
    return record();
}

Status Session::record() {
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_APP_NAME, "Quillotone",
        PW_KEY_NODE_NAME, "quillotone_capture_reader",
        PW_KEY_NODE_LATENCY, block_latency, PW_KEY_TARGET_OBJECT, std::to_string(note_.serial).c_str(),
        PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    auto stream = Stream::create(core_, "Quillotone capture", props, on_process, this);
    if (!stream) return stream.error();
    record_ = std::move(*stream);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_F32;
    format.rate = capture_rate;
    format.channels = 2;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    target_.set_source_rate(capture_rate);
    if (auto s = record_->connect(PW_DIRECTION_INPUT, format); !s) return s;
    return record_->wait_ready();
}

// When the first frame of the buffer just dequeued entered our sink: the path from the sink
// (`delay`, in the graph's clock) and the resampler's share (`buffered`) before this cycle began
// (`now`). Read without a call into the daemon: real-time safe.
Instant captured_at(pw_stream* s) {
    pw_time t{};
    const Instant called = now();
    if (pw_stream_get_time_n(s, &t, sizeof t) < 0 || t.rate.denom == 0 || t.delay < 0 || t.now <= 0) return called;
    const double path_s = static_cast<double>(t.delay) * t.rate.num / t.rate.denom;
    const auto frames = static_cast<std::int64_t>(path_s * capture_rate + static_cast<double>(t.buffered));
    return Instant(std::chrono::nanoseconds(t.now)) - frames_span(frames, capture_rate);
}

void Session::on_process(pw_stream* s, void* data) {
    auto* self = static_cast<Session*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(s);
    if (!b) return;
    const spa_data& d = b->buffer->datas[0];
    if (d.data && d.chunk) {
        const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        self->blocks_.capture(reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset),
                              size / sizeof(float), capture_rate, captured_at(s));
    }
    pw_stream_queue_buffer(s, b);
}

std::string Session::failure() const {
    if (sink_gone_.load(std::memory_order_acquire)) return "the capture sink was removed";
    if (record_ && record_->failed()) return "the recording stream failed";
    if (!core_.good()) return core_.error().message();
    return "";
}

// Waits until no stream plays on our sink: the session manager moves them once their targets and
// the default are back.
void Session::release_streams() {
    auto released = [&] {
        for (const auto& [id, link] : graph_->links())
            if (link.input_node == sink_id_) return false;
        return true;
    };
    core_.wait_until(released, now() + release_wait);
}

void Session::stop() {
    record_.reset();
    active_ = false;
    if (graph_) {
        graph_->on_node_added = nullptr;
        graph_->on_node_removed = nullptr;
        const Node* ours = sink_id_ == SPA_ID_INVALID ? nullptr : graph_->node(sink_id_);
        // The volume keys acted on our sink meanwhile: the user's last setting goes back with the
        // rest, as read now (a change may not have reached the note yet).
        if (ours && note_.volume)
            if (auto v = read_volume(*graph_, *ours)) note_.volume = v;
        if (note_.pid) restore(*graph_, note_);
        if (ours) release_streams();
    }
    if (sink_) {
        if (following_) spa_hook_remove(&volume_listener_);
        following_ = false;
        spa_hook_remove(&sink_listener_);
        pw_proxy_destroy(sink_);
        sink_ = nullptr;
    }
    (void)core_.sync();
    graph_.reset();
    watchdog_.finish();
}

}  // namespace

Status pipewire::PipeWireBackend::capture(const std::function<bool()>& running, CaptureTarget target) {
    auto core = Core::open();
    if (!core) return no_capture_server(core.error());
    Session session(**core, target);
    return drive_capture(running, session, [&](auto&& f) {
        Lock lock((*core)->loop());
        f();
    });
}

}  // namespace quillotone::platform
