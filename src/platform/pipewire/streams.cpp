/*
 * Wraps a pw_stream so that its state reaches waiting threads, and works out the audio format to
 * open it with. The usual path is to ask the daemon for the sink's format, reorder its channels
 * for our stream, then create, connect and wait until ready. State changes arrive on the core's
 * loop, are noted under its lock and wake whoever waits on the core. Process calls go straight to
 * the owner's callback on the data thread, without that lock.
 */
#include "platform/pipewire/streams.hpp"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cstring>

namespace quillotone::platform::pipewire {

Result<std::unique_ptr<Stream>> Stream::create(Core& core, const char* name, pw_properties* props, Process process,
                                               void* data) {
    std::unique_ptr<Stream> s(new Stream(core));
    s->process_ = process;
    s->data_ = data;
    s->stream_ = pw_stream_new(core.core(), name, props);
    if (!s->stream_) return Error::from_errno("Cannot create a stream", errno);
    // Static because the listener keeps a pointer to the table, not a copy. It also keeps the
    // Stream's address, which is why the object lives on the heap and cannot be copied.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = on_state;
        e.process = on_process;
        return e;
    }();
    pw_stream_add_listener(s->stream_, &s->listener_, &events, s.get());
    return s;
}

Stream::~Stream() {
    // Nothing was created, so there is no listener to remove either: create() drops the object
    // this way when pw_stream_new fails.
    if (!stream_) return;
    // With PW_STREAM_FLAG_RT_PROCESS the stream keeps its own copy of the process callback, which
    // removing our listener does not touch: only the disconnect (the node leaves the data loop, a
    // blocking call on that loop) ends the calls. Until then this object and `data_` stay whole.
    pw_stream_disconnect(stream_);
    // Removed before the destroy, so that events raised while the stream is torn down no longer
    // reach on_state.
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
}

// Reads only members that create() set before the stream could be connected and that do not change
// afterwards, so the data thread needs no lock here.
void Stream::on_process(void* data) {
    auto* self = static_cast<Stream*>(data);
    self->process_(self->stream_, self->data_);
}

Status Stream::connect(pw_direction direction, const spa_audio_info_raw& format) {
    // The format is built in this stack buffer and `params` points into it; that is enough because
    // pw_stream_connect copies it. One fixed format is offered, so a process callback can take
    // channels and rate from the format it passed in.
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw f = format;
    const spa_pod* params[] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &f)};
    // Our process callbacks run on the data thread, each in one graph cycle.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    if (int r = pw_stream_connect(stream_, direction, PW_ID_ANY, flags, params, 1); r < 0)
        return Error(stream_error_text(spa_strerror(r)));
    return {};
}

void Stream::on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Stream*>(data);
    self->state_ = state;
    if (state == PW_STREAM_STATE_ERROR) {
        // The text is stored before the flag's release store, so whoever sees failed() finds it
        // written. The flag is not cleared again, whatever state follows.
        self->error_ = error ? error : "";
        self->failed_.store(true, std::memory_order_release);
    }
    // Wakes wait_until, whose condition is then checked again; both wait_ready and a player's
    // watch loop depend on it.
    self->core_.signal();
}

Status Stream::wait_ready(Millis timeout) const {
    auto ready = [&] {
        return failed() || state_ == PW_STREAM_STATE_STREAMING || state_ == PW_STREAM_STATE_PAUSED;
    };
    // A false result means the time ran out or the connection broke; good() tells which, so that a
    // lost daemon is reported with its own error.
    if (!core_.wait_until(ready, now() + timeout))
        return core_.good() ? Error(stream_error_text("the stream did not start")) : core_.error();
    if (failed()) return Error(stream_error_text(error_));
    return {};
}

namespace {

// Fills what an EnumFormat object says about rate, channels and positions; a choice counts with
// its default value.
void read_format(const spa_pod* param, spa_audio_info_raw& info) {
    if (!spa_pod_is_object(param)) return;
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        std::uint32_t n = 0, choice = 0;
        // Unwraps a choice and points at its first value, the default: a rate range of 48000
        // within 1 to 384000 counts as 48000. A plain value comes back as itself with n = 1.
        const spa_pod* value = spa_pod_get_values(&prop->value, &n, &choice);
        if (n == 0) continue;
        int32_t v = 0;
        if (prop->key == SPA_FORMAT_AUDIO_rate && spa_pod_get_int(value, &v) == 0 && v > 0) {
            info.rate = static_cast<std::uint32_t>(v);
        } else if (prop->key == SPA_FORMAT_AUDIO_channels && spa_pod_get_int(value, &v) == 0 && v > 0) {
            // Capped because stream_format walks the position array, which has
            // SPA_AUDIO_MAX_CHANNELS entries, up to this count.
            info.channels = std::min<std::uint32_t>(static_cast<std::uint32_t>(v), SPA_AUDIO_MAX_CHANNELS);
        } else if (prop->key == SPA_FORMAT_AUDIO_position) {
            std::uint32_t positions[SPA_AUDIO_MAX_CHANNELS];
            const std::uint32_t count =
                spa_pod_copy_array(&prop->value, SPA_TYPE_Id, positions, SPA_AUDIO_MAX_CHANNELS);
            std::copy(positions, positions + count, info.position);
            if (count == 0) info.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;
        }
    }
}

}  // namespace

// Asks the daemon for the sink's formats and waits one round trip for the answers. Rate and
// channels the sink does not state fall back to 48 kHz stereo, front-left and front-right.
Result<spa_audio_info_raw> sink_format(Graph& graph, const Node& sink) {
    struct Query {
        spa_audio_info_raw info{};
        bool seen = false;
    } query;
    auto* node = static_cast<pw_node*>(pw_registry_bind(graph.registry(), sink.id, PW_TYPE_INTERFACE_Node,
                                                        PW_VERSION_NODE, 0));
    if (!node) return Error::from_errno(errno);
    static const pw_node_events events = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
            auto* q = static_cast<Query*>(data);
            // The first format counts; later ones are alternatives and would overwrite it.
            if (id != SPA_PARAM_EnumFormat || q->seen || !param) return;
            read_format(param, q->info);
            q->seen = true;
        };
        return e;
    }();
    spa_hook listener{};
    pw_node_add_listener(node, &listener, &events, &query);
    pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
    // The daemon handles requests in order, so once the sync is answered the formats have arrived.
    // The listener points into this stack frame, so it and the proxy go before the error check can
    // return.
    auto synced = graph.core().sync();
    spa_hook_remove(&listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
    if (!synced) return synced.error();
    spa_audio_info_raw info = query.info;
    // The sink's own sample format is not looked at: our streams are float, and PipeWire converts.
    info.format = SPA_AUDIO_FORMAT_F32;
    if (info.rate == 0) info.rate = 48000;
    if (info.channels == 0) {
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    }
    return info;
}

spa_audio_info_raw stream_format(const spa_audio_info_raw& sink) {
    spa_audio_info_raw f = sink;
    f.format = SPA_AUDIO_FORMAT_F32;
    const auto* begin = sink.position;
    const auto* end = sink.position + sink.channels;
    const auto* left = std::find(begin, end, SPA_AUDIO_CHANNEL_FL);
    const auto* right = std::find(begin, end, SPA_AUDIO_CHANNEL_FR);
    if (left == end || right == end) {
        // With this flag spa_format_audio_raw_build leaves the positions out. A mono sink, for
        // example, has neither side and ends here with its channel count unchanged.
        f.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;
        return f;
    }
    f.position[0] = SPA_AUDIO_CHANNEL_FL;
    f.position[1] = SPA_AUDIO_CHANNEL_FR;
    std::uint32_t next = 2;
    // Reads from `sink`, since the first two entries of `f` are already overwritten. Positions RL,
    // FL, RR, FR become FL, FR, RL, RR; exactly two are skipped, so `next` ends at the channel
    // count.
    for (const auto* p = begin; p != end; ++p)
        if (p != left && p != right) f.position[next++] = *p;
    return f;
}

std::string stream_error_text(const std::string& daemon_text) {
    return "A backend-specific error has occurred: " + daemon_text;
}

}  // namespace quillotone::platform::pipewire
