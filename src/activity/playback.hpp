// The receiving activity's playback thread: plays the run's engine through the audio layer, opens
// the output again whenever a stream ends, and waits out an output that fails.
#pragma once

#include <functional>
#include <string_view>

#include "platform/platform.hpp"
#include "state/run.hpp"

namespace quillotone::activity {

// What the audio layer needs of a run: its stop test, its output selection and a render callback
// that plays the run's engine. The functions hold clones of the run, so its members live as long
// as the link.
platform::PlaybackLink playback_link(const Run& run);

// Plays until the run stops. Each stream gets a fresh engine (nothing buffered while no output
// played comes out late); a failure is told through `output_lost` ("Waiting for output · …") and
// tried again after a pause.
void playback(const Run& run, const std::function<void(std::string_view)>& output_lost);

}  // namespace quillotone::activity
