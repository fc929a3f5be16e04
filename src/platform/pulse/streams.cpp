#include "platform/pulse/streams.hpp"

#include <algorithm>

#include "platform/names.hpp"

namespace quillotone::platform::pulse {
namespace {

constexpr std::uint32_t server_chooses = static_cast<std::uint32_t>(-1);

pa_buffer_attr defaults() { return {server_chooses, server_chooses, server_chooses, server_chooses, server_chooses}; }

// Latency adjusted to our request, timing kept current for pa_stream_get_latency, and no moves:
// the default-sink switch of a capture must not drag our own streams along.
constexpr auto stream_flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                             PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);

// Our left and right first, the sink's other positions after them: the server then maps left and
// right wherever the sink has them, and the rest, which we leave silent, nowhere else.
pa_channel_map stream_map(const pa_channel_map& sink) {
    int left = -1, right = -1;
    for (int i = 0; i < sink.channels; ++i) {
        if (sink.map[i] == PA_CHANNEL_POSITION_FRONT_LEFT) left = i;
        if (sink.map[i] == PA_CHANNEL_POSITION_FRONT_RIGHT) right = i;
    }
    if (left < 0 || right < 0) return sink;
    pa_channel_map m = sink;
    m.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
    m.map[1] = PA_CHANNEL_POSITION_FRONT_RIGHT;
    int next = 2;
    for (int i = 0; i < sink.channels; ++i)
        if (i != left && i != right) m.map[next++] = sink.map[i];
    return m;
}

}  // namespace

pa_buffer_attr playback_attr(const pa_sample_spec& format) {
    auto a = defaults();
    a.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(playback_buffer_usec, &format));
    return a;
}

pa_buffer_attr pacing_attr(const pa_sample_spec& format) {
    auto a = defaults();
    a.tlength = pacing_frames * static_cast<std::uint32_t>(pa_frame_size(&format));
    return a;
}

pa_buffer_attr record_attr(const pa_sample_spec& format) {
    auto a = defaults();
    a.fragsize = record_fragment_frames * static_cast<std::uint32_t>(pa_frame_size(&format));
    return a;
}

Result<std::unique_ptr<Stream>> open_playback(const Connection& c, const SinkInfo& sink, const pa_buffer_attr& attr,
                                              pa_stream_request_cb_t write, void* data) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32NE, sink.format.rate, sink.format.channels};
    if (!pa_sample_spec_valid(&format)) return output_unavailable();
    const pa_channel_map map = stream_map(sink.map);
    auto stream = Stream::create(c, "Quillotone", format, pa_channel_map_compatible(&map, &format) ? &map : nullptr);
    if (!stream) return Error(stream_error_text(pa_context_errno(c.context())));
    pa_stream_set_write_callback(stream->get(), write, data);
    if (pa_stream_connect_playback(stream->get(), sink.name.c_str(), &attr, stream_flags, nullptr, nullptr) < 0)
        return Error(stream_error_text(pa_context_errno(c.context())));
    if (auto s = stream->wait_ready(); !s) return s.error();
    return stream;
}

void trim_playback_buffer(const Connection& c, const Stream& stream) {
    if (c.pipewire()) return;  // PipeWire's quantum decides there
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream.get());
    const pa_sample_spec* format = pa_stream_get_sample_spec(stream.get());
    if (!granted || !format) return;
    const pa_usec_t held = pa_bytes_to_usec(granted->tlength, format);
    constexpr pa_usec_t slack = 1'000;
    if (held <= playback_stream_usec + slack) return;
    // Never below half the request: the sink still has to get its share.
    const pa_usec_t less = std::min(held - playback_stream_usec, playback_buffer_usec / 2);
    pa_buffer_attr a = playback_attr(*format);
    a.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(playback_buffer_usec - less, format));
    Operation op(pa_stream_set_buffer_attr(
        stream.get(), &a, [](pa_stream*, int, void* data) { static_cast<const Connection*>(data)->signal(); },
        const_cast<Connection*>(&c)));
    // A refusal leaves the first grant, which plays as well, only later.
    if (op) c.wait(op);
}

Result<std::unique_ptr<Stream>> open_record(const Connection& c, const std::string& source, std::uint32_t rate,
                                            const pa_buffer_attr& attr, pa_stream_request_cb_t read, void* data) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32NE, rate, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    auto stream = Stream::create(c, "Quillotone capture", format, &map);
    if (!stream) return c.error();
    pa_stream_set_read_callback(stream->get(), read, data);
    if (pa_stream_connect_record(stream->get(), source.c_str(), &attr, stream_flags) < 0) return c.error();
    if (auto s = stream->wait_ready(); !s) return s.error();
    return stream;
}

}  // namespace quillotone::platform::pulse
