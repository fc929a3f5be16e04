// Small shared pieces of the PulseAudio backend: output ids and the error for a missing server.
// Any thread; not real-time safe.
#pragma once

#include <string>

#include "base/error.hpp"

namespace quillotone::platform::pulse {

// The stable output id of a sink: its name survives restarts, its index does not.
inline std::string output_id(const std::string& sink_name) { return "pulse:" + sink_name; }

// A connection that failed: the server's text inside, e.g. "No sound server (Connection refused)".
inline Error no_server(const Error& cause) { return Error("No sound server (" + cause.message() + ")"); }

}  // namespace quillotone::platform::pulse
