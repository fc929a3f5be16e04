/*
 * Turns a node's Props param into a Volume and back, and reshapes a Volume for another channel
 * count. A read or write binds its own proxy for the node, sends one request and syncs the core
 * before the proxy goes away. In a read, the param events arriving during that sync pass through
 * volume_in into a local result. Nothing is kept between calls except the constant event table.
 */
#include "platform/pipewire/volume.hpp"

#include <spa/param/audio/raw.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <numeric>

namespace quillotone::platform::pipewire {
namespace {

// A bound node proxy for the duration of one exchange.
class Bound {
public:
    Bound(Graph& graph, const Node& node)
        : node_(static_cast<pw_node*>(
              pw_registry_bind(graph.registry(), node.id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0))) {}
    ~Bound() {
        if (!node_) return;
        // The hook is a member of this object, so it leaves the proxy's listener list before
        // either is destroyed; a Bound that never listened has nothing to unlink.
        if (listening_) spa_hook_remove(&listener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node_));
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    pw_node* get() const { return node_; }
    void listen(const pw_node_events& events, void* data) {
        pw_node_add_listener(node_, &listener_, &events, data);
        listening_ = true;
    }

private:
    pw_node* node_;
    spa_hook listener_{};
    bool listening_ = false;
};

}  // namespace

std::optional<Volume> volume_in(const spa_pod* param) {
    if (!param || !spa_pod_is_object(param)) return std::nullopt;
    Volume v;
    bool has_channels = false;
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        if (prop->key == SPA_PROP_channelVolumes) {
            float values[SPA_AUDIO_MAX_CHANNELS];
            // Copies at most SPA_AUDIO_MAX_CHANNELS values and returns how many; an array of
            // another element type gives 0, which counts as having no channel volumes.
            const std::uint32_t n = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, values, SPA_AUDIO_MAX_CHANNELS);
            v.channels.assign(values, values + n);
            has_channels = n > 0;
        } else if (prop->key == SPA_PROP_mute) {
            bool mute = false;
            if (spa_pod_get_bool(&prop->value, &mute) == 0) v.mute = mute;
        }
    }
    if (!has_channels) return std::nullopt;
    return v;
}

std::optional<Volume> read_volume(Graph& graph, const Node& node) {
    Bound bound(graph, node);
    if (!bound.get()) return std::nullopt;
    std::optional<Volume> found;
    static const pw_node_events events = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
            auto* out = static_cast<std::optional<Volume>*>(data);
            // The first Props with channel volumes wins: one without them leaves the result empty,
            // so a later one can still fill it.
            if (id == SPA_PARAM_Props && !*out) *out = volume_in(param);
        };
        return e;
    }();
    bound.listen(events, &found);
    pw_node_enum_params(bound.get(), 0, SPA_PARAM_Props, 0, UINT32_MAX, nullptr);
    // The param events reach the listener while this waits; without it the function would return
    // before an answer.
    if (!graph.core().sync()) return std::nullopt;
    return found;
}

Status write_volume(Graph& graph, const Node& node, const Volume& volume) {
    Bound bound(graph, node);
    if (!bound.get()) return Error::from_errno(errno);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_pod_frame frame;
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod_builder_prop(&b, SPA_PROP_mute, 0);
    spa_pod_builder_bool(&b, volume.mute);
    spa_pod_builder_prop(&b, SPA_PROP_channelVolumes, 0);
    spa_pod_builder_array(&b, sizeof(float), SPA_TYPE_Float, static_cast<std::uint32_t>(volume.channels.size()),
                          volume.channels.data());
    // The finished pod lies inside buffer, which therefore has to last until the param is sent.
    const auto* param = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
    pw_node_set_param(bound.get(), SPA_PARAM_Props, 0, param);
    return graph.core().sync();
}

Volume fit(const Volume& volume, std::size_t channels) {
    if (volume.channels.size() == channels) return volume;
    // Stands in for an empty list, which has no average: fitted to two channels it becomes {1.0,
    // 1.0}. With values, {0.25, 0.75} fitted to one channel gives (0.25 + 0.75) / 2 = 0.5.
    float average = 1.0f;
    if (!volume.channels.empty())
        average = std::accumulate(volume.channels.begin(), volume.channels.end(), 0.0f) /
                  static_cast<float>(volume.channels.size());
    return Volume{std::vector<float>(channels, average), volume.mute};
}

}  // namespace quillotone::platform::pipewire
