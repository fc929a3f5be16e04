// Playback into a sink: one stream per play() call, pulled by the server through the write
// callback, which renders through the link on the mainloop thread.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/fill.hpp"
#include "platform/pulse/pulse_backend.hpp"
#include "platform/pulse/common.hpp"
#include "platform/pulse/server_objects.hpp"
#include "platform/pulse/streams.hpp"

namespace quillotone::platform {

using namespace pulse;
using namespace std::chrono_literals;

namespace {

// How often the watch loop looks at the selection and the running flag.
constexpr auto watch_step = 500ms;

// When the next frame written sounds, and what the stream holds before it (written but not played,
// and the sink's own latency): the latency is interpolated from the server's last timing report
// without asking the server (real-time safe) and holds from the moment it was read. Until the
// first report, nothing ahead and now.
RenderTime output_time(pa_stream* s, std::uint32_t rate) {
    pa_usec_t usec = 0;
    int negative = 0;
    const bool known = pa_stream_get_latency(s, &usec, &negative) == 0 && !negative;
    const Instant read = now();
    if (!known) return {rate, 0, read};
    usec = std::min<pa_usec_t>(usec, 10'000'000);
    return {rate, static_cast<std::uint32_t>(usec * rate / 1'000'000),
            read + std::chrono::microseconds(usec)};
}

class Player {
public:
    // default_sink_ is copied from the member sink_, which is initialised first; the parameter has
    // been moved from by then. Starting equal means that watch() sees a change only after an event
    // brings another name.
    Player(const Connection& c, const PlaybackLink& link, SinkInfo sink, bool follow_default)
        : c_(c), link_(link), sink_(std::move(sink)), follow_default_(follow_default),
          default_sink_(sink_.name), scratch_(scratch_values, 0.0f) {}

    // Under the lock: the stream plays, or the error why not.
    Status start() {
        // The callback is installed before the subscription is requested, so no event can arrive
        // without a receiver.
        if (follow_default_) {
            pa_context_set_subscribe_callback(c_.context(), on_event, this);
            if (auto s = subscribe(c_, PA_SUBSCRIPTION_MASK_SERVER); !s) return s;
        }
        // on_write could run before stream_ is assigned below, so it uses only the stream it is
        // handed.
        auto stream = open_playback(c_, sink_, playback_attr(sink_.format), on_write, this);
        if (!stream) return stream.error();
        stream_ = std::move(*stream);
        trim_playback_buffer(c_, *stream_);
        return {};
    }

    // The stream goes first, which ends the write callbacks; it takes the lock itself. Under the
    // lock the event callback is then removed before the query is dropped, so no event can start
    // another query on a dying object.
    ~Player() {
        stream_.reset();
        Lock lock(c_.mainloop());
        if (follow_default_) pa_context_set_subscribe_callback(c_.context(), nullptr, nullptr);
        server_query_.reset();
    }

    // Until the stream fails, the selection or the default sink changes or the run stops.
    Status watch(const std::string& selection) {
        Lock lock(c_.mainloop());
        // The running flag is not looked at on the first pass, so one wait happens even when it is
        // already false.
        for (bool first = true;; first = false) {
            if (!first && !link_.running()) return {};
            if (*link_.output.lock() != selection) return {};
            // A signal from a callback ends this early; otherwise a changed selection or a cleared
            // running flag is noticed after about 500 ms. The result is ignored because the lines
            // below test each cause themselves.
            c_.wait_until([&] { return stream_->failure() != 0 || default_sink_ != sink_.name; }, now() + watch_step);
            if (int err = stream_->failure()) return Error(stream_error_text(err));
            if (default_sink_ != sink_.name) return {};
            // Ask as well: PipeWire can announce a new default before its server information shows
            // it, and an event that came before our stream was open is not seen again.
            if (follow_default_) {
                // A failed query is passed over and repeated on the next round.
                auto current = default_sink(c_);
                if (current && *current != sink_.name) return {};
            }
        }
    }

private:
    static void on_write(pa_stream* s, std::size_t nbytes, void* data) {
        auto* self = static_cast<Player*>(data);
        const std::size_t frame = sizeof(float) * self->sink_.format.channels;
        const SinkInfo& sink = self->sink_;
        RenderTime time = output_time(s, sink.format.rate);
        while (nbytes >= frame) {
            void* buffer = nullptr;
            std::size_t n = nbytes;
            if (pa_stream_begin_write(s, &buffer, &n) < 0 || !buffer) return;
            n -= n % frame;
            if (n == 0) {
                pa_stream_cancel_write(s);
                return;
            }
            render_link(&self->link_, static_cast<float*>(buffer), n / frame, sink.format.channels, time,
                        self->scratch_);
            pa_stream_write(s, buffer, n, nullptr, 0, PA_SEEK_RELATIVE);
            nbytes -= n;
            time = later(time, n / frame);
        }
    }

    // A default-sink change arrives as a server change event; ask for the new name.
    static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t, void* data) {
        auto* self = static_cast<Player*>(data);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        // This runs on the mainloop thread, where waiting as default_sink() does would block the
        // very thread that delivers the answer. The member keeps the operation so that the
        // destructor can cancel it.
        self->server_query_ = Operation(pa_context_get_server_info(
            c,
            [](pa_context*, const pa_server_info* info, void* d) {
                auto* p = static_cast<Player*>(d);
                // A failed query leaves the last known name; a server without a default gives an
                // empty one, which ends watch().
                if (info) p->default_sink_ = info->default_sink_name ? info->default_sink_name : "";
                p->c_.signal();
            },
            self));
    }

    const Connection& c_;
    const PlaybackLink& link_;
    const SinkInfo sink_;
    const bool follow_default_;
    std::string default_sink_;  // mainloop lock
    Operation server_query_;    // mainloop lock
    std::vector<float> scratch_;  // the write callback's alone
    std::unique_ptr<Stream> stream_;
};

}  // namespace

// Returns success when the run stops or when the sink should be chosen anew; calling again then
// resolves the selection from scratch.
Status pulse::PulseBackend::play(const PlaybackLink& link, const std::string& selection) {
    auto connection = Connection::open();
    if (!connection) return no_server(connection.error());
    const Connection& c = **connection;
    // Declared after the connection and before the lock: on an early return the lock is released
    // first, then the player goes, then the connection it uses.
    std::unique_ptr<Player> player;
    {
        Lock lock(c.mainloop());
        c.realtime();
        std::optional<SinkInfo> sink;
        // An empty selection means the default sink, and the player then follows its changes. If
        // the server has no default, sink stays empty and the output counts as unavailable.
        if (selection.empty()) {
            auto name = default_sink(c);
            if (!name) return name.error();
            if (!name->empty()) {
                auto found = find_sink(c, *name);
                if (!found) return found.error();
                sink = std::move(*found);
            }
        } else {
            auto sinks = list_sinks(c);
            if (!sinks) return sinks.error();
            for (auto& s : *sinks) {
                if (!is_capture_sink(s.name) && output_id(s.name) == listed_id(selection)) {
                    sink = std::move(s);
                    break;
                }
            }
        }
        if (!sink) return output_unavailable();
        player = std::make_unique<Player>(c, link, std::move(*sink), selection.empty());
        if (auto s = player->start(); !s) return s;
    }
    // Called with the lock released, since watch() takes it itself and its waits must let the
    // mainloop thread in.
    return player->watch(selection);
}

Status pulse::PulseBackend::pace(const std::string& name) {
    auto connection = Connection::open();
    if (!connection) return no_server(connection.error());
    const Connection& c = **connection;
    std::unique_ptr<Stream> stream;
    Lock lock(c.mainloop());
    auto sinks = list_sinks(c);
    if (!sinks) return sinks.error();
    const SinkInfo* sink = nullptr;
    for (const auto& s : *sinks) {
        if (!is_capture_sink(s.name) && s.description == name) {
            sink = &s;
            break;
        }
    }
    if (!sink) return virtual_output_missing();
    auto silence = [](pa_stream* s, std::size_t nbytes, void*) {
        while (nbytes > 0) {
            void* buffer = nullptr;
            std::size_t n = nbytes;
            if (pa_stream_begin_write(s, &buffer, &n) < 0 || !buffer) return;
            std::memset(buffer, 0, n);
            pa_stream_write(s, buffer, n, nullptr, 0, PA_SEEK_RELATIVE);
            nbytes -= n;
        }
    };
    auto opened = open_playback(c, *sink, pacing_attr(sink->format), silence, nullptr);
    if (!opened) return opened.error();
    stream = std::move(*opened);
    c.wait_until([&] { return stream->failure() != 0; });
    int err = stream->failure();
    return Error(stream_error_text(err ? err : pa_context_errno(c.context())));
}

}  // namespace quillotone::platform
