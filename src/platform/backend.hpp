// A sound system behind the seam of platform.hpp. The seam chooses once per process: PipeWire when
// its daemon answers, else PulseAudio (which also reaches PipeWire through pipewire-pulse); tests
// put another backend in its place for the whole process.
#pragma once

#include <memory>

#include "platform/platform.hpp"

namespace quillotone::platform {

class Backend {
public:
    virtual ~Backend() = default;
    virtual Result<std::vector<Output>> outputs() = 0;
    virtual Status play(const PlaybackLink& link, const std::string& selection) = 0;
    virtual Status pace(const std::string& name) = 0;
    virtual Status capture(const std::function<bool()>& running, CaptureTarget target) = 0;
    virtual std::string listed_id(const std::string& id) const { return id; }
    // Where the sound system announces nothing, its list is read again at a bounded rate instead.
    virtual Result<std::unique_ptr<OutputWatch>> watch_outputs() { return Error("No output changes announced"); }
};

// Serves every call of the seam from now on; nullptr returns to the backend chosen at run time.
// Calls already running finish on the backend they started with.
void use_backend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> current_backend();

// The backend that serves this computer, among those built: decided once, on first use.
std::shared_ptr<Backend> automatic_backend();

// The PulseAudio backend (pulse/).
std::shared_ptr<Backend> pulse_backend();
// The PipeWire backend (pipewire/).
std::shared_ptr<Backend> pipewire_backend();

}  // namespace quillotone::platform
