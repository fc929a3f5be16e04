// The receiving activity: the playback thread beside the receive loop. The loop owns UDP port 48100,
// answers discovery and hellos, plays one stream at a time through the engine, hands control
// requests to the control server and logs the engine's statistics every 30 s. A known stream's
// audio allocates nothing.
#pragma once

#include "base/error.hpp"
#include "net/source.hpp"
#include "platform/platform.hpp"
#include "state/run.hpp"

namespace quillotone::activity {

// The frame of every receiving activity: starts playback, runs the receive loop on the calling
// thread until the run stops (success) or the socket fails, then stops and joins playback.
Status receive(Run run, net::Source source);

// The receive loop alone.
Status receive_loop(Run run, net::Source source);

// What playback needs of a run. The link's functions hold handles on the run's shared members, so
// the members it refers to live as long as the link.
platform::PlaybackLink playback_link(const Run& run);

}  // namespace quillotone::activity
