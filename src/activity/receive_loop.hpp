// The receiving activity: the playback thread beside the receive loop. The loop owns UDP port 48100,
// answers discovery and hellos, plays one stream at a time through the engine, hands control
// requests to the control server and has the engine's statistics logged every 30 s. The loop runs in
// real time and allocates nothing once started; its status lines and log are written by another
// thread.
#pragma once

#include "base/error.hpp"
#include "net/source.hpp"
#include "state/run.hpp"

namespace quillotone::activity {

// The frame of every receiving activity: starts playback, runs the receive loop on the calling
// thread until the run stops (success) or the socket fails, then stops and joins playback.
Status receive(Run run, net::Source source);

class ReceiveStatus;

// The receive loop alone, saying what it does through `status`.
Status receive_loop(Run run, net::Source source, ReceiveStatus& status);

}  // namespace quillotone::activity
