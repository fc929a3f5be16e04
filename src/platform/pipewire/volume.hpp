// A sink's volume and mute as its node's Props hold them (linear channel volumes: pipewire-pulse's
// percentages are their cube roots), read and written over the registry. Under the Core's lock;
// not real-time safe.
#pragma once

#include <spa/pod/pod.h>

#include <optional>
#include <vector>

#include "platform/pipewire/graph.hpp"

namespace quillotone::platform::pipewire {

struct Volume {
    std::vector<float> channels;
    bool mute = false;
    bool operator==(const Volume&) const = default;
};

// The volume in a Props param; none when it holds no channel volumes.
std::optional<Volume> volume_in(const spa_pod* props);

// None when the node has no channel volumes in its Props (or went away).
std::optional<Volume> read_volume(Graph& graph, const Node& node);
Status write_volume(Graph& graph, const Node& node, const Volume& volume);

// The same setting for `channels` channels: as it is for as many, else every channel at the
// average (a stereo balance does not survive a trip through a mono sink).
Volume fit(const Volume& volume, std::size_t channels);

}  // namespace quillotone::platform::pipewire
