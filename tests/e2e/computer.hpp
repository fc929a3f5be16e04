// One simulated computer for the tests across hosts: a host in the test network, a home of its own
// and a PulseAudio server with two null sinks ("speakers", the default, and "headphones"), running
// the real quillotone executable. Test thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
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

// Three computers on one test network ("S", "R" and "O" at .1, .2 and .3 of `prefix`), made once for
// a suite: their servers take seconds to start.
struct ThreeComputers {
    ThreeComputers(const std::string& tag, const std::string& prefix)
        : net(tag), sender(net, prefix + ".1", "S"), receiver(net, prefix + ".2", "R"), other(net, prefix + ".3", "O") {}
    // Empty settings for the next test.
    void reset() {
        for (Computer* c : {&sender, &receiver, &other}) {
            std::filesystem::remove_all(c->settings());
            std::filesystem::create_directories(c->settings());
        }
    }
    testing::Network net;
    Computer sender, receiver, other;
};

// The level of a 997 Hz tone of `amplitude` played on `from`, as `to`'s speakers play it, in dB
// against a half-scale tone; -100 when nothing arrived. Checks the frequency on the way.
inline double tone_level_db(const Computer& from, const Computer& to, double amplitude = 0.5) {
    using namespace std::chrono_literals;
    constexpr unsigned rate = 48000;
    // Capture has the sending computer's default output before the tone starts.
    EXPECT_TRUE(testing::eventually([&] { return from.sound.default_sink() == "quillotone_capture"; }, 5s));
    const std::string wav = from.home.path() + "/tone.wav";
    testing::write_wav(wav, testing::sine(997, amplitude, rate, rate * 2, 2), rate, 2);
    const std::string recording = to.home.path() + "/monitor.raw";
    testing::Child recorder = to.sound.start_recording("speakers.monitor", rate, 2, recording);
    testing::Child tone = from.sound.play(wav, "", "tone");
    EXPECT_EQ(tone.wait(10s), 0);
    std::this_thread::sleep_for(300ms);
    recorder.signal(SIGINT);
    recorder.wait(2s);
    auto s = testing::SoundServer::recorded(recording);
    const std::size_t start = testing::onset(s, 2, static_cast<float>(amplitude) / 10);
    if (start == std::string::npos || 2 * (start + rate * 3 / 2) > s.size()) return -100.0;
    std::vector<float> body(s.begin() + long(2 * (start + rate / 5)), s.begin() + long(2 * (start + rate * 3 / 2)));
    EXPECT_NEAR(testing::frequency(body, 0, 2, rate), 997.0, 997.0 * 0.005);
    return testing::db(testing::rms(body, 0, 2) / (0.5 / std::sqrt(2.0)));
}

}  // namespace quillotone
