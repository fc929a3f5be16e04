// The backends of a Linux build and which one serves: PipeWire natively where its daemon runs, since
// there the graph grants our streams one wire block per quantum, where pipewire-pulse clamps them to
// 256 frames (docs/performance.md); elsewhere PulseAudio.
#include "platform/backend.hpp"
#include "platform/pipewire/pipewire_backend.hpp"

namespace quillotone::platform {

std::shared_ptr<Backend> automatic_backend() { return pipewire::answers() ? pipewire_backend() : pulse_backend(); }

}  // namespace quillotone::platform
