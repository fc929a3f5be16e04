// Real-time scheduling for the threads that carry audio. Under load a normal thread can wait tens
// of milliseconds for a core, longer than the whole jitter buffer; a real-time one waits for
// nothing but other real-time threads.
#pragma once

#include "base/error.hpp"

namespace quillotone {

// The audio callbacks above the network loops that feed them and are fed by them; modest, as
// desktops grant (RTKit's ceiling is 20): any real-time priority runs before every normal thread.
inline constexpr int audio_priority = 20;
inline constexpr int network_priority = 15;

// Puts the calling thread under SCHED_FIFO at `priority`, lowered to RLIMIT_RTPRIO when the
// process may not choose freely. Processes forked later start as normal ones. On an error the
// thread runs on as before.
//
// No RLIMIT_RTTIME here: it ends the program when a real-time thread runs that long without
// blocking, as a receive loop under a flood of datagrams could. RealtimeKit requires one (the audio
// layer sets it when it asks RealtimeKit), and the receive loop pauses in a flood to meet it. The
// kernel's real-time throttling (sched_rt_runtime_us) still leaves every core's normal threads a
// share.
Status make_realtime(int priority);

}  // namespace quillotone
