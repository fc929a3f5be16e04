// Opening the backend's streams with their buffer sizes: playback (pull model), pacing and
// monitor recording. Called under the connection's lock from the playback and capture threads;
// not real-time safe.
#pragma once

#include <memory>

#include "platform/pulse/connection.hpp"
#include "platform/pulse/server_objects.hpp"

namespace quillotone::platform::pulse {

// The playback scratch buffer: 16,384 stereo frames.
inline constexpr std::size_t scratch_values = 32768;
// The output latency requested of playback. With PA_STREAM_ADJUST_LATENCY PulseAudio splits it
// between the sink and our stream: 20 ms grants a 7.5 ms stream buffer on a sink of its own, and
// measures about 10 ms (10–12 ms requested granted 3.75–4.5 ms and underran several times as often).
// PipeWire clamps to its own minimum, about 16 ms. Figures in docs/performance.md.
inline constexpr pa_usec_t playback_buffer_usec = 20'000;
// The stream buffer that request grants on a sink of its own. Beside a client that keeps the sink
// at a shorter period PulseAudio grants the stream about twice as much, all of it latency;
// trim_playback_buffer asks again for less.
inline constexpr pa_usec_t playback_stream_usec = 7'500;
inline constexpr std::uint32_t pacing_frames = 64;
// One wire block's worth of frames per record fragment (3.3 ms at 48 kHz); PipeWire raises it to
// 256 frames.
inline constexpr std::uint32_t record_fragment_frames = 160;

pa_buffer_attr playback_attr(const pa_sample_spec& format);
pa_buffer_attr pacing_attr(const pa_sample_spec& format);
pa_buffer_attr record_attr(const pa_sample_spec& format);

// A float playback stream in the sink's rate and channels on that sink, ready. It never moves:
// when the sink goes away the stream fails.
Result<std::unique_ptr<Stream>> open_playback(const Connection& c, const SinkInfo& sink, const pa_buffer_attr& attr,
                                              pa_stream_request_cb_t write, void* data);
// Under the lock: on PulseAudio, when the stream was granted more than playback_stream_usec, asks
// for a smaller request so that it holds about that much whatever period the sink runs at.
void trim_playback_buffer(const Connection& c, const Stream& stream);
// A float stereo record stream on `source`, ready.
Result<std::unique_ptr<Stream>> open_record(const Connection& c, const std::string& source, std::uint32_t rate,
                                            const pa_buffer_attr& attr, pa_stream_request_cb_t read, void* data);

}  // namespace quillotone::platform::pulse
