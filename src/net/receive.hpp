// The receive loop: owns UDP port 48100 for one receiving activity, answers discovery and hellos,
// plays one stream at a time through the engine, hands control requests to the control server and
// logs the engine's statistics every 30 s. Runs on the thread that called Run::receive; a known
// stream's audio allocates nothing.
#pragma once

#include "base/error.hpp"
#include "main/run.hpp"
#include "net/source.hpp"

namespace quillotone::net {

// Blocks until `running` is cleared (success) or the socket fails.
Status receive(Run run, Source source);

}  // namespace quillotone::net
