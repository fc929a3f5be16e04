/*
 * Creates a new PulseAudio backend per call, behind the Backend interface.
 */
#include "platform/pulse/pulse_backend.hpp"

namespace quillotone::platform {

std::shared_ptr<Backend> pulse_backend() { return std::make_shared<pulse::PulseBackend>(); }

}  // namespace quillotone::platform
