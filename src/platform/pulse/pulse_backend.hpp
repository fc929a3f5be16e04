// The PulseAudio backend (PipeWire too, through pipewire-pulse): the seam of platform.hpp, each entry
// point defined beside its job (outputs.cpp, output_watch.cpp, playback.cpp, capture.cpp).
#pragma once

#include "platform/backend.hpp"
#include "platform/pulse/common.hpp"

namespace quillotone::platform::pulse {

class PulseBackend final : public Backend {
public:
    Result<std::vector<Output>> outputs() override;
    Status play(const PlaybackLink& link, const std::string& selection) override;
    Status pace(const std::string& name) override;
    Status capture(const std::function<bool()>& running, CaptureTarget target) override;
    std::string listed_id(const std::string& id) const override { return pulse::listed_id(id); }
    // output_watch.cpp
    Result<std::unique_ptr<OutputWatch>> watch_outputs() override;
};

}  // namespace quillotone::platform::pulse
