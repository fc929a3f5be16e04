/*
 * Wraps libpulse's threaded mainloop, context, streams and operations in objects that free them,
 * and turns its callbacks into blocking waits. Callbacks on the mainloop thread record a result
 * and signal; wait_until, running with the mainloop lock held, wakes and tests its condition
 * again. A Stream keeps a pointer to its Connection and takes its lock while being destroyed, so
 * the Connection has to outlive it.
 */
#include "platform/pulse/connection.hpp"

#include <algorithm>
#include <cstring>

#include "base/realtime.hpp"
#include "platform/platform.hpp"

namespace quillotone::platform::pulse {

Operation& Operation::operator=(Operation&& other) noexcept {
    if (this != &other) {
        reset();
        op_ = std::exchange(other.op_, nullptr);
    }
    return *this;
}

void Operation::reset() {
    if (!op_) return;
    // Cancelling keeps the callback from firing later with a data pointer that may be gone.
    if (pa_operation_get_state(op_) == PA_OPERATION_RUNNING) pa_operation_cancel(op_);
    pa_operation_unref(op_);
    op_ = nullptr;
}

Result<std::unique_ptr<Connection>> Connection::open(const char* server, Instant deadline) {
    std::unique_ptr<Connection> c(new Connection);
    c->mainloop_ = pa_threaded_mainloop_new();
    if (!c->mainloop_) return Error("Cannot create the sound server's event loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quillotone");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.quillotone");
    c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->mainloop_), "Quillotone", props);
    pa_proplist_free(props);
    if (!c->context_) return Error("Cannot create a sound server context");
    pa_context_set_state_callback(
        c->context_, [](pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }, c.get());
    if (pa_context_connect(c->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return c->error();
    if (pa_threaded_mainloop_start(c->mainloop_) < 0) return Error("Cannot start the sound server's event loop");

    // Declared after c, so an error return releases the lock before c is destroyed; the destructor
    // stops the loop thread, which must not be done with the lock held.
    Lock lock(c->mainloop_);
    auto ready = [&] { return pa_context_get_state(c->context_) == PA_CONTEXT_READY; };
    // A context that is still good after a failed wait ran out of time; otherwise the context has
    // its own error.
    if (!c->wait_until(ready, deadline))
        return c->good() ? Error("The sound server did not answer in time") : c->error();

    struct Info {
        const Connection* c;
        bool done = false;
        bool pipewire = false;
    } info{c.get(), false, false};
    // Declared after info: on an early return the operation is released before the struct its
    // callback writes to.
    Operation op(pa_context_get_server_info(
        c->context_,
        [](pa_context*, const pa_server_info* i, void* data) {
            auto* self = static_cast<Info*>(data);
            self->pipewire = i && i->server_name && std::strstr(i->server_name, "PipeWire");
            self->done = true;
            self->c->signal();
        },
        &info));
    if (!op || !c->wait(op)) return c->error();
    c->pipewire_ = info.pipewire;
    return c;
}

// The lock covers only the disconnect, because stopping joins the loop thread and would deadlock
// with it held. The context is released once that thread is gone, and before the loop whose API it
// uses.
Connection::~Connection() {
    if (context_) {
        {
            Lock lock(mainloop_);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
    }
    if (mainloop_) pa_threaded_mainloop_stop(mainloop_);
    if (context_) pa_context_unref(context_);
    if (mainloop_) pa_threaded_mainloop_free(mainloop_);
}

std::string Connection::server() const {
    const char* s = pa_context_get_server(context_);
    return s ? s : "";
}

// make_realtime acts on the calling thread, so it has to run on the loop's own; unlocked, it does
// not hold up threads that want the lock meanwhile.
void Connection::realtime() const {
    pa_threaded_mainloop_once_unlocked(
        mainloop_, [](pa_threaded_mainloop*, void*) { (void)platform::make_realtime(audio_priority); }, nullptr);
}

bool Connection::good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

Error Connection::error() const { return Error(pa_strerror(pa_context_errno(context_))); }

bool Connection::wait_until(const std::function<bool()>& done, Instant deadline) const {
    struct Timer {
        const Connection* c;
        bool expired = false;
    } timer{this, false};
    pa_time_event* event = nullptr;
    if (deadline != Instant::max()) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now()).count();
        // A deadline passed by 500 µs gives left = -500, clamped to 0, so the timer is due at
        // once.
        event = pa_context_rttime_new(
            context_, pa_rtclock_now() + static_cast<pa_usec_t>(std::max<long long>(left, 0)),
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
                auto* t = static_cast<Timer*>(data);
                t->expired = true;
                t->c->signal();
            },
            &timer);
    }
    bool result = false;
    while (true) {
        // Tested before the context and the timer, so a condition already met counts as success
        // even past the deadline.
        if (done()) {
            result = true;
            break;
        }
        if (!good() || timer.expired) break;
        // Gives up the lock while asleep and takes it again on waking; any signal wakes it, hence
        // the loop.
        pa_threaded_mainloop_wait(mainloop_);
    }
    if (event) pa_threaded_mainloop_get_api(mainloop_)->time_free(event);
    return result;
}

// An operation also stops running when the connection breaks, so good() is tested too. True says
// the exchange ended, not that the server granted the request.
bool Connection::wait(const Operation& op) const {
    return wait_until([&] { return !op.running(); }) && good();
}

std::unique_ptr<Stream> Stream::create(const Connection& connection, const char* name, const pa_sample_spec& format,
                                       const pa_channel_map* map) {
    pa_stream* s = pa_stream_new(connection.context(), name, &format, map);
    if (!s) return nullptr;
    std::unique_ptr<Stream> stream(new Stream(connection, s));
    pa_stream_set_state_callback(
        s,
        [](pa_stream* raw, void* data) {
            auto* self = static_cast<Stream*>(data);
            if (pa_stream_get_state(raw) == PA_STREAM_FAILED) {
                int err = pa_context_errno(pa_stream_get_context(raw));
                // Zero means no failure to readers such as wait_ready, so a missing error code is
                // stored as unknown.
                self->failure_.store(err ? err : PA_ERR_UNKNOWN, std::memory_order_release);
            }
            self->connection_->signal();
        },
        stream.get());
    return stream;
}

Stream::~Stream() {
    if (!stream_) return;
    Lock lock(connection_->mainloop());
    // Callbacks are cleared before the disconnect so that none runs on a Stream being destroyed.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

Status Stream::wait_ready() const {
    // Any state but creating ends the wait, so the stream has to be connecting already: an
    // unconnected one returns an error at once.
    auto settled = [&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; };
    connection_->wait_until(settled);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) return {};
    int err = failure();
    return Error(stream_error_text(err ? err : pa_context_errno(connection_->context())));
}

std::string stream_error_text(int pa_error) {
    if (pa_error == PA_ERR_KILLED || pa_error == PA_ERR_NOENTITY) return device_gone_text;
    return std::string("A backend-specific error has occurred: ") + pa_strerror(pa_error);
}

}  // namespace quillotone::platform::pulse
