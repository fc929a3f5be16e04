// Engine::render per output frame at 44.1 and 48 kHz with 256-frame device buffers, beside
// speexdsp (quality 3) and libsamplerate (SRC_SINC_FASTEST) converting the same 48 -> 44.1 kHz
// stereo sine; the filling of one lost block, and the repair of one (its real audio come late).
// items_per_second counts output frames (holes filled or repaired, for the last two). All timings are CPU time, so builds running beside the benchmark on a
// shared machine do not inflate them. Each render benchmark also reports the THD+N of a 1 kHz sine
// through it (thd_n_db).
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/conceal.hpp"
#include "engine/engine.hpp"
#include "sim/analysis.hpp"
#include "sim/signal.hpp"
#include "sim/simulation.hpp"

namespace {

using namespace quillotone;

constexpr std::size_t device_frames = 256;
constexpr std::size_t packet_frames = 160;
constexpr double sine_hz = 1000.0;
constexpr float sine_amplitude = 0.5f;

// Ten seconds of the 1 kHz sine at 48 kHz, interleaved: a whole number of cycles, so it loops.
const std::vector<float>& source() {
    static const std::vector<float> samples = [] {
        std::vector<float> s(2 * 480000);
        sim::SignalSource(sim::Signal::sine(sine_hz, sine_amplitude), 48000.0).generate(s);
        return s;
    }();
    return samples;
}

// THD+N over 4096-sample windows (see sim::windowed_thd_n_db) of up to the last second of output.
double thd_n_of(const std::vector<float>& out, std::uint32_t rate) {
    const std::size_t length = std::min<std::size_t>(out.size(), 2 * rate);
    return sim::windowed_thd_n_db(std::span(out).last(length), 2, rate, sine_hz, 4096);
}

double engine_thd_n(std::uint32_t rate) {
    engine::Engine e;
    sim::Scenario s;
    s.sender.signal = sim::Signal::sine(sine_hz, sine_amplitude);
    s.device = sim::Device{rate, device_frames};
    sim::Simulation simulation(s, e);
    simulation.run_until(std::chrono::seconds(59));
    std::vector<float> out;
    simulation.run_until(std::chrono::seconds(60),
                         [&](const sim::Callback& c) { out.insert(out.end(), c.out.begin(), c.out.end()); });
    return thd_n_of(out, rate);
}

// Feeds an engine in virtual time the way the network would: each 160-frame packet once its send
// time has passed, one device buffer per call.
class EngineFeed {
public:
    EngineFeed(engine::Engine& engine, std::uint32_t rate) : engine_(engine), rate_(rate), payload_(8 * packet_frames) {}

    // Delivers the packets sent by the time of the next device buffer.
    void before_render() {
        now_ += static_cast<double>(device_frames) / rate_;
        while (next_packet_ <= now_) {
            const std::vector<float>& s = source();
            const std::size_t offset = (2 * static_cast<std::size_t>(position_)) % s.size();
            sim::encode(std::span(s).subspan(offset, 2 * packet_frames), payload_);
            const auto at = Instant{} + std::chrono::nanoseconds(static_cast<std::int64_t>(next_packet_ * 1e9));
            engine_.push(position_, payload_, at);
            position_ += packet_frames;
            next_packet_ += packet_frames / 48000.0;
        }
    }

private:
    engine::Engine& engine_;
    double rate_;
    std::vector<std::uint8_t> payload_;
    std::uint32_t position_ = 0;
    double now_ = 0.0;
    double next_packet_ = 0.0;
};

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Engine::render alone. A thread-CPU-time reading costs a system call, so each iteration times
// one render on each of eight engines, each fed its packets beforehand (untimed) exactly as the
// network would deliver them.
void engine_render(benchmark::State& state, const engine::Kernel* kernel) {
    constexpr std::size_t engine_count = 8;
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    std::vector<engine::Engine> engines;
    std::vector<EngineFeed> feeds;
    engines.reserve(engine_count);
    feeds.reserve(engine_count);
    for (std::size_t i = 0; i < engine_count; ++i) {
        engines.push_back(kernel ? engine::Engine(*kernel) : engine::Engine());
        feeds.emplace_back(engines.back(), rate);
    }
    std::vector<float> out(2 * device_frames);
    for (int r = 0; r < 2000; ++r) {  // settle the queues and the rate control
        for (std::size_t i = 0; i < engine_count; ++i) {
            feeds[i].before_render();
            engines[i].render(out, rate);
        }
    }
    for (auto _ : state) {
        for (EngineFeed& feed : feeds) feed.before_render();
        const double start = thread_seconds();
        for (engine::Engine& e : engines) {
            e.render(out, rate);
            benchmark::DoNotOptimize(out.data());
        }
        state.SetIterationTime(thread_seconds() - start);
    }
    for (const engine::Engine& e : engines)
        if (e.stats().underruns != 0) state.SkipWithError("the queue ran dry");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * engine_count * device_frames));
    static const double thd_44 = engine_thd_n(44100), thd_48 = engine_thd_n(48000);
    state.counters["thd_n_db"] = rate == 44100 ? thd_44 : thd_48;
}

// Push and render together: what the engine costs the receiver and the audio thread per frame.
void engine_push_and_render(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    engine::Engine e;
    EngineFeed feed(e, rate);
    std::vector<float> out(2 * device_frames);
    for (int i = 0; i < 2000; ++i) {
        feed.before_render();
        e.render(out, rate);
    }
    for (auto _ : state) {
        feed.before_render();
        e.render(out, rate);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * device_frames));
}

// Filling a hole in music of the argument's frames: the period search and the continuation, as the
// receive thread does it for one lost 160-frame block when the next block arrives, or as the audio
// callback does it for the whole 1,920-frame bridge when the queue runs dry.
void engine_conceal_hole(benchmark::State& state) {
    const auto hole = static_cast<std::size_t>(state.range(0));
    std::vector<float> music(2 * 48000);
    sim::SignalSource(sim::Signal::music(0.8f), 48000.0).generate(music);
    engine::Concealer conceal;
    engine::FrameQueue queue(8192);
    std::size_t at = 0;
    const auto remember = [&](std::size_t frames) {
        for (std::size_t i = 0; i < frames; ++i, at = (at + 1) % 48000) conceal.remember(music[2 * at], music[2 * at + 1]);
    };
    remember(engine::Concealer::history_frames);
    for (auto _ : state) {
        conceal.fill(queue, hole);
        benchmark::DoNotOptimize(queue.left());
        state.PauseTiming();
        queue.clear();
        remember(packet_frames);  // the next block arrived
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// One 160-frame block of music lost and its real audio put back before it plays: the block written
// over the concealment and the cross-fade after it undone (Engine::repair, on the receive thread).
void engine_repair_hole(benchmark::State& state) {
    std::vector<float> music(2 * 48000);
    sim::SignalSource(sim::Signal::music(0.8f), 48000.0).generate(music);
    const auto bytes = [&](std::size_t block) {
        std::vector<std::uint8_t> out(8 * packet_frames);
        std::memcpy(out.data(), music.data() + 2 * packet_frames * block, out.size());
        return out;
    };
    engine::Engine lossy;
    for (std::size_t k = 0; k < 40; ++k)
        if (k != 30) lossy.push(static_cast<std::uint32_t>(k * packet_frames), bytes(k), Instant{} + std::chrono::microseconds(3333 * k));
    const auto lost = bytes(30);
    for (auto _ : state) {
        state.PauseTiming();
        engine::Engine e = lossy;
        state.ResumeTiming();
        benchmark::DoNotOptimize(e.repair(30 * packet_frames, lost));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Runs a converter over the looping source, 256 output frames per call.
template <class Convert>
void resampler_loop(benchmark::State& state, Convert&& convert) {
    const std::vector<float>& s = source();
    const std::size_t frames = s.size() / 2;
    std::vector<float> out(2 * device_frames);
    std::size_t cursor = 0;
    std::int64_t produced = 0;
    const auto step = [&] {
        const std::size_t available = std::min<std::size_t>(1024, frames - cursor);
        const auto [used, made] = convert(s.data() + 2 * cursor, available, out.data(), device_frames);
        cursor += used;
        if (frames - cursor < 1024) cursor = 0;  // the source loops on a whole cycle
        return made;
    };
    for (int i = 0; i < 2000; ++i) step();
    for (auto _ : state) {
        produced += static_cast<std::int64_t>(step());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(produced);
}

// Three seconds of the sine through a converter; THD+N of the last one.
template <class Convert>
double resampler_thd_n(Convert&& convert) {
    const std::vector<float>& s = source();
    std::vector<float> out(2 * 44100 * 3);
    std::size_t in = 0, made = 0;
    while (made + device_frames <= out.size() / 2) {
        const auto [used, count] = convert(s.data() + 2 * in, 1024, out.data() + 2 * made, device_frames);
        in += used;
        made += count;
    }
    out.resize(2 * made);
    return thd_n_of(out, 44100);
}

struct Converted {
    std::size_t used;
    std::size_t made;
};

struct Speex {
    SpeexResamplerState* state;
    explicit Speex(int quality) {
        int err = 0;
        state = speex_resampler_init(2, 48000, 44100, quality, &err);
    }
    ~Speex() { speex_resampler_destroy(state); }
    Speex(const Speex&) = delete;
    Speex& operator=(const Speex&) = delete;
    Converted operator()(const float* in, std::size_t in_frames, float* out, std::size_t out_frames) {
        auto in_len = static_cast<spx_uint32_t>(in_frames);
        auto out_len = static_cast<spx_uint32_t>(out_frames);
        speex_resampler_process_interleaved_float(state, in, &in_len, out, &out_len);
        return {in_len, out_len};
    }
};

struct Samplerate {
    SRC_STATE* state;
    explicit Samplerate(int type) {
        int err = 0;
        state = src_new(type, 2, &err);
    }
    ~Samplerate() { src_delete(state); }
    Samplerate(const Samplerate&) = delete;
    Samplerate& operator=(const Samplerate&) = delete;
    Converted operator()(const float* in, std::size_t in_frames, float* out, std::size_t out_frames) {
        SRC_DATA data{};
        data.data_in = in;
        data.input_frames = static_cast<long>(in_frames);
        data.data_out = out;
        data.output_frames = static_cast<long>(out_frames);
        data.src_ratio = 44100.0 / 48000.0;
        src_process(state, &data);
        return {static_cast<std::size_t>(data.input_frames_used), static_cast<std::size_t>(data.output_frames_gen)};
    }
};

void speex_quality_3(benchmark::State& state) {
    Speex speex(3);
    resampler_loop(state, speex);
    static const double thd = [] {
        Speex fresh(3);
        return resampler_thd_n(fresh);
    }();
    state.counters["thd_n_db"] = thd;
}

void samplerate_sinc_fastest(benchmark::State& state) {
    Samplerate src(SRC_SINC_FASTEST);
    resampler_loop(state, src);
    static const double thd = [] {
        Samplerate fresh(SRC_SINC_FASTEST);
        return resampler_thd_n(fresh);
    }();
    state.counters["thd_n_db"] = thd;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const std::string best = engine::best_kernel().name;
    benchmark::RegisterBenchmark(("EngineRender<" + best + ">").c_str(), engine_render, nullptr)
        ->Arg(44100)->Arg(48000)->UseManualTime();
    for (const engine::Kernel& k : engine::supported_kernels()) {
        if (k.name == best) continue;
        benchmark::RegisterBenchmark(("EngineRender<" + std::string(k.name) + ">").c_str(), engine_render, &k)
            ->Arg(44100)->UseManualTime();
    }
    benchmark::RegisterBenchmark("EnginePushAndRender", engine_push_and_render)->Arg(44100);
    benchmark::RegisterBenchmark("EngineConcealHole", engine_conceal_hole)->Arg(160)->Arg(1920);
    benchmark::RegisterBenchmark("EngineRepairHole", engine_repair_hole)->Arg(160);
    benchmark::RegisterBenchmark("SpeexResamplerQuality3", speex_quality_3)->Arg(44100);
    benchmark::RegisterBenchmark("SrcSincFastest", samplerate_sinc_fastest)->Arg(44100);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
