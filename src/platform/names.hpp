// Names and texts both sound-server backends share: output ids, our capture sink's name, and the
// errors of a missing output or server. Any thread; not real-time safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillotone::platform {

// Output ids: a prefix and the sink's name (PulseAudio's sink name, PipeWire's node.name), which
// survives restarts where indexes, node ids and serials do not. pipewire-pulse shows node.name as
// the sink name, so both ids of one sink differ in the prefix alone.
inline constexpr std::string_view pulse_prefix = "pulse:";
inline constexpr std::string_view pipewire_prefix = "pipewire:";

// `id` with prefix `from` spelt with `to` instead; any other id unchanged.
inline std::string respelled(const std::string& id, std::string_view from, std::string_view to) {
    return id.starts_with(from) ? std::string(to) + id.substr(from.size()) : id;
}

// Our capture sink's name, the same on both backends so that either recognises the other's; a
// server may have suffixed it.
inline constexpr const char* capture_sink_name = "quillotone_capture";
inline bool is_capture_sink(std::string_view name) { return name.starts_with(capture_sink_name); }

inline Error output_unavailable() { return Error("Output unavailable"); }
// The sink that `pace` was asked to keep running is not there.
inline Error virtual_output_missing() { return Error("Virtual output missing"); }

// A connection that failed: the server's text inside, e.g. "No sound server (Connection refused)".
inline Error no_server(const Error& cause) { return Error("No sound server (" + cause.message() + ")"); }

}  // namespace quillotone::platform
