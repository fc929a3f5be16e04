#include "platform/pipewire/core.hpp"

#include <cerrno>
#include <mutex>

namespace quillotone::platform::pipewire {

Result<std::unique_ptr<Core>> Core::open(Millis timeout) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

    std::unique_ptr<Core> c(new Core);
    c->loop_ = pw_thread_loop_new("quillotone-pw", nullptr);
    if (!c->loop_) return Error("Cannot create the sound server's event loop");
    // client-rt.conf: the data thread, where the stream callbacks run, in real time (the default
    // client.conf leaves it a normal thread; its module asks RTKit where the process may not). A
    // system without that file still gets a context, with normal threads.
    for (const char* config : {"client-rt.conf", "client.conf"}) {
        c->context_ = pw_context_new(pw_thread_loop_get_loop(c->loop_),
                                     pw_properties_new(PW_KEY_APP_NAME, "Quillotone", PW_KEY_APP_ID, "app.quillotone",
                                                       PW_KEY_CONFIG_NAME, config, nullptr),
                                     0);
        if (c->context_) break;
    }
    if (!c->context_) return Error::from_errno("Cannot create a sound server context", errno);
    if (pw_thread_loop_start(c->loop_) < 0) return Error("Cannot start the sound server's event loop");

    Lock lock(c->loop_);
    c->core_ = pw_context_connect(c->context_, nullptr, 0);
    // libpipewire says "Host is down" when there is no daemon's socket to connect to.
    if (!c->core_) return errno == EHOSTDOWN ? Error("PipeWire is not running") : Error::from_errno(errno);
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = on_done;
        e.error = on_error;
        return e;
    }();
    pw_core_add_listener(c->core_, &c->listener_, &events, c.get());
    // A socket that accepts is not yet a daemon that answers.
    if (auto s = c->sync(timeout); !s) return s.error();
    return c;
}

Core::~Core() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (core_) {
        spa_hook_remove(&listener_);
        pw_core_disconnect(core_);
    }
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
}

void Core::on_done(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<Core*>(data);
    if (id != PW_ID_CORE) return;
    self->last_done_ = seq;
    self->signal();
}

void Core::on_error(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Core*>(data);
    // Errors on other objects belong to them (a stream's, a proxy's). The core also reports
    // requests that failed (a message for an object the daemon destroyed meanwhile); only a
    // closed socket ends the connection.
    if (id != PW_ID_CORE || res != -EPIPE) return;
    self->error_ = message && *message ? message : spa_strerror(res);
    self->broken_.store(true, std::memory_order_release);
    self->signal();
}

bool Core::wait_until(const std::function<bool()>& done, Instant deadline) const {
    while (!done()) {
        if (!good()) return false;
        if (deadline == Instant::max()) {
            pw_thread_loop_wait(loop_);
            continue;
        }
        const auto left = deadline - now();
        if (left <= Instant::duration::zero()) return false;
        timespec at{};
        pw_thread_loop_get_time(loop_, &at, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
        pw_thread_loop_timed_wait_full(loop_, &at);
    }
    return true;
}

Status Core::sync(Millis timeout) {
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    if (seq < 0) return Error(spa_strerror(seq));
    // Sequence numbers grow; the answer to this one or a later one means this one is done.
    if (!wait_until([&] { return last_done_ != -1 && last_done_ - seq >= 0; }, now() + timeout))
        return good() ? Error("The sound server did not answer") : error();
    return {};
}

}  // namespace quillotone::platform::pipewire
