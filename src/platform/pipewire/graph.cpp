/*
 * Mirrors the daemon's objects in maps that registry events fill and empty on the loop thread, and
 * writes the session manager's settings back through the bound metadata. Each event handler
 * changes the maps first and then signals the core, so a thread in Core::wait_until tests its
 * condition again. Metadata properties have their own cache, filled by events and by set_property,
 * and emptied whenever the binding is dropped. The JSON helpers at the end turn node names into
 * default-sink values and back.
 */
#include "platform/pipewire/graph.hpp"

#include <spa/utils/json.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillotone::platform::pipewire {
namespace {

// A missing dictionary and a missing key both give an empty string, so callers cannot tell them
// from an empty value.
std::string text(const spa_dict* props, const char* key) {
    const char* v = props ? spa_dict_lookup(props, key) : nullptr;
    return v ? v : "";
}

// The whole string must be decimal digits that fit 32 bits: "48" gives 48, while "", "48a", "-1"
// and "4294967296" give nothing.
std::optional<std::uint32_t> number(const std::string& s) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

Result<std::unique_ptr<Graph>> Graph::open(Core& core, bool metadata) {
    std::unique_ptr<Graph> g(new Graph(core, metadata));
    g->registry_ = pw_core_get_registry(core.core(), PW_VERSION_REGISTRY, 0);
    if (!g->registry_) return Error::from_errno("Cannot read the sound server's objects", errno);
    static const pw_registry_events events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = on_global;
        e.global_remove = on_global_remove;
        return e;
    }();
    // The caller's lock keeps the loop thread from dispatching events until sync() waits, so none
    // is missed before this. The listener keeps the Graph's heap address, which stays the same
    // when the unique_ptr moves to the caller.
    pw_registry_add_listener(g->registry_, &g->registry_listener_, &events, g.get());
    // The first round trip announces every object (and binds the metadata); the second brings the
    // metadata's properties.
    for (int i = 0; i < 2; ++i)
        if (auto s = core.sync(); !s) return s.error();
    return g;
}

Status Graph::reread_metadata() {
    if (!metadata_) return {};
    // Copied first, because drop_metadata() resets the member.
    const std::uint32_t id = metadata_id_;
    drop_metadata();
    bind_metadata(id);
    return core_.sync();
}

void Graph::bind_metadata(std::uint32_t id) {
    metadata_ = static_cast<pw_metadata*>(
        pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (!metadata_) return;
    metadata_id_ = id;
    static const pw_metadata_events events = [] {
        pw_metadata_events e{};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = on_property;
        return e;
    }();
    pw_metadata_add_listener(metadata_, &metadata_listener_, &events, this);
}

void Graph::drop_metadata() {
    if (!metadata_) return;
    // The hook is a member that the next binding uses again, so it has to leave the old proxy's
    // list before that proxy goes.
    spa_hook_remove(&metadata_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
    metadata_ = nullptr;
    metadata_id_ = SPA_ID_INVALID;
    properties_.clear();
}

Graph::~Graph() {
    drop_metadata();
    if (registry_) {
        spa_hook_remove(&registry_listener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
}

void Graph::on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                      const spa_dict* props) {
    auto* self = static_cast<Graph*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        Node n;
        n.id = id;
        n.serial = number(text(props, PW_KEY_OBJECT_SERIAL)).value_or(SPA_ID_INVALID);
        n.name = text(props, PW_KEY_NODE_NAME);
        n.description = text(props, PW_KEY_NODE_DESCRIPTION);
        if (n.description.empty()) n.description = text(props, PW_KEY_NODE_NICK);
        if (n.description.empty()) n.description = n.name;
        n.media_class = text(props, PW_KEY_MEDIA_CLASS);
        n.client = number(text(props, PW_KEY_CLIENT_ID)).value_or(SPA_ID_INVALID);
        if (auto pid = number(text(props, "quillotone.pid"))) n.noted_pid = static_cast<pid_t>(*pid);
        // An id announced again replaces its old entry. The callback gets the stored node, not the
        // local one that was moved from.
        auto [at, added] = self->nodes_.insert_or_assign(id, std::move(n));
        if (self->on_node_added) self->on_node_added(at->second);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        // A client without a readable process id gets no entry, so owner_pid() reports it as
        // unknown.
        if (auto pid = number(text(props, PW_KEY_SEC_PID))) self->client_pids_[id] = static_cast<pid_t>(*pid);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        self->links_[id] = Link{number(text(props, PW_KEY_LINK_OUTPUT_NODE)).value_or(SPA_ID_INVALID),
                                number(text(props, PW_KEY_LINK_INPUT_NODE)).value_or(SPA_ID_INVALID)};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && self->wants_metadata_ && !self->metadata_ &&
               text(props, PW_KEY_METADATA_NAME) == "default") {
        self->bind_metadata(id);
    }
    self->core_.signal();
}

void Graph::on_global_remove(void* data, std::uint32_t id) {
    auto* self = static_cast<Graph*>(data);
    // The event gives an id but not its kind, so every map is tried. erase() returns 0 for an id
    // that is no node, which keeps the callback to nodes.
    if (self->nodes_.erase(id) && self->on_node_removed) self->on_node_removed(id);
    self->client_pids_.erase(id);
    self->links_.erase(id);
    if (id == self->metadata_id_) self->drop_metadata();
    self->core_.signal();
}

int Graph::on_property(void* data, std::uint32_t subject, const char* key, const char* type, const char* value) {
    auto* self = static_cast<Graph*>(data);
    auto& props = self->properties_;
    if (!key) {
        // Every property of the subject went.
        std::erase_if(props, [&](const auto& p) { return p.first.first == subject; });
    } else if (!value) {
        // A null value means that this one key was removed.
        props.erase({subject, key});
    } else {
        props[{subject, key}] = Property{type ? type : "", value};
    }
    self->core_.signal();
    return 0;
}

// The pointer lasts until the node is removed. Waiting on the core releases the lock and lets that
// happen, so look the node up again after a wait.
const Node* Graph::node(std::uint32_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<const Node*> Graph::sinks() const {
    std::vector<const Node*> out;
    for (const auto& [id, n] : nodes_)
        if (n.media_class == audio_sink_class) out.push_back(&n);
    // The map is in id order, and ids are used again: a sink with id 40 and serial 900 is newer
    // than one with id 60 and serial 300.
    std::sort(out.begin(), out.end(), [](const Node* a, const Node* b) { return a->serial < b->serial; });
    return out;
}

const Node* Graph::sink_named(const std::string& name) const {
    for (const auto& [id, n] : nodes_)
        if (n.media_class == audio_sink_class && n.name == name) return &n;
    return nullptr;
}

std::optional<pid_t> Graph::owner_pid(const Node& node) const {
    auto it = client_pids_.find(node.client);
    if (it == client_pids_.end()) return std::nullopt;
    return it->second;
}

std::optional<Property> Graph::property(std::uint32_t subject, const std::string& key) const {
    auto it = properties_.find({subject, key});
    if (it == properties_.end()) return std::nullopt;
    return it->second;
}

void Graph::set_property(std::uint32_t subject, const std::string& key, const std::optional<Property>& value) {
    // Without metadata nothing is cached either, so property() never shows a value that had
    // nowhere to go.
    if (!metadata_) return;
    // Known at once: the daemon's echo may never come (see reread_metadata).
    if (value) properties_[{subject, key}] = *value;
    else properties_.erase({subject, key});
    // Null type and value ask the daemon to remove the key.
    pw_metadata_set_property(metadata_, subject, key.c_str(), value ? value->type.c_str() : nullptr,
                             value ? value->value.c_str() : nullptr);
}

// Reads the session manager's choice, not the configured key that capture sets, so waiting on this
// result waits for a real answer and not for our own cached write.
std::string Graph::default_sink() const {
    auto p = property(PW_ID_CORE, default_sink_key);
    return p ? name_in(p->value) : "";
}

std::string name_in(const std::string& json) {
    spa_json it, object;
    spa_json_init(&it, json.data(), json.size());
    if (spa_json_enter_object(&it, &object) <= 0) return "";
    char key[64];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        const char* value = nullptr;
        int len = spa_json_next(&object, &value);
        if (len <= 0) break;
        if (std::strcmp(key, "name") != 0) continue;
        // A name that is not a string, such as null, counts as no name.
        if (!spa_json_is_string(value, len)) return "";
        // The token's length includes its quotes: "speakers" is 10 long, so the buffer has 11
        // zeroed bytes, and the resize below cuts it to the 8 decoded ones.
        std::string out(static_cast<std::size_t>(len) + 1, '\0');
        if (spa_json_parse_stringn(value, len, out.data(), static_cast<int>(out.size())) < 0) return "";
        out.resize(std::strlen(out.c_str()));
        return out;
    }
    return "";
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be taken for
        // control characters below.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string name_value(const std::string& name) { return "{ \"name\": " + json_string(name) + " }"; }

}  // namespace quillotone::platform::pipewire
