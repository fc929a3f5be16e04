// A private sound server for tests: a PulseAudio 16 daemon, or a PipeWire stack (its own D-Bus
// daemon, pipewire, wireplumber, pipewire-pulse), in a temporary directory with its own runtime
// directory and HOME, with null sinks. Clients reach it through address() ($PULSE_SERVER); unix
// sockets work across network namespaces. Driven with pactl, paplay, parec and pacat. Test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "process.hpp"

namespace quillotone::testing {

enum class ServerKind { pulseaudio, pipewire };
inline const char* kind_name(ServerKind k) { return k == ServerKind::pulseaudio ? "PulseAudio" : "PipeWire"; }

struct SinkSpec {
    std::string name;
    std::string description;
    unsigned channels = 2;
    unsigned rate = 48000;
};

// Where the server's streams play, its default sink, its modules and sink volumes: what a
// well-behaved client leaves as it found it.
struct ServerState {
    std::string default_sink;
    std::map<std::uint32_t, std::string> placement;  // sink input → sink name
    std::vector<std::string> modules;                // "name arguments"
    std::map<std::string, std::string> volumes;      // sink name → "volume% mute"
    bool operator==(const ServerState&) const = default;
};
std::string describe(const ServerState& s);

class SoundServer {
public:
    // Starts the server with these sinks, the first one the default; throws with the logs when it
    // does not come up.
    SoundServer(ServerKind kind, const std::vector<SinkSpec>& sinks);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    ServerKind kind() const { return kind_; }
    // The $PULSE_SERVER value, "unix:" + socket path.
    const std::string& address() const { return address_; }
    // Environment changes that point a client program at this server.
    Child::Env client_env() const;
    // Points libpulse in this process at the server.
    void select() const;
    const std::string& dir() const { return dir_.path(); }
    // The server's processes (for CPU figures).
    std::vector<pid_t> pids() const;
    // Kills every process of the server at once, as a crash would.
    void crash();
    // Starts the server again at the same address with the same sinks, the first the default.
    void restart();

    // pactl with these arguments; throws on failure.
    std::string pactl(const std::vector<std::string>& args) const;
    nlohmann::json pactl_json(const std::vector<std::string>& args) const;

    // Loads a null sink and waits until it is listed; its module index.
    std::uint32_t load_sink(const SinkSpec& sink);
    void unload_module(std::uint32_t module);
    // The module that owns the sink.
    std::uint32_t module_of(const std::string& sink) const;
    void set_default_sink(const std::string& sink);
    std::string default_sink() const;
    // Sink name → index, in the server's order.
    std::vector<std::pair<std::string, std::uint32_t>> sinks() const;
    // The sink inputs with their properties (pactl's JSON).
    nlohmann::json inputs() const;
    // The sink name of every sink input whose application.name is `app`.
    std::vector<std::string> sinks_playing(const std::string& app) const;
    ServerState state() const;

    // Plays a WAV file with paplay (to the default sink unless one is named).
    Child play(const std::string& wav, const std::string& sink = "", const std::string& name = "paplay") const;
    // Plays silence until stopped (pacat from /dev/zero), as an application named `name`.
    Child play_silence(const std::string& name, const std::string& sink = "") const;
    // Records a source as float32 stereo (or `channels`) at `rate` for about `duration`.
    std::vector<float> record(const std::string& source, std::chrono::milliseconds duration, unsigned rate,
                              unsigned channels) const;
    // Starts that recording in the background; read it with recorded() after stopping the child.
    Child start_recording(const std::string& source, unsigned rate, unsigned channels, const std::string& file) const;
    static std::vector<float> recorded(const std::string& file);
    // Waits until a recording of interleaved `channels` holds `frames` after the onset of a sound
    // above `threshold`. A recorder's first and last moments are not to be timed: it may join the
    // source late and keeps its latest data buffered until it stops.
    static bool holds(const std::string& file, unsigned channels, float threshold, std::size_t frames,
                      std::chrono::milliseconds timeout);

private:
    void start();
    void start_pulseaudio(const std::vector<SinkSpec>& sinks);
    void start_pipewire();
    std::string logs() const;
    Child::Env env() const;

    ServerKind kind_;
    std::vector<SinkSpec> sinks_;
    TempDir dir_;
    std::string runtime_;
    std::string home_;
    std::string address_;
    std::string bus_;
    std::vector<Child> daemons_;  // in start order; stopped in reverse
};

}  // namespace quillotone::testing
