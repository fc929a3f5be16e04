// A parametrised fixture that starts one private sound server per test (PulseAudio or PipeWire)
// and points this process's audio layer at it through one backend (libpulse, or libpipewire for
// PipeWire natively).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/backend.hpp"
#include "sound_server.hpp"

namespace quillotone::testing {

// A sound server and the backend this process reaches it with.
struct Stack {
    ServerKind server;
    bool native = false;  // PipeWire through libpipewire, not through pipewire-pulse
};

class ServerTest : public ::testing::TestWithParam<Stack> {
protected:
    SoundServer& start(const std::vector<SinkSpec>& sinks) {
        server_ = std::make_unique<SoundServer>(GetParam().server, sinks);
        server_->select();
        platform::use_backend(native() ? platform::pipewire_backend() : platform::pulse_backend());
        return *server_;
    }
    void TearDown() override { platform::use_backend(nullptr); }
    SoundServer& server() { return *server_; }
    std::string file(const std::string& name) const { return server_->dir() + "/" + name; }
    bool native() const { return GetParam().native; }
    // The output id of a sink as this process's backend lists it.
    std::string id(const std::string& sink) const { return (native() ? "pipewire:" : "pulse:") + sink; }
    // As the program lists it, which takes PipeWire natively wherever it runs.
    std::string program_id(const std::string& sink) const {
        return (GetParam().server == ServerKind::pipewire ? "pipewire:" : "pulse:") + sink;
    }

private:
    std::unique_ptr<SoundServer> server_;
};

inline std::string stack_name(const ::testing::TestParamInfo<Stack>& info) {
    return std::string(kind_name(info.param.server)) + (info.param.native ? "Native" : "");
}

}  // namespace quillotone::testing

// PulseAudio, PipeWire through pipewire-pulse, PipeWire natively.
#define QUILLOTONE_ON_EVERY_SERVER(Suite)                                                                    \
    INSTANTIATE_TEST_SUITE_P(                                                                                \
        Servers, Suite,                                                                                      \
        ::testing::Values(::quillotone::testing::Stack{::quillotone::testing::ServerKind::pulseaudio},       \
                          ::quillotone::testing::Stack{::quillotone::testing::ServerKind::pipewire},         \
                          ::quillotone::testing::Stack{::quillotone::testing::ServerKind::pipewire, true}), \
        ::quillotone::testing::stack_name)
