// Playback into a sink: one stream per play() call, pulled by the graph once per quantum through the
// process callback, which renders through the link. A selected sink is the stream's only
// target; the default is followed by the session manager, which moves the stream when the default
// changes, and play() then ends so that the caller opens the new default in its own format.
#include <algorithm>
#include <vector>

#include "platform/fill.hpp"
#include "platform/pipewire/common.hpp"
#include "platform/pipewire/pipewire_backend.hpp"
#include "platform/pipewire/streams.hpp"

namespace quillotone::platform {

using namespace pipewire;
using namespace std::chrono_literals;

namespace {

// How often the watch loop looks at the selection and the running flag.
constexpr auto watch_step = 500ms;

// A playback stream. Pinned to a selected sink: when the sink goes away the session manager
// destroys the stream instead of moving it, and a default switch does not drag it along. Following
// the default, it has no target of its own and goes wherever the default goes.
pw_properties* playback_properties(const Node& sink, bool follow, const char* latency) {
    pw_properties* p = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_APP_NAME,
                                         "Quillotone", PW_KEY_NODE_NAME, "quillotone", PW_KEY_NODE_LATENCY, latency,
                                         nullptr);
    if (!follow) {
        pw_properties_set(p, PW_KEY_TARGET_OBJECT, std::to_string(sink.serial).c_str());
        pw_properties_set(p, PW_KEY_NODE_DONT_RECONNECT, "true");
    }
    return p;
}

// The process callback's view of a buffer: where the frames go and how many fit.
struct Out {
    float* samples = nullptr;
    std::size_t frames = 0;
};

Out writable(pw_buffer* b, std::uint32_t stride) {
    spa_data& d = b->buffer->datas[0];
    if (!d.data || stride == 0) return {};
    std::size_t frames = d.maxsize / stride;
    // What the graph will read this cycle; without a hint, the whole buffer.
    if (b->requested) frames = std::min<std::size_t>(frames, b->requested);
    return {static_cast<float*>(d.data), frames};
}

// When the first frame of the buffer being filled (`cycle` frames) sounds, and what the graph holds
// before it: the path to the device (`delay`, in the graph's clock from the start of this cycle,
// `now`), the stream's resampler (`buffered`) and the buffers still queued (`queued`, in frames:
// commit() sizes them so), in frames at the stream's rate. The stream's time is updated every cycle
// and read without a call into the daemon: real-time safe.
//
// The buffer filled in one cycle sounds a cycle later than that figure says: measured on a null
// sink at our 128-frame quantum (bench/output_timing), the figure alone came 5.45 ms before the
// click on the sink's monitor as a pipewire-pulse recorder saw it, whose own lag is 2.75 ms (the
// capture's figure, within 0.05 ms of its native callbacks, came 2.80 ms before that recorder):
// 2.70 ms early, one 2.67 ms cycle. So `sounds` adds the cycle; `ahead` stays the graph's figure,
// which the engine's delay statistics have always read.
RenderTime output_time(pw_stream* s, std::uint32_t rate, std::size_t cycle) {
    pw_time t{};
    const Instant called = now();
    if (pw_stream_get_time_n(s, &t, sizeof t) < 0 || t.rate.denom == 0 || t.delay < 0 || t.now <= 0)
        return {rate, 0, called};
    const double path_s = static_cast<double>(t.delay) * t.rate.num / t.rate.denom;
    const double held = std::min(path_s * rate + static_cast<double>(t.buffered + t.queued), 10.0 * rate);
    const auto frames = static_cast<std::int64_t>(held);
    return {rate, static_cast<std::uint32_t>(frames),
            Instant(std::chrono::nanoseconds(t.now)) + frames_span(frames + static_cast<std::int64_t>(cycle), rate)};
}

void commit(pw_stream* s, pw_buffer* b, std::uint32_t stride, std::size_t frames) {
    spa_chunk* chunk = b->buffer->datas[0].chunk;
    chunk->offset = 0;
    chunk->stride = static_cast<std::int32_t>(stride);
    chunk->size = static_cast<std::uint32_t>(frames * stride);
    b->size = frames;  // what pw_time.queued adds up, in frames
    pw_stream_queue_buffer(s, b);
}

// One stream on one sink and what ends it. Under the lock, apart from the process callback. Without
// a link it plays silence (pacing).
class Player {
public:
    Player(Graph& graph, const PlaybackLink* link, const Node& sink, const spa_audio_info_raw& format, bool follow)
        : graph_(graph), link_(link), sink_(sink), format_(stream_format(format)), follow_(follow),
          scratch_(scratch_values, 0.0f) {}

    Status start(const char* latency) {
        auto stream =
            Stream::create(graph_.core(), "Quillotone", playback_properties(sink_, follow_, latency), on_process, this);
        if (!stream) return stream.error();
        stream_ = std::move(*stream);
        if (auto s = stream_->connect(PW_DIRECTION_OUTPUT, format_); !s) return s;
        return stream_->wait_ready();
    }

    // Until the stream fails, the sink goes away, or (with a link) the selection or the default
    // changes or the run stops.
    Status watch(const std::string& selection) {
        for (bool first = true;; first = false) {
            if (link_) {
                if (!first && !link_->running()) return {};
                if (*link_->output.lock() != selection) return {};
            }
            graph_.core().wait_until([&] { return ended(); }, link_ ? now() + watch_step : Instant::max());
            if (!present()) return Error(device_gone_text);
            if (stream_->failed()) return Error(stream_error_text(stream_->error()));
            if (!graph_.core().good()) return graph_.core().error();
            if (moved()) return {};
        }
    }

private:
    bool present() const {
        const Node* n = graph_.node(sink_.id);
        return n && n->serial == sink_.serial;
    }
    // Linked elsewhere by the session manager (the registry's links, unlike metadata events, are
    // never lost).
    bool moved() const {
        if (!follow_) return false;
        const std::uint32_t ours = pw_stream_get_node_id(stream_->get());
        for (const auto& [id, link] : graph_.links())
            if (link.output_node == ours && link.input_node != sink_.id) return true;
        return false;
    }
    bool ended() const { return !present() || stream_->failed() || moved(); }

    static void on_process(pw_stream* s, void* data) {
        auto* self = static_cast<Player*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(s);
        if (!b) return;
        const std::uint32_t stride = static_cast<std::uint32_t>(sizeof(float)) * self->format_.channels;
        Out out = writable(b, stride);
        const spa_audio_info_raw& f = self->format_;
        if (out.samples)
            render_link(self->link_, out.samples, out.frames, f.channels, output_time(s, f.rate, out.frames), self->scratch_);
        commit(s, b, stride, out.frames);
    }

    Graph& graph_;
    const PlaybackLink* link_;
    const Node sink_;
    const spa_audio_info_raw format_;
    const bool follow_;
    std::vector<float> scratch_;  // the process callback's alone
    std::unique_ptr<Stream> stream_;
};

}  // namespace

Status pipewire::PipeWireBackend::play(const PlaybackLink& link, const std::string& selection) {
    auto core = Core::open();
    if (!core) return no_server(core.error());
    Lock lock((*core)->loop());
    auto graph = Graph::open(**core, selection.empty());
    if (!graph) return graph.error();
    const Node* sink = nullptr;
    if (selection.empty()) {
        // The default as the session manager chose it; ours too while this computer sends.
        const std::string name = (*graph)->default_sink();
        if (!name.empty()) sink = (*graph)->sink_named(name);
    } else {
        for (const Node* n : (*graph)->sinks()) {
            if (!is_capture_sink(n->name) && selects(selection, n->name)) {
                sink = n;
                break;
            }
        }
    }
    if (!sink) return output_unavailable();
    auto format = sink_format(**graph, *sink);
    if (!format) return format.error();
    Player player(**graph, &link, *sink, *format, selection.empty());
    if (auto s = player.start(block_latency); !s) return s;
    return player.watch(selection);
}

Status pipewire::PipeWireBackend::pace(const std::string& name) {
    auto core = Core::open();
    if (!core) return no_server(core.error());
    Lock lock((*core)->loop());
    auto graph = Graph::open(**core, false);
    if (!graph) return graph.error();
    const Node* sink = nullptr;
    for (const Node* n : (*graph)->sinks()) {
        if (!is_capture_sink(n->name) && n->description == name) {
            sink = n;
            break;
        }
    }
    if (!sink) return virtual_output_missing();
    auto format = sink_format(**graph, *sink);
    if (!format) return format.error();
    Player player(**graph, nullptr, *sink, *format, false);
    if (auto s = player.start(pacing_latency); !s) return s;
    return player.watch("");
}

}  // namespace quillotone::platform
