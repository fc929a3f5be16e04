// Output ids of the PipeWire backend. Any thread; not real-time safe.
#pragma once

#include <string>

#include "platform/names.hpp"

namespace quillotone::platform::pipewire {

inline std::string output_id(const std::string& node_name) { return std::string(pipewire_prefix) + node_name; }

// A saved selection as this backend lists it: the PulseAudio backend's id of a sink becomes ours.
inline std::string listed_id(const std::string& selection) {
    return respelled(selection, pulse_prefix, pipewire_prefix);
}

// True when a saved selection names this sink, in either backend's form.
inline bool selects(const std::string& selection, const std::string& node_name) {
    return listed_id(selection) == output_id(node_name);
}

}  // namespace quillotone::platform::pipewire
