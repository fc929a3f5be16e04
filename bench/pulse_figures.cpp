#include "pulse_figures.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/pulse/common.hpp"
#include "platform/pulse/server_objects.hpp"
#include "platform/pulse/streams.hpp"

namespace quillotone::platform::pulse {
namespace {

double ms(std::uint32_t bytes, const pa_sample_spec& format) {
    return static_cast<double>(pa_bytes_to_usec(bytes, &format)) / 1000.0;
}

// Reads the stream's latency every 10 ms for `duration`.
void sample(const Connection& c, pa_stream* s, Millis duration, StreamFigures& f) {
    std::vector<double> latencies;
    const Instant end = now() + duration;
    while (now() < end) {
        pause(c, Millis(10));
        pa_usec_t usec = 0;
        int negative = 0;
        if (pa_stream_get_latency(s, &usec, &negative) == 0) latencies.push_back((negative ? -1.0 : 1.0) * double(usec) / 1000.0);
    }
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    f.latency_min_ms = latencies.front();
    f.latency_median_ms = latencies[latencies.size() / 2];
    f.latency_max_ms = latencies.back();
    f.samples = static_cast<unsigned>(latencies.size());
}

}  // namespace

// Connects, finds the sink and runs `measure` (connection, sink) under the mainloop lock.
template <class Measure>
Result<StreamFigures> on_sink(const std::string& sink_name, Measure measure) {
    auto connection = Connection::open();
    if (!connection) return no_server(connection.error());
    const Connection& c = **connection;
    Lock lock(c.mainloop());
    auto sink = find_sink(c, sink_name);
    if (!sink) return sink.error();
    if (!*sink) return output_unavailable();
    return measure(c, **sink);
}

Result<StreamFigures> measure_playback(const std::string& sink_name, Millis duration) {
    return on_sink(sink_name, [&](const Connection& c, const SinkInfo& sink) -> Result<StreamFigures> {
        auto silence = [](pa_stream* s, std::size_t nbytes, void*) {
            void* buffer = nullptr;
            if (pa_stream_begin_write(s, &buffer, &nbytes) < 0 || !buffer) return;
            std::memset(buffer, 0, nbytes);
            pa_stream_write(s, buffer, nbytes, nullptr, 0, PA_SEEK_RELATIVE);
        };
        StreamFigures f;
        auto stream = open_playback(c, sink, playback_attr(sink.format), silence, nullptr);
        if (!stream) return stream.error();
        pa_stream* s = (*stream)->get();
        trim_playback_buffer(c, **stream);
        pa_stream_set_underflow_callback(
            s, [](pa_stream*, void* d) { ++static_cast<StreamFigures*>(d)->underflows; }, &f);
        const pa_buffer_attr* a = pa_stream_get_buffer_attr(s);
        const pa_sample_spec* format = pa_stream_get_sample_spec(s);
        f.buffer_ms = ms(a->tlength, *format);
        f.minreq_ms = ms(a->minreq, *format);
        sample(c, s, duration, f);
        pa_stream_set_underflow_callback(s, nullptr, nullptr);
        return f;
    });
}

Result<StreamFigures> measure_record(const std::string& sink_name, Millis duration) {
    return on_sink(sink_name, [&](const Connection& c, const SinkInfo& sink) -> Result<StreamFigures> {
        auto drain = [](pa_stream* s, std::size_t, void*) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            while (pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) pa_stream_drop(s);
        };
        const bool suspend = !c.pipewire();
        if (suspend) (void)suspend_sink(c, sink.index, true);
        auto stream = open_record(c, sink.monitor, 48000, record_attr({PA_SAMPLE_FLOAT32NE, 48000, 2}), drain, nullptr);
        if (suspend) (void)suspend_sink(c, sink.index, false);
        if (!stream) return stream.error();
        pa_stream* s = (*stream)->get();
        StreamFigures f;
        f.buffer_ms = ms(pa_stream_get_buffer_attr(s)->fragsize, *pa_stream_get_sample_spec(s));
        sample(c, s, duration, f);
        return f;
    });
}

}  // namespace quillotone::platform::pulse
