// The per-packet cost of the stream path (sender: seal; receive loop: open and read) and the
// capture callback's cost per input frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "net/input.hpp"
#include "net/key.hpp"
#include "net/packets.hpp"

namespace quillotone::net {
namespace {

struct Fixture {
    CipherKey key = *net::key("00112233445566778899aabbccddeeff");
    RunId run_id{1, 2, 3};
    StreamId stream{4, 5, 6};
    Block block;
    Fixture() {
        block.len = block_capacity;
        for (std::size_t i = 0; i < block.len; ++i) block.samples[i] = static_cast<float>(i) / 400.0f - 0.4f;
    }
};

void seal_full_packet(benchmark::State& state) {
    Fixture f;
    std::array<std::uint8_t, 1400> packet;
    std::uint64_t counter = 0;
    for (auto _ : state) {
        const std::size_t n = seal_audio(f.key, f.run_id, f.stream, counter++, f.block, packet);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * audio_max_size);
}
BENCHMARK(seal_full_packet);

// Opening decrypts in place, so each pass starts from a fresh copy of the sealed datagram, as the
// receive loop's recv into its buffer would.
void open_full_packet(benchmark::State& state) {
    Fixture f;
    std::array<std::uint8_t, 1400> sealed, buffer;
    const std::size_t n = seal_audio(f.key, f.run_id, f.stream, 0, f.block, sealed);
    for (auto _ : state) {
        std::memcpy(buffer.data(), sealed.data(), n);
        auto opened = open_stream(f.key, f.run_id, std::span(buffer).first(n));
        auto audio = parse_audio(opened->plaintext);
        benchmark::DoNotOptimize(audio);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * audio_max_size);
}
BENCHMARK(open_full_packet);

// One capture callback of 512 stereo frames at the given source rate. Only the call is timed; the
// sender's side (draining the queue) runs between calls, outside the measurement.
void capture(benchmark::State& state) {
    constexpr std::size_t frames = 512;
    auto [input, blocks] = Input::create();
    input.set_source_rate(static_cast<std::uint32_t>(state.range(0)));
    std::vector<float> samples(2 * frames);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    Block b;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        input.capture(samples.data(), samples.size(), 2);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        while (blocks.wait(b, std::chrono::microseconds(0)) == BlockReceiver::Wait::block) benchmark::DoNotOptimize(b);
    }
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations() * frames),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(capture)->Arg(44100)->Arg(48000)->Arg(96000)->UseManualTime();

}  // namespace
}  // namespace quillotone::net

BENCHMARK_MAIN();
