// One simulated computer for the tests across hosts: a host in the test network, a home of its own
// and a PulseAudio server with two null sinks ("speakers", the default, and "headphones"), running
// the real quillotone executable. Test thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "child.hpp"
#include "netns.hpp"
#include "process.hpp"
#include "sound_server.hpp"

namespace quillotone {

// One simulated computer: a host in the network, a home, a sound server with two sinks.
struct Computer {
    Computer(testing::Network& net, const std::string& ip, const std::string& tag)
        : host(net.add_host(ip)),
          sound(testing::ServerKind::pulseaudio, {{"speakers", "Speakers " + tag}, {"headphones", "Headphones " + tag}}) {
        std::filesystem::create_directories(settings());
    }
    std::filesystem::path settings() const { return std::filesystem::path(home.path()) / ".quillotone"; }
    testing::Child::Env env() const {
        auto e = sound.client_env();
        e["HOME"] = home.path();
        return e;
    }
    // Standard output and error go to the files named, when named.
    testing::Child start(std::vector<std::string> args, const std::string& err = "", const std::string& out = "") const {
        args.insert(args.begin(), QUILLOTONE_EXE);
        return testing::Child(host.exec(args), env(), out, err);
    }
    testing::ProcessResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), QUILLOTONE_EXE);
        testing::ProcessOptions o;
        for (auto& [k, v] : env()) o.env[k] = v;
        return testing::run_process(host.exec(args), o);
    }
    std::string log() const { return files::read(settings() / "audio.log").value_or(""); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    testing::Host host;
    testing::TempDir home;
    testing::SoundServer sound;
};

}  // namespace quillotone
