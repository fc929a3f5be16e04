// Small shared pieces of the PulseAudio backend: output ids and the error for a missing server.
// Any thread; not real-time safe.
#pragma once

#include <string>

#include "base/error.hpp"

namespace quillotone::platform::pulse {

// The stable output id of a sink: its name survives restarts, its index does not.
inline std::string output_id(const std::string& sink_name) { return "pulse:" + sink_name; }

// A saved selection as this backend lists it: the native PipeWire backend's id of a sink becomes
// ours, since pipewire-pulse shows node.name as the sink name.
inline std::string listed_id(const std::string& selection) {
    return selection.starts_with("pipewire:") ? output_id(selection.substr(9)) : selection;
}

// A connection that failed: the server's text inside, e.g. "No sound server (Connection refused)".
inline Error no_server(const Error& cause) { return Error("No sound server (" + cause.message() + ")"); }

}  // namespace quillotone::platform::pulse
