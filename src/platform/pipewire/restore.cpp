/*
 * Turns the note of a capture into JSON text and back, and undoes the capture from it. The text is
 * kept as one metadata property on the core's subject. Decoding is strict: an unknown key or a
 * malformed value yields no note rather than half of one. Restoring compares the daemon's present
 * state with the note before it touches the default sink or a stream's target, leaves alone what
 * was changed since, and drops the note last.
 */
#include "platform/pipewire/restore.hpp"

#include <spa/param/audio/raw.h>
#include <spa/utils/json.h>

#include <charconv>
#include <cstring>

#include "platform/pipewire/common.hpp"

namespace quillotone::platform::pipewire {
namespace {

constexpr const char* json_type = "Spa:String:JSON";

// A property that was not set becomes null, which get_property reads back as none, so restoring
// can tell "was unset" from "was set to an empty value".
std::string property_json(const std::optional<Property>& p) {
    if (!p) return "null";
    return "{\"type\":" + json_string(p->type) + ",\"value\":" + json_string(p->value) + "}";
}

// The next value as a string; false when it is not one.
bool get_string(spa_json* it, std::string& out) {
    const char* value = nullptr;
    int len = spa_json_next(it, &value);
    if (len <= 0 || !spa_json_is_string(value, len)) return false;
    // Unescaping does not lengthen a string, so the token's own length plus a terminator is
    // enough. The token "ab" has len 4 with its quotes, gets 5 bytes and is cut back to 2 below.
    out.assign(static_cast<std::size_t>(len) + 1, '\0');
    if (spa_json_parse_stringn(value, len, out.data(), static_cast<int>(out.size())) < 0) return false;
    out.resize(std::strlen(out.c_str()));
    return true;
}

bool get_number(spa_json* it, std::uint32_t& out) {
    const char* value = nullptr;
    int len = spa_json_next(it, &value);
    if (len <= 0) return false;
    auto [end, ec] = std::from_chars(value, value + len, out);
    // The whole token has to be a number that fits: "12x" and "1.5" stop early, "-1" does not
    // parse as unsigned, and 4294967296 is out of range.
    return ec == std::errc() && end == value + len;
}

// {"type": …, "value": …} or null; false for anything else.
bool get_property(spa_json* it, std::optional<Property>& out) {
    const char* value = nullptr;
    int len = spa_json_next(it, &value);
    if (len <= 0) return false;
    if (spa_json_is_null(value, len)) {
        out.reset();
        return true;
    }
    if (!spa_json_is_object(value, len)) return false;
    spa_json object;
    // spa_json_next has already taken the value, so the object is entered directly;
    // spa_json_enter_object would fetch another value first.
    spa_json_enter(it, &object);
    Property p;
    char key[16];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        std::string* field = std::strcmp(key, "type") == 0    ? &p.type
                             : std::strcmp(key, "value") == 0 ? &p.value
                                                              : nullptr;
        if (!field || !get_string(&object, *field)) return false;
    }
    // Assigned only after the whole object was read, so a failure leaves the caller's value as it
    // was.
    out = std::move(p);
    return true;
}

// [[node, serial, property], …]; a note from before serials has [node, property].
bool get_targets(spa_json* it, std::map<std::uint32_t, Moved>& out) {
    spa_json list, entry;
    if (spa_json_enter_array(it, &list) <= 0) return false;
    while (spa_json_enter_array(&list, &entry) > 0) {
        std::uint32_t node = 0;
        Moved moved;
        if (!get_number(&entry, node)) return false;
        // A copy of the iterator looks at the second value without consuming it. In [42,1007,null]
        // it sees a number, which get_number then reads as the serial; in [42,null] it sees null,
        // the serial stays SPA_ID_INVALID and get_property reads that same null. An entry that
        // ends after the node passes this test and fails in get_property.
        spa_json peek = entry;
        const char* value = nullptr;
        const int len = spa_json_next(&peek, &value);
        if (len > 0 && !spa_json_is_null(value, len) && !spa_json_is_object(value, len) &&
            !get_number(&entry, moved.serial))
            return false;
        if (!get_property(&entry, moved.before)) return false;
        // If a node is listed twice, the later entry wins.
        out[node] = std::move(moved);
    }
    return true;
}

// {"sink": …, "channels": [ … ], "mute": …}
std::string volume_json(const std::string& sink, const Volume& v) {
    std::string out = "{\"sink\":" + json_string(sink) + ",\"channels\":[";
    for (std::size_t i = 0; i < v.channels.size(); ++i) {
        char number[32];
        // to_chars writes the shortest text that from_chars in get_volume reads back as the same
        // float, and ignores the locale: a decimal comma would split one value into two. Volumes
        // 0.5 and 1 become [0.5,1].
        auto end = std::to_chars(number, number + sizeof number, v.channels[i]).ptr;
        out += (i ? "," : "") + std::string(number, end);
    }
    return out + "],\"mute\":" + (v.mute ? "true" : "false") + "}";
}

bool get_volume(spa_json* it, std::string& sink, std::optional<Volume>& out) {
    spa_json object;
    if (spa_json_enter_object(it, &object) <= 0) return false;
    Volume v;
    char key[16];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        if (std::strcmp(key, "sink") == 0) {
            if (!get_string(&object, sink)) return false;
        } else if (std::strcmp(key, "mute") == 0) {
            if (spa_json_get_bool(&object, &v.mute) <= 0) return false;
        } else if (std::strcmp(key, "channels") == 0) {
            spa_json list;
            if (spa_json_enter_array(&object, &list) <= 0) return false;
            const char* value = nullptr;
            for (int len; (len = spa_json_next(&list, &value)) > 0;) {
                float f = 0;
                auto [end, ec] = std::from_chars(value, value + len, f);
                // The size is checked before the push, so a list longer than
                // SPA_AUDIO_MAX_CHANNELS is refused instead of growing the vector.
                if (ec != std::errc() || end != value + len || v.channels.size() == SPA_AUDIO_MAX_CHANNELS) return false;
                v.channels.push_back(f);
            }
        } else {
            return false;
        }
    }
    // A volume needs a sink to go to and at least one channel; a missing "mute" keeps Volume's
    // initial value.
    if (sink.empty() || v.channels.empty()) return false;
    out = std::move(v);
    return true;
}

}  // namespace

// Writes the volume only when there is one; the other keys are written even at their defaults. A
// note with one moved stream and nothing configured before reads
// {"pid":4242,"serial":71,"configured":null,"targets":[[55,1007,null]]}.
std::string encode(const Note& n) {
    std::string out = "{\"pid\":" + std::to_string(n.pid) + ",\"serial\":" + std::to_string(n.serial) +
                      ",\"configured\":" + property_json(n.configured) + ",\"targets\":[";
    bool first = true;
    for (const auto& [node, moved] : n.targets) {
        if (!first) out += ",";
        first = false;
        out += "[" + std::to_string(node) + "," + std::to_string(moved.serial) + "," + property_json(moved.before) + "]";
    }
    out += "]";
    if (n.volume) out += ",\"volume\":" + volume_json(n.volume_sink, *n.volume);
    return out + "}";
}

std::optional<Note> decode(const std::string& text) {
    spa_json it, object;
    spa_json_init(&it, text.data(), text.size());
    if (spa_json_enter_object(&it, &object) <= 0) return std::nullopt;
    Note n;
    bool has_pid = false;
    char key[16];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        // Stays false for a key that no branch knows, so such a text is refused as a whole.
        bool ok = false;
        std::uint32_t v = 0;
        if (std::strcmp(key, "pid") == 0) {
            ok = has_pid = get_number(&object, v) && v > 0;
            n.pid = static_cast<pid_t>(v);
        } else if (std::strcmp(key, "serial") == 0) {
            ok = get_number(&object, n.serial);
        } else if (std::strcmp(key, "configured") == 0) {
            ok = get_property(&object, n.configured);
        } else if (std::strcmp(key, "targets") == 0) {
            ok = get_targets(&object, n.targets);
        } else if (std::strcmp(key, "volume") == 0) {
            ok = get_volume(&object, n.volume_sink, n.volume);
        }
        if (!ok) return std::nullopt;
    }
    // The pid is the one required key, and zero was refused above; {"pid":7} alone decodes, with
    // the other fields at their defaults.
    if (!has_pid) return std::nullopt;
    return n;
}

void write_note(Graph& graph, const Note& note) {
    graph.set_property(PW_ID_CORE, note_key, Property{json_type, encode(note)});
}

// None covers both no note and a text that decode refuses; the caller cannot tell them apart here.
std::optional<Note> read_note(const Graph& graph) {
    auto p = graph.property(PW_ID_CORE, note_key);
    if (!p) return std::nullopt;
    return decode(p->value);
}

void restore(Graph& graph, const Note& note) {
    auto configured = graph.property(PW_ID_CORE, configured_sink_key);
    // Only a default that still names a capture sink is replaced. If none was configured before,
    // note.configured is empty and the key is cleared, just as the note itself is removed below.
    if (configured && is_capture_sink(name_in(configured->value)))
        graph.set_property(PW_ID_CORE, configured_sink_key, note.configured);
    // What a stream's target looks like while it is aimed at our sink. With serial 71 this is "71"
    // of type Spa:Id; a stream whose target now reads "88" was moved by someone else and keeps it.
    const Property ours{"Spa:Id", std::to_string(note.serial)};
    for (const auto& [node, moved] : note.targets) {
        const Node* stream = graph.node(node);
        // The stream ended (its properties went with it), and its id may be another's by now.
        if (!stream || (moved.serial != SPA_ID_INVALID && stream->serial != moved.serial)) continue;
        // Ours, or ours not heard back yet: nobody moved the stream elsewhere meanwhile.
        auto now = graph.property(node, target_key);
        if (!now || *now == ours) graph.set_property(node, target_key, moved.before);
    }
    if (const Node* user = note.volume ? graph.sink_named(note.volume_sink) : nullptr)
        if (auto old = read_volume(graph, *user))
            (void)write_volume(graph, *user, fit(*note.volume, old->channels.size()));
    // Removed last: if the restoring process dies before this, the note is still there for whoever
    // restores next.
    graph.set_property(PW_ID_CORE, note_key, std::nullopt);
}

}  // namespace quillotone::platform::pipewire
