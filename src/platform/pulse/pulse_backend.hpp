// The PulseAudio backend's entry points (PipeWire too, through pipewire-pulse), as the seam of
// platform.hpp describes them.
#pragma once

#include "platform/platform.hpp"

namespace quillotone::platform::pulse {

Result<std::vector<Output>> outputs();
Status play(const PlaybackLink& link, const std::string& selection);
Status pace(const std::string& name);
Status capture(const std::function<bool()>& running, CaptureTarget target);

}  // namespace quillotone::platform::pulse
