// Measurements of the PulseAudio backend's streams as the server reports them, for the performance figures:
// a playback stream and a record stream opened exactly as playback and capture open them. Runs on
// the caller's thread for the given duration; not real-time safe.
#pragma once

#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace quillotone::platform::pulse {

struct StreamFigures {
    double buffer_ms = 0;  // granted: tlength for playback, fragsize for recording
    double minreq_ms = 0;  // granted minimum request (playback)
    double latency_min_ms = 0, latency_median_ms = 0, latency_max_ms = 0;  // pa_stream_get_latency (negative: the server has played past what was written)
    unsigned underflows = 0;                                                // playback
    unsigned samples = 0;                                                   // latency readings taken
};

// A playback stream of silence on `sink` (by name), with playback's buffer attributes.
Result<StreamFigures> measure_playback(const std::string& sink, Millis duration);
// A record stream on the monitor of `sink` (by name), connected as capture connects it.
Result<StreamFigures> measure_record(const std::string& sink, Millis duration);

}  // namespace quillotone::platform::pulse
