// Output ids of the PulseAudio backend. Any thread; not real-time safe.
#pragma once

#include <string>

#include "platform/names.hpp"

namespace quillotone::platform::pulse {

inline std::string output_id(const std::string& sink_name) { return std::string(pulse_prefix) + sink_name; }

// A saved selection as this backend lists it: the native PipeWire backend's id of a sink becomes ours.
inline std::string listed_id(const std::string& selection) {
    return respelled(selection, pipewire_prefix, pulse_prefix);
}

}  // namespace quillotone::platform::pulse
