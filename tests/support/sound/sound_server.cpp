#include "sound_server.hpp"

#include "signal.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillotone::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A module argument for a null sink; descriptions may hold spaces.
std::string sink_arguments(const SinkSpec& s) {
    std::string args = "sink_name=" + s.name + " sink_properties='device.description=\"" + s.description +
                       "\"' rate=" + std::to_string(s.rate) + " channels=" + std::to_string(s.channels);
    if (s.channels == 1) args += " channel_map=mono";
    return args;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

std::string describe(const ServerState& s) {
    std::string out = "default " + s.default_sink + "\n";
    for (const auto& [i, sink] : s.placement) out += "input " + std::to_string(i) + " on " + sink + "\n";
    for (const auto& m : s.modules) out += "module " + m + "\n";
    for (const auto& [sink, v] : s.volumes) out += "volume " + sink + " " + v + "\n";
    return out;
}

SoundServer::SoundServer(ServerKind kind, const std::vector<SinkSpec>& sinks) : kind_(kind), sinks_(sinks) {
    runtime_ = dir() + "/run";
    home_ = dir() + "/home";
    fs::create_directories(runtime_);
    fs::create_directories(home_);
    ::chmod(runtime_.c_str(), 0700);
    address_ = "unix:" + runtime_ + (kind == ServerKind::pulseaudio ? "/native" : "/pulse/native");
    start();
}

void SoundServer::crash() {
    for (auto& d : daemons_) d.signal(SIGKILL);
    for (auto& d : daemons_) d.wait(5s);
    daemons_.clear();
    bus_.clear();
}

void SoundServer::restart() {
    crash();
    start();
}

void SoundServer::start() {
    const auto& sinks = sinks_;
    if (kind_ == ServerKind::pulseaudio)
        start_pulseaudio(sinks);
    else
        start_pipewire();
    if (!eventually([&] { return run_process({"/usr/bin/pactl", "info"}, {client_env(), "", 2000ms}).exit_code == 0; },
                    10s))
        throw std::runtime_error(std::string(kind_name(kind_)) + " did not start:\n" + logs());
    if (kind_ == ServerKind::pipewire)
        for (const auto& s : sinks) pactl({"load-module", "module-null-sink", sink_arguments(s)});
    // WirePlumber's stand-in sink goes away once real ones exist.
    auto listed = [&] {
        auto now = this->sinks();
        if (now.size() != sinks.size()) return false;
        for (std::size_t i = 0; i < sinks.size(); ++i)
            if (now[i].first != sinks[i].name) return false;
        return true;
    };
    if (!eventually(listed, 10s)) throw std::runtime_error("the sinks did not appear:\n" + logs());
    if (!sinks.empty()) set_default_sink(sinks.front().name);
}

SoundServer::~SoundServer() {
    while (!daemons_.empty()) daemons_.pop_back();
}

std::vector<pid_t> SoundServer::pids() const {
    std::vector<pid_t> out;
    for (const auto& d : daemons_) out.push_back(d.pid());
    return out;
}

Child::Env SoundServer::env() const {
    Child::Env e;
    e["XDG_RUNTIME_DIR"] = runtime_;
    e["HOME"] = home_;
    e["PULSE_SERVER"] = std::nullopt;
    e["PULSE_RUNTIME_PATH"] = std::nullopt;
    e["PIPEWIRE_REMOTE"] = std::nullopt;
    e["PIPEWIRE_RUNTIME_DIR"] = std::nullopt;
    e["DISPLAY"] = std::nullopt;
    e["XDG_CONFIG_HOME"] = std::nullopt;
    e["XDG_STATE_HOME"] = std::nullopt;
    e["XDG_DATA_HOME"] = std::nullopt;
    if (!bus_.empty()) e["DBUS_SESSION_BUS_ADDRESS"] = bus_;
    return e;
}

Child::Env SoundServer::client_env() const {
    Child::Env e;
    e["PULSE_SERVER"] = address_;
    e["XDG_RUNTIME_DIR"] = runtime_;
    return e;
}

void SoundServer::select() const {
    ::setenv("PULSE_SERVER", address_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
}

void SoundServer::start_pulseaudio(const std::vector<SinkSpec>& sinks) {
    std::vector<std::string> argv = {
        "/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--log-target=stderr",
        "--load=module-native-protocol-unix socket=" + runtime_ + "/native auth-anonymous=1",
        // As on a desktop: idle sinks suspend, streams are remembered per application.
        "--load=module-suspend-on-idle", "--load=module-stream-restore"};
    for (const auto& s : sinks) argv.push_back("--load=module-null-sink " + sink_arguments(s));
    daemons_.emplace_back(argv, env(), "", dir() + "/pulseaudio.log");
}

void SoundServer::start_pipewire() {
    const std::string bus_path = dir() + "/bus";
    daemons_.emplace_back(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                                                   "--nofork", "--nopidfile", "--address=unix:path=" + bus_path},
                          env(), "", dir() + "/dbus.log");
    if (!eventually([&] { return fs::exists(bus_path); }, 5s)) throw std::runtime_error("no D-Bus:\n" + logs());
    bus_ = "unix:path=" + bus_path;
    daemons_.emplace_back(std::vector<std::string>{"/usr/bin/pipewire"}, env(), "", dir() + "/pipewire.log");
    // Its clients give up when its socket is not there yet.
    if (!eventually([&] { return fs::exists(runtime_ + "/pipewire-0"); }, 10s))
        throw std::runtime_error("no PipeWire socket:\n" + logs());
    // WirePlumber exits without the bus, and without it there is no default sink.
    daemons_.emplace_back(std::vector<std::string>{"/usr/bin/wireplumber"}, env(), "", dir() + "/wireplumber.log");
    daemons_.emplace_back(std::vector<std::string>{"/usr/bin/pipewire-pulse"}, env(), "", dir() + "/pipewire-pulse.log");
}

std::string SoundServer::logs() const {
    std::string out;
    for (const char* name : {"pulseaudio", "dbus", "pipewire", "wireplumber", "pipewire-pulse"}) {
        std::string path = dir() + "/" + name + ".log";
        if (fs::exists(path)) out += std::string("== ") + name + "\n" + read_file(path);
    }
    return out;
}

std::string SoundServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv, {client_env(), "", 10s});
    if (r.exit_code != 0) {
        std::string cmd;
        for (const auto& a : args) cmd += " " + a;
        throw std::runtime_error("pactl" + cmd + " failed: " + r.err);
    }
    return r.out;
}

nlohmann::json SoundServer::pactl_json(const std::vector<std::string>& args) const {
    std::vector<std::string> a = {"-f", "json"};
    a.insert(a.end(), args.begin(), args.end());
    return nlohmann::json::parse(pactl(a));
}

std::uint32_t SoundServer::load_sink(const SinkSpec& sink) {
    auto out = pactl({"load-module", "module-null-sink", sink_arguments(sink)});
    auto module = static_cast<std::uint32_t>(std::stoul(out));
    auto listed = [&] {
        for (const auto& [name, index] : sinks())
            if (name == sink.name) return true;
        return false;
    };
    if (!eventually(listed, 5s)) throw std::runtime_error("sink " + sink.name + " did not appear");
    return module;
}

void SoundServer::unload_module(std::uint32_t module) { pactl({"unload-module", std::to_string(module)}); }

std::uint32_t SoundServer::module_of(const std::string& sink) const {
    for (const auto& s : pactl_json({"list", "sinks"}))
        if (s["name"] == sink) return s["owner_module"].get<std::uint32_t>();
    throw std::runtime_error("no sink " + sink);
}

void SoundServer::set_default_sink(const std::string& sink) {
    // PipeWire answers "Not supported" until WirePlumber has set up its default-node metadata, and
    // confirms a change before it takes effect.
    auto switched = [&] {
        try {
            pactl({"set-default-sink", sink});
        } catch (const std::runtime_error&) {
            return false;
        }
        return eventually([&] { return default_sink() == sink; }, 1s);
    };
    if (!eventually(switched, 10s)) throw std::runtime_error("the default sink did not become " + sink + ":\n" + logs());
}

std::string SoundServer::default_sink() const {
    auto out = pactl({"get-default-sink"});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::vector<std::pair<std::string, std::uint32_t>> SoundServer::sinks() const {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& s : pactl_json({"list", "sinks"})) out.emplace_back(s["name"], s["index"]);
    return out;
}

nlohmann::json SoundServer::inputs() const { return pactl_json({"list", "sink-inputs"}); }

std::vector<std::string> SoundServer::sinks_playing(const std::string& app) const {
    auto names = sinks();
    std::vector<std::string> out;
    for (const auto& i : inputs()) {
        if (i["properties"].value("application.name", "") != app) continue;
        std::string sink = "?";
        for (const auto& [name, index] : names)
            if (i["sink"].is_number() && index == i["sink"].get<std::uint32_t>()) sink = name;
        out.push_back(sink);
    }
    return out;
}

ServerState SoundServer::state() const {
    ServerState s;
    s.default_sink = default_sink();
    auto names = sinks();
    for (const auto& i : inputs()) {
        std::string sink = "?";
        for (const auto& [name, index] : names)
            if (i["sink"].is_number() && index == i["sink"].get<std::uint32_t>()) sink = name;
        s.placement[i["index"].get<std::uint32_t>()] = sink;
    }
    for (const auto& m : pactl_json({"list", "modules"}))
        s.modules.push_back(m["name"].get<std::string>() + " " + m.value("argument", ""));
    for (const auto& k : pactl_json({"list", "sinks"})) {
        std::string v;
        for (const auto& [channel, level] : k["volume"].items()) v += level["value_percent"].get<std::string>() + " ";
        s.volumes[k["name"]] = v + (k["mute"].get<bool>() ? "muted" : "on");
    }
    return s;
}

Child SoundServer::play(const std::string& wav, const std::string& sink, const std::string& name) const {
    std::vector<std::string> argv = {"/usr/bin/paplay", "--client-name=" + name, "--stream-name=" + name};
    if (!sink.empty()) argv.push_back("--device=" + sink);
    argv.push_back(wav);
    return Child(argv, client_env(), "", dir() + "/paplay.log");
}

Child SoundServer::play_silence(const std::string& name, const std::string& sink) const {
    // pacat reads its standard input, which Child points at /dev/null; a shell gives it zeros.
    std::string cmd = "exec /usr/bin/pacat --playback --raw --format=s16le --rate=8000 --channels=1 --client-name=" +
                      name + " --stream-name=" + name + (sink.empty() ? "" : " --device=" + sink) + " < /dev/zero";
    return Child({"/bin/sh", "-c", cmd}, client_env(), "", dir() + "/pacat.log");
}

Child SoundServer::start_recording(const std::string& source, unsigned rate, unsigned channels,
                                   const std::string& file) const {
    std::string map;
    for (const auto& src : pactl_json({"list", "sources"}))
        if (src["name"] == source) map = src["channel_map"];
    std::vector<std::string> argv = {"/usr/bin/parec", "--device=" + source, "--format=float32le",
                                     "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels),
                                     "--raw", "--latency-msec=10", "--client-name=parec"};
    // The source's own channel order, so that no channel is remixed on the way.
    if (!map.empty() && std::count(map.begin(), map.end(), ',') + 1 == static_cast<long>(channels))
        argv.push_back("--channel-map=" + map);
    const bool monitor = source.ends_with(".monitor");
    const std::string sink = monitor ? source.substr(0, source.size() - 8) : "";
    // A PulseAudio null sink that just started renders one 2-second block first; suspended while
    // the recorder connects, it starts afresh at the recorder's latency.
    const bool suspend = monitor && kind_ == ServerKind::pulseaudio;
    if (suspend) pactl({"suspend-sink", sink, "1"});
    Child parec(argv, client_env(), file, dir() + "/parec.log");
    if (suspend) {
        auto connected = [&] {
            for (const auto& o : pactl_json({"list", "source-outputs"}))
                if (o["properties"].value("application.name", "") == "parec") return true;
            return false;
        };
        eventually(connected, 5s);
        pactl({"suspend-sink", sink, "0"});
    }
    return parec;
}

std::vector<float> SoundServer::recorded(const std::string& file) {
    std::string bytes = read_file(file);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

bool SoundServer::holds(const std::string& file, unsigned channels, float threshold, std::size_t frames,
                        std::chrono::milliseconds timeout) {
    return eventually([&] {
        const auto s = recorded(file);
        const std::size_t start = onset(s, channels, threshold);
        return start != std::string::npos && channels * (start + frames) <= s.size();
    }, timeout);
}

std::vector<float> SoundServer::record(const std::string& source, std::chrono::milliseconds duration, unsigned rate,
                                       unsigned channels) const {
    const std::string file = dir() + "/record.raw";
    {
        Child parec = start_recording(source, rate, channels, file);
        std::this_thread::sleep_for(duration);
        parec.stop();
    }
    return recorded(file);
}

}  // namespace quillotone::testing
