// Recording sound servers' monitors in one process over libpulse, every stream timed on this process's
// CLOCK_MONOTONIC, so recordings from different servers can be laid on one time line (see Timeline in
// burst_align.hpp). One pa_mainloop drives every context; all calls come from the thread that runs it.
// Failures throw std::runtime_error: the callers are measuring tools that stop on the first one.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "burst_align.hpp"

namespace quillotone::testing {

inline constexpr std::uint32_t probe_rate = 48000;
inline constexpr std::uint8_t probe_channels = 2;
inline constexpr std::size_t probe_frame_bytes = sizeof(float) * probe_channels;
// What the probes play and record: float stereo at 48 kHz.
extern const pa_sample_spec probe_format;

double monotonic_s();
double realtime_s();

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextFree {
    void operator()(pa_context* c) const;
};
struct StreamFree {
    void operator()(pa_stream* s) const;
};
using Mainloop = std::unique_ptr<pa_mainloop, MainloopFree>;
using Context = std::unique_ptr<pa_context, ContextFree>;
using Stream = std::unique_ptr<pa_stream, StreamFree>;

Mainloop new_mainloop();
// Runs the loop until `done` holds or `timeout_s` passed; false on the time-out.
bool run_until(pa_mainloop* ml, const std::function<bool()>& done, double timeout_s);
// A context on `server` (a libpulse address such as unix:/run/a/native), ready.
Context connect(pa_mainloop* ml, const std::string& server, const char* name);
std::string default_sink(pa_mainloop* ml, pa_context* c);

struct SinkFacts {
    bool found = false;
    std::string monitor;
    pa_sink_state_t state = PA_SINK_INVALID_STATE;
};
SinkFacts sink_facts(pa_mainloop* ml, pa_context* c, const std::string& sink);
void suspend_sink(pa_mainloop* ml, pa_context* c, const std::string& sink, bool suspend);
// Waits until a stream is ready; throws with `what` when it fails.
void wait_ready(pa_mainloop* ml, pa_context* c, pa_stream* s, const std::string& what);

// One recording of a source, mono (the mean of both channels), with a stamp per delivered fragment: the
// frame index and when its first frame was rendered, by arrival (the newest frame in the client buffer was
// rendered about now). A late wake-up only makes a stamp late, which Timeline's lower envelope discounts.
// Frames count only once `keep` is set.
struct Recording {
    std::string source;
    Stream stream;
    std::vector<float> mono;
    std::vector<Timeline::Stamp> stamps;
    std::uint64_t hole_frames = 0;
    bool keep = false;
    bool failed = false;  // a read failed: libpulse's callback cannot throw through C frames

    bool good() const { return !failed && stream && PA_STREAM_IS_GOOD(pa_stream_get_state(stream.get())); }
};

// Starts every recording (each names its source) on one server, `fragment_ms` fragments. When `sink` is
// given and idle, it is suspended while they connect, so that an idle PulseAudio null sink does not render
// its long first block into them.
void start_recordings(pa_mainloop* ml, pa_context* c, const std::vector<Recording*>& recs, const std::string& sink,
                      double fragment_ms);

}  // namespace quillotone::testing
