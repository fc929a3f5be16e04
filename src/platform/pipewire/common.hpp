// Small shared pieces of the PipeWire backend: output ids, our capture sink's name, and the error
// for a missing daemon. Any thread; not real-time safe.
#pragma once

#include <string>

#include "base/error.hpp"

namespace quillotone::platform::pipewire {

// The stable output id of a sink: "pipewire:" + its node.name, which survives restarts where node
// ids and serials do not.
inline std::string output_id(const std::string& node_name) { return "pipewire:" + node_name; }

// A saved selection as this backend lists it: the PulseAudio backend's id of a sink becomes ours,
// since pipewire-pulse shows node.name as the sink name.
inline std::string listed_id(const std::string& selection) {
    return selection.starts_with("pulse:") ? output_id(selection.substr(6)) : selection;
}

// True when a saved selection names this sink, in either backend's form.
inline bool selects(const std::string& selection, const std::string& node_name) {
    return listed_id(selection) == output_id(node_name);
}

// Our capture sink's node name: the one the PulseAudio backend uses too, so that either backend
// recognises the other's sink.
inline constexpr const char* capture_sink_name = "quillotone_capture";
inline bool is_capture_sink(const std::string& node_name) { return node_name.starts_with(capture_sink_name); }

// A connection that failed: the system's text inside, e.g. "No sound server (Connection refused)".
inline Error no_server(const Error& cause) { return Error("No sound server (" + cause.message() + ")"); }

}  // namespace quillotone::platform::pipewire
