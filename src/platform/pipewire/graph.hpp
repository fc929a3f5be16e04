// What the daemon's registry shows: nodes, the clients that own them, the links between them, and
// the session manager's "default" metadata (the default sink, stream targets). Kept current by
// registry and metadata events on the loop thread; read and changed under the Core's lock. Not
// real-time safe.
#pragma once

#include <sys/types.h>

#include <pipewire/extensions/metadata.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipewire/core.hpp"

namespace quillotone::platform::pipewire {

struct Node {
    std::uint32_t id = SPA_ID_INVALID;
    std::uint32_t serial = SPA_ID_INVALID;  // unlike the id, never used again by the daemon
    std::string name;                       // node.name: the sink name pipewire-pulse shows
    std::string description;                // node.description: the human name
    std::string media_class;                // "Audio/Sink", "Stream/Output/Audio", …
    std::uint32_t client = SPA_ID_INVALID;  // the owning client's id
    std::optional<pid_t> noted_pid;         // quillotone.pid on a capture sink of ours
};

struct Link {
    std::uint32_t output_node = SPA_ID_INVALID;
    std::uint32_t input_node = SPA_ID_INVALID;
};

// A metadata property: its type ("Spa:Id", "Spa:String:JSON", …) and value.
struct Property {
    std::string type;
    std::string value;
    bool operator==(const Property&) const = default;
};

inline constexpr const char* audio_sink_class = "Audio/Sink";
inline constexpr const char* output_stream_class = "Stream/Output/Audio";
// The default sink WirePlumber chose, and the one the user configured (what it chooses from).
inline constexpr const char* default_sink_key = "default.audio.sink";
inline constexpr const char* configured_sink_key = "default.configured.audio.sink";
// Where a stream should play: a node's object.serial (or name), set by whoever moves it.
inline constexpr const char* target_key = "target.object";

class Graph {
public:
    // Under the lock: binds the registry (and the default metadata when asked) and waits until
    // every object and the metadata's properties are known. Fails when the connection does.
    static Result<std::unique_ptr<Graph>> open(Core& core, bool metadata);
    // Under the lock.
    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    Core& core() const { return core_; }
    pw_registry* registry() const { return registry_; }

    const std::map<std::uint32_t, Node>& nodes() const { return nodes_; }
    const Node* node(std::uint32_t id) const;
    // Sinks in the order they were made (pipewire-pulse lists them so).
    std::vector<const Node*> sinks() const;
    const Node* sink_named(const std::string& name) const;
    // The process of the client that owns a node, as the daemon saw it on the socket.
    std::optional<pid_t> owner_pid(const Node& node) const;
    const std::map<std::uint32_t, Link>& links() const { return links_; }

    // The session manager's metadata; false when there is none (no WirePlumber).
    bool has_metadata() const { return metadata_ != nullptr; }
    std::optional<Property> property(std::uint32_t subject, const std::string& key) const;
    // Sets a property, or removes it when `value` is empty. Takes effect on the daemon in order
    // with every other call on this connection.
    void set_property(std::uint32_t subject, const std::string& key, const std::optional<Property>& value);
    // The node name inside a default-sink value ({"name": "speakers"}); empty when there is none.
    std::string default_sink() const;
    // Binds the metadata afresh, which brings every property again. PipeWire 0.3 forwards
    // metadata changes only to the clients binding it while any client binds it (so that a
    // newcomer's first properties go to it alone): a change made meanwhile never reaches anyone
    // else. Whoever waits for a change reads again rather than trusting the events. Rare: every
    // new binding opens that window for the other clients.
    Status reread_metadata();

    // Called on the loop thread after the change is in the graph; may be empty.
    std::function<void(const Node&)> on_node_added;
    std::function<void(std::uint32_t id)> on_node_removed;

private:
    Graph(Core& core, bool metadata) : core_(core), wants_metadata_(metadata) {}
    void bind_metadata(std::uint32_t id);
    void drop_metadata();
    static void on_global(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                          std::uint32_t version, const spa_dict* props);
    static void on_global_remove(void* data, std::uint32_t id);
    static int on_property(void* data, std::uint32_t subject, const char* key, const char* type, const char* value);

    Core& core_;
    const bool wants_metadata_;
    pw_registry* registry_ = nullptr;
    spa_hook registry_listener_{};
    pw_metadata* metadata_ = nullptr;
    std::uint32_t metadata_id_ = SPA_ID_INVALID;
    spa_hook metadata_listener_{};
    std::map<std::uint32_t, Node> nodes_;
    std::map<std::uint32_t, pid_t> client_pids_;
    std::map<std::uint32_t, Link> links_;
    std::map<std::pair<std::uint32_t, std::string>, Property> properties_;
};

// A node name from a JSON value of the form {"name": "…"}; empty when it has none.
std::string name_in(const std::string& json);
// That value for a node name.
std::string name_value(const std::string& name);
// A JSON string literal (quotes and escapes included).
std::string json_string(const std::string& text);

}  // namespace quillotone::platform::pipewire
