// One simulated computer for the tests across hosts: a host in the test network, a home of its own
// and a sound server (PulseAudio, or a PipeWire stack that the program reaches natively) with two
// null sinks ("speakers", the default, and "headphones"), running the real quillotone executable;
// the suites run on both kinds of server. Test thread.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "child.hpp"
#include "netns.hpp"
#include "process.hpp"
#include "signal.hpp"
#include "sound_server.hpp"

namespace quillotone {

// One simulated computer: a host in the network, a home, a sound server with two sinks.
struct Computer {
    Computer(testing::Network& net, const std::string& ip, const std::string& tag, testing::ServerKind server,
             bool default_route = true)
        : host(net.add_host(ip, default_route)),
          sound(server, {{"speakers", "Speakers " + tag}, {"headphones", "Headphones " + tag}}) {
        std::filesystem::create_directories(settings());
    }
    // The id the program gives one of its sinks: it reaches PipeWire natively.
    std::string output_id(const std::string& sink) const {
        return (sound.kind() == testing::ServerKind::pipewire ? "pipewire:" : "pulse:") + sink;
    }
    // Starts the sink that our playback stream has just joined at that stream's pace: an idle
    // PulseAudio null sink first renders one 2-second block, which would hold the stream back that
    // long (real devices do not). PipeWire's null sinks run at the quantum their clients ask for.
    void warm(const std::string& sink = "speakers") const {
        if (sound.kind() != testing::ServerKind::pulseaudio) return;
        sound.pactl({"suspend-sink", sink, "1"});
        sound.pactl({"suspend-sink", sink, "0"});
    }
    std::filesystem::path settings() const { return std::filesystem::path(home.path()) / ".quillotone"; }
    testing::Child::Env env() const {
        auto e = sound.client_env();
        e["HOME"] = home.path();
        e["XDG_CONFIG_HOME"] = std::nullopt;  // the sign-in entry under HOME
        for (const auto& [k, v] : extra_env) e[k] = v;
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
    testing::Child::Env extra_env;  // for every program started from now on
};

// Three computers on one test network ("S", "R" and "O" at .1, .2 and .3 of `prefix`).
struct ThreeComputers {
    ThreeComputers(const std::string& tag, const std::string& prefix, testing::ServerKind server)
        : kind(server),
          net(tag),
          sender(net, prefix + ".1", "S", server),
          receiver(net, prefix + ".2", "R", server),
          other(net, prefix + ".3", "O", server) {}
    // Empty settings for the next test.
    void reset() {
        for (Computer* c : {&sender, &receiver, &other}) {
            std::filesystem::remove_all(c->settings());
            std::filesystem::create_directories(c->settings());
        }
    }
    testing::ServerKind kind;
    testing::Network net;
    Computer sender, receiver, other;
};

// The computers of a suite on one kind of sound server, made when a test first needs them (their
// servers take seconds to start) and kept for the suite's next tests on the same kind.
template <class Computers>
class Shared {
public:
    Computers& on(testing::ServerKind kind) {
        if (!made_ || made_->kind != kind) {
            made_.reset();
            made_ = std::make_unique<Computers>(kind);
        }
        return *made_;
    }
    void drop() { made_.reset(); }

private:
    std::unique_ptr<Computers> made_;
};

inline std::string server_name(const ::testing::TestParamInfo<testing::ServerKind>& info) {
    return testing::kind_name(info.param);
}

// A suite of tests on computers with PulseAudio, then with PipeWire.
#define QUILLOTONE_ON_BOTH_SERVERS(Suite)                                                                     \
    INSTANTIATE_TEST_SUITE_P(Servers, Suite,                                                                  \
                             ::testing::Values(testing::ServerKind::pulseaudio, testing::ServerKind::pipewire), \
                             server_name)

// A headless application's standard output, kept in a file: one status line a line.
struct Printed {
    std::string path;
    std::string text() const { return files::read(path).value_or(""); }
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        std::istringstream in(text());
        for (std::string l; std::getline(in, l);) all.push_back(l);
        return all;
    }
    bool shows(const std::string& what) const { return text().find(what) != std::string::npos; }
    // Waits for a line holding `what` after the first `after` lines.
    bool shows(std::size_t after, const std::string& what, std::chrono::milliseconds timeout) const {
        return testing::eventually([&] {
            auto l = lines();
            for (std::size_t i = after; i < l.size(); ++i)
                if (l[i].find(what) != std::string::npos) return true;
            return false;
        }, timeout);
    }
};

// The level of a 997 Hz tone of `amplitude` played on `from`, as `to`'s speakers play it, in dB
// against a half-scale tone; -100 when nothing arrived. Checks the frequency on the way.
inline double tone_level_db(const Computer& from, const Computer& to, double amplitude = 0.5) {
    using namespace std::chrono_literals;
    constexpr unsigned rate = 48000;
    // Capture has the sending computer's default output before the tone starts.
    EXPECT_TRUE(testing::eventually([&] { return from.sound.default_sink() == "quillotone_capture"; }, 5s));
    // Three seconds, of which 1.5 from the onset are measured: the capture's stream may start a
    // moment after the default switch (a second on a slow, sanitised build).
    const std::string wav = from.home.path() + "/tone.wav";
    testing::write_wav(wav, testing::sine(997, amplitude, rate, rate * 3, 2), rate, 2);
    const std::string recording = to.home.path() + "/monitor.raw";
    testing::Child recorder = to.sound.start_recording("speakers.monitor", rate, 2, recording);
    // Recording before the tone starts.
    EXPECT_TRUE(testing::eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(recording, ec) > 0 && !ec;
    }, 5s));
    testing::Child tone = from.sound.play(wav, "", "tone");
    EXPECT_EQ(tone.wait(10s), 0);
    testing::SoundServer::holds(recording, 2, static_cast<float>(amplitude) / 10, rate * 17 / 10, 3s);
    recorder.signal(SIGINT);
    recorder.wait(2s);
    auto s = testing::SoundServer::recorded(recording);
    const std::size_t start = testing::onset(s, 2, static_cast<float>(amplitude) / 10);
    if (start == std::string::npos || 2 * (start + rate * 3 / 2) > s.size()) {
        std::printf("%.2f s recorded, the tone %s\n", double(s.size() / 2) / rate,
                    start == std::string::npos ? "never came" : ("from " + std::to_string(double(start) / rate) + " s").c_str());
        return -100.0;
    }
    std::vector<float> body(s.begin() + long(2 * (start + rate / 5)), s.begin() + long(2 * (start + rate * 3 / 2)));
    EXPECT_NEAR(testing::frequency(body, 0, 2, rate), 997.0, 997.0 * 0.005);
    return testing::db(testing::steady_rms(body, 0, 2, rate) / (0.5 / std::sqrt(2.0)));
}

}  // namespace quillotone
