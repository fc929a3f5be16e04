// The PipeWire backend's entry points, as the seam of platform.hpp describes them, and the test
// the seam runs once to choose it.
#pragma once

#include "platform/platform.hpp"

namespace quillotone::platform::pipewire {

Result<std::vector<Output>> outputs();
Status play(const PlaybackLink& link, const std::string& selection);
Status pace(const std::string& name);
Status capture(const std::function<bool()>& running, CaptureTarget target);

// True when a PipeWire daemon answers on the default remote.
bool answers();

}  // namespace quillotone::platform::pipewire
