/*
 * Turns libpulse's asynchronous queries and commands into calls that block until the server has
 * answered. Each one starts an operation whose callback stores the answer in a local struct and
 * signals, while the caller waits on the connection, which releases the lock so that the callback
 * can run. The callers must therefore hold the lock and must not be on the mainloop thread.
 * Switching the default sink builds on these calls and polls, because an accepted request is not
 * yet a completed change.
 */
#include "platform/pulse/server_objects.hpp"

#include <charconv>
#include <cstring>

namespace quillotone::platform::pulse {
namespace {

// libpulse passes null for absent strings; they become empty here.
std::string text(const char* s) { return s ? s : ""; }

// The whole value must be a positive decimal number: "1234" gives 1234, while "", "12a", "0", "-5"
// and a number too large for pid_t give none.
std::optional<pid_t> pid_property(const pa_proplist* props, const char* key) {
    const char* v = props ? pa_proplist_gets(props, key) : nullptr;
    if (!v) return std::nullopt;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), pid);
    if (ec != std::errc() || *end != '\0' || pid <= 0) return std::nullopt;
    return pid;
}

// Copies everything, since libpulse's struct and its strings are valid only during the callback.
SinkInfo sink_info(const pa_sink_info& i) {
    SinkInfo s;
    s.index = i.index;
    s.name = text(i.name);
    s.description = text(i.description);
    s.monitor = text(i.monitor_source_name);
    s.format = i.sample_spec;
    s.map = i.channel_map;
    s.volume = i.volume;
    s.mute = i.mute != 0;
    s.owner_module = i.owner_module;
    if (i.proplist) s.restore = text(pa_proplist_gets(i.proplist, restore_key));
    s.pid = pid_property(i.proplist, pid_key);
    return s;
}

// Collects the entries of a list query; the callback's `eol` ends it (negative: failure).
template <class Info, class Entry>
struct Listing {
    const Connection* c;
    std::vector<Entry> entries;
    bool done = false;
    bool failed = false;
    Entry (*convert)(const Info&);

    static void callback(pa_context*, const Info* info, int eol, void* data) {
        auto* self = static_cast<Listing*>(data);
        // Nonzero ends the list and comes without an entry, so info is not touched here.
        if (eol) {
            self->failed = eol < 0;
            self->done = true;
            self->c->signal();
            return;
        }
        if (info) self->entries.push_back(self->convert(*info));
    }
};

template <class Info, class Entry, class Start>
Result<std::vector<Entry>> list(const Connection& c, Entry (*convert)(const Info&), Start start) {
    // Declared before the operation, so it is destroyed after it: if the wait is given up, the
    // callback is cancelled while its data still exists. The other calls in this file keep the
    // same order.
    Listing<Info, Entry> l{&c, {}, false, false, convert};
    Operation op(start(&Listing<Info, Entry>::callback, &l));
    // In order: the request could not be sent, the connection failed, the operation ended without
    // its closing callback, or the server reported a failure.
    if (!op || !c.wait(op) || !l.done || l.failed) return c.error();
    // A member is not moved implicitly on return, hence the explicit move.
    return std::move(l.entries);
}

// An operation that answers success or failure.
template <class Start>
Status call(const Connection& c, Start start) {
    // Only 1 counts as success, so the initial -1 makes an operation that ended without calling
    // back a failure too.
    struct Done {
        const Connection* c;
        int success = -1;
    } d{&c, -1};
    Operation op(start(
        [](pa_context*, int success, void* data) {
            auto* self = static_cast<Done*>(data);
            self->success = success;
            self->c->signal();
        },
        &d));
    if (!op || !c.wait(op) || d.success != 1) return c.error();
    return {};
}

}  // namespace

Result<std::vector<SinkInfo>> list_sinks(const Connection& c) {
    return list<pa_sink_info, SinkInfo>(c, sink_info, [&](pa_sink_info_cb_t cb, void* data) {
        return pa_context_get_sink_info_list(c.context(), cb, data);
    });
}

Result<std::optional<SinkInfo>> find_sink(const Connection& c, const std::string& name) {
    // A missing sink is an error on the by-name query; the full listing tells the two apart.
    auto sinks = list_sinks(c);
    if (!sinks) return sinks.error();
    for (auto& s : *sinks)
        if (s.name == name) return std::optional<SinkInfo>(std::move(s));
    return std::optional<SinkInfo>();
}

// The done flag tells a server that answered without a default, which gives an empty name, from
// one that never answered.
Result<std::string> default_sink(const Connection& c) {
    struct Info {
        const Connection* c;
        bool done = false;
        std::string sink;
    } info{&c, false, {}};
    Operation op(pa_context_get_server_info(
        c.context(),
        [](pa_context*, const pa_server_info* i, void* data) {
            auto* self = static_cast<Info*>(data);
            if (i) self->sink = text(i->default_sink_name);
            self->done = true;
            self->c->signal();
        },
        &info));
    if (!op || !c.wait(op) || !info.done) return c.error();
    return info.sink;
}

Result<std::vector<InputInfo>> list_inputs(const Connection& c) {
    auto convert = [](const pa_sink_input_info& i) {
        return InputInfo{i.index, i.sink, pid_property(i.proplist, PA_PROP_APPLICATION_PROCESS_ID)};
    };
    // The plus turns the captureless lambda into the plain function pointer that Listing stores.
    return list<pa_sink_input_info, InputInfo>(c, +convert, [&](pa_sink_input_info_cb_t cb, void* data) {
        return pa_context_get_sink_input_info_list(c.context(), cb, data);
    });
}

// The index returned is the one unload_module() takes. PA_INVALID_INDEX covers both a refused
// module and a missing answer.
Result<std::uint32_t> load_module(const Connection& c, const char* name, const std::string& arguments) {
    struct Loaded {
        const Connection* c;
        bool done = false;
        std::uint32_t index = PA_INVALID_INDEX;
    } loaded{&c, false, PA_INVALID_INDEX};
    Operation op(pa_context_load_module(
        c.context(), name, arguments.c_str(),
        [](pa_context*, std::uint32_t index, void* data) {
            auto* self = static_cast<Loaded*>(data);
            self->index = index;
            self->done = true;
            self->c->signal();
        },
        &loaded));
    if (!op || !c.wait(op) || loaded.index == PA_INVALID_INDEX) return c.error();
    return loaded.index;
}

Status unload_module(const Connection& c, std::uint32_t index) {
    // Capturing by reference is fine here and in the commands below: call() runs the lambda before
    // it returns.
    return call(c, [&](pa_context_success_cb_t cb, void* d) { return pa_context_unload_module(c.context(), index, cb, d); });
}

// Success means that the server accepted the request; switch_default() also waits for the effect.
Status set_default_sink(const Connection& c, const std::string& name) {
    return call(c, [&](pa_context_success_cb_t cb, void* d) {
        return pa_context_set_default_sink(c.context(), name.c_str(), cb, d);
    });
}

Status move_input(const Connection& c, std::uint32_t input, std::uint32_t sink) {
    return call(c, [&](pa_context_success_cb_t cb, void* d) {
        return pa_context_move_sink_input_by_index(c.context(), input, sink, cb, d);
    });
}

Status set_sink_volume(const Connection& c, std::uint32_t sink, const pa_cvolume& volume) {
    return call(c, [&](pa_context_success_cb_t cb, void* d) {
        return pa_context_set_sink_volume_by_index(c.context(), sink, &volume, cb, d);
    });
}

Status set_sink_mute(const Connection& c, std::uint32_t sink, bool mute) {
    return call(c, [&](pa_context_success_cb_t cb, void* d) {
        return pa_context_set_sink_mute_by_index(c.context(), sink, mute, cb, d);
    });
}

Status suspend_sink(const Connection& c, std::uint32_t sink, bool suspend) {
    return call(c, [&](pa_context_success_cb_t cb, void* d) {
        return pa_context_suspend_sink_by_index(c.context(), sink, suspend, cb, d);
    });
}

Status subscribe(const Connection& c, pa_subscription_mask_t mask) {
    // The mask only selects the events; they go to the callback set on the context separately.
    return call(c, [&](pa_context_success_cb_t cb, void* d) { return pa_context_subscribe(c.context(), mask, cb, d); });
}

namespace {

// The default as a new client sees it. pipewire-pulse keeps a view of PipeWire's metadata per
// client, and PipeWire 0.3 drops a change for every client but a newcomer while that newcomer
// binds: a stale view stays stale until the next change, a new client reads what is.
Result<std::string> fresh_default(const Connection& c, Instant deadline) {
    // The deadline bounds the connecting, not the query after it. The second connection has its
    // own mainloop, so its lock is independent of the one the caller holds on `c`.
    auto other = Connection::open(c.server().c_str(), deadline);
    if (!other) return other.error();
    Lock lock((*other)->mainloop());
    return default_sink(**other);
}

}  // namespace

// With a timeout of 1000 ms the request is sent at once and once more after 500 ms, and the switch
// is given up after 1000 ms. The state is checked before the deadline, so even a zero timeout gets
// one look.
Status switch_default(const Connection& c, const std::string& sink, Millis timeout) {
    const Instant start = now(), deadline = start + timeout;
    auto before = default_sink(c);
    if (!before) return before.error();
    // A view that names `sink` before the request may be one that missed a change: only a new
    // client's can confirm it.
    const bool afresh = c.pipewire() && *before == sink;
    bool asked_again = false;
    if (auto s = set_default_sink(c, sink); !s) return s;
    while (true) {
        auto current = afresh ? fresh_default(c, deadline) : default_sink(c);
        // A new client that could not connect or ask is tried again on the next round; a failure
        // on `c` itself is final.
        if (!current && !afresh) return current.error();
        if (current && *current == sink) return {};
        if (!asked_again && now() >= start + timeout / 2) {
            // The session manager may have missed the request: the same request again.
            if (auto s = set_default_sink(c, sink); !s) return s;
            asked_again = true;
        }
        if (now() >= deadline) {
            if (!afresh && c.pipewire()) {
                // The deadline has passed by now, so this last look gets 500 ms of its own to
                // connect; a call can thus outlast its timeout.
                if (auto seen = fresh_default(c, now() + Millis(500)); seen && *seen == sink) return {};
            }
            return Error("The sound server did not switch its default output to " + sink);
        }
        // Each fresh look costs a whole connection, so those are spaced ten times wider.
        pause(c, afresh ? Millis(50) : Millis(5));
    }
}

// The condition never holds, so signals meant for others do not shorten the pause; only a failed
// connection does.
void pause(const Connection& c, Millis duration) {
    c.wait_until([] { return false; }, now() + duration);
}

}  // namespace quillotone::platform::pulse
