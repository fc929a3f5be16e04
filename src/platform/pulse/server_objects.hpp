// Queries and commands on the sound server's objects: sinks, sink inputs, modules, the default sink.
// Every call runs under the connection's lock on the caller's thread and waits for the server's
// answer. Not real-time safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/names.hpp"
#include "platform/pulse/connection.hpp"

namespace quillotone::platform::pulse {

struct SinkInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::string monitor;  // the monitor source's name
    pa_sample_spec format{};
    pa_channel_map map{};
    pa_cvolume volume{};
    bool mute = false;
    std::uint32_t owner_module = PA_INVALID_INDEX;
    // Our capture sink's notes: the sink to restore as default and the process that made it.
    std::string restore;
    std::optional<pid_t> pid;
};

struct InputInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;  // PA_INVALID_INDEX while PipeWire has not placed it yet
    std::optional<pid_t> pid;               // the playing application's process
};

// The property keys of our capture sink's notes.
inline constexpr const char* restore_key = "quillotone.restore";
inline constexpr const char* pid_key = "quillotone.pid";

Result<std::vector<SinkInfo>> list_sinks(const Connection& c);
// The sink of that name; none when there is no such sink.
Result<std::optional<SinkInfo>> find_sink(const Connection& c, const std::string& name);
// The default sink's name; empty when the server has none.
Result<std::string> default_sink(const Connection& c);
Result<std::vector<InputInfo>> list_inputs(const Connection& c);

Result<std::uint32_t> load_module(const Connection& c, const char* name, const std::string& arguments);
Status unload_module(const Connection& c, std::uint32_t index);
Status set_default_sink(const Connection& c, const std::string& name);
Status move_input(const Connection& c, std::uint32_t input, std::uint32_t sink);
Status set_sink_volume(const Connection& c, std::uint32_t sink, const pa_cvolume& volume);
Status set_sink_mute(const Connection& c, std::uint32_t sink, bool mute);
Status suspend_sink(const Connection& c, std::uint32_t sink, bool suspend);
Status subscribe(const Connection& c, pa_subscription_mask_t mask);
// Makes `sink` the default and waits until the server names it so: PipeWire confirms a change
// before it happens, and now and then loses it (asked again halfway, read afresh at the end).
Status switch_default(const Connection& c, const std::string& sink, Millis timeout);
// Sleeps with the lock released.
void pause(const Connection& c, Millis duration);

}  // namespace quillotone::platform::pulse
