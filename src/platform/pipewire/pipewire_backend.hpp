// The PipeWire backend: the seam of platform.hpp, each entry point defined beside its job
// (pipewire_backend.cpp for the outputs, output_watch.cpp, playback.cpp, capture.cpp), and the test the seam runs
// once to choose it.
#pragma once

#include "platform/backend.hpp"
#include "platform/pipewire/common.hpp"

namespace quillotone::platform::pipewire {

class PipeWireBackend final : public Backend {
public:
    Result<std::vector<Output>> outputs() override;
    Status play(const PlaybackLink& link, const std::string& selection) override;
    Status pace(const std::string& name) override;
    Status capture(const std::function<bool()>& running, CaptureTarget target) override;
    std::string listed_id(const std::string& id) const override { return pipewire::listed_id(id); }
    // output_watch.cpp
    Result<std::unique_ptr<OutputWatch>> watch_outputs() override;
};

// True when a PipeWire daemon answers on the default remote.
bool answers();

}  // namespace quillotone::platform::pipewire
