// The per-packet cost of the stream path (sender: seal; receive loop: open and read), the capture
// callback's cost per input frame, what a flood costs the receive loop per datagram, and the clock
// filter's and timeline's cost per sample.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <memory>
#include <cstring>
#include <vector>

#include "base/udp.hpp"
#include "net/clock_sync.hpp"
#include "net/input.hpp"
#include "net/key.hpp"
#include "net/nearby/derive.hpp"
#include "net/nearby/device.hpp"
#include "net/nearby/identity.hpp"
#include "net/packets.hpp"
#include "net/receiver_dispatch.hpp"
#include "net/source.hpp"
#include "net/timeline.hpp"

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

// The receive loop's system calls under a flood: 64 datagrams of the flood's most common size (a
// 52-byte nearby hello) queued on a loopback socket, then taken one `recvfrom` each or in batches of
// 16 (`recvmmsg`). The sending is outside the measurement; the figure is per datagram.
void receive_queued(benchmark::State& state) {
    const bool batched = state.range(0) != 0;
    constexpr int queued = 64;
    auto to = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
    auto from = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
    if (!to || !from || !to->set_receive_buffer(1 << 20) || !to->set_nonblocking(true)) {
        state.SkipWithError("no loopback sockets");
        return;
    }
    const Endpoint address = *to->local_endpoint();
    std::array<std::uint8_t, hello_nearby_size> hello{};
    auto batch = std::make_unique<UdpSocket::Batch>();
    std::array<std::uint8_t, 2048> single;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < queued; ++i) (void)from->send_to(hello, address);
        state.ResumeTiming();
        int taken = 0;
        while (taken < queued) {
            if (batched) {
                int err = 0;
                if (to->receive(*batch, err) != UdpSocket::Outcome::datagram) break;
                taken += static_cast<int>(batch->count);
            } else {
                if (to->receive(single).outcome != UdpSocket::Outcome::datagram) break;
                ++taken;
            }
        }
        if (taken != queued) {
            state.SkipWithError("datagrams lost on loopback");
            break;
        }
    }
    state.counters["per_datagram"] = benchmark::Counter(static_cast<double>(state.iterations() * queued),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(receive_queued)->ArgName("batched")->Arg(0)->Arg(1);

// The receiver's decision on a flood of nearby hellos, each from a new port with a new key: the
// answer limit and the cap on key agreements drop nearly all of them before any cryptography.
void dispatch_new_key_hellos(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("no libsodium");
        return;
    }
    nearby::Identity identity;
    randombytes_buf(identity.secret.data(), identity.secret.size());
    identity.announcement = nearby::make_announcement(nearby::public_key(identity.secret), "studio");
    Instant t = now();
    auto receiver = Receiver::create(Source::nearby(std::move(identity)), RunIds{}, t);
    std::vector<std::array<std::uint8_t, hello_nearby_size>> hellos(64);
    for (auto& h : hellos) {
        std::memcpy(h.data(), "QN02", 4);
        randombytes_buf(h.data() + 4, h.size() - 4);
    }
    std::array<std::uint8_t, hello_nearby_size> datagram;
    std::uint32_t n = 0;
    std::int64_t answered = 0;
    for (auto _ : state) {
        datagram = hellos[n % hellos.size()];
        t += std::chrono::microseconds(5);  // 200,000 a second
        const Endpoint from{IpAddress::v4(192, 168, 1, static_cast<std::uint8_t>(2 + n % 200)),
                            static_cast<std::uint16_t>(1024 + n % 60000)};
        answered += !receiver->dispatch(datagram, from, t).reply.empty();
        ++n;
    }
    state.counters["answered"] = static_cast<double>(answered);
}
BENCHMARK(dispatch_new_key_hellos);

// One exchange into the clock filter, one block's stamp into the timeline: each refits its line.
void clock_exchange(benchmark::State& state) {
    ClockSync sync;
    std::int64_t t = 0;
    for (auto _ : state) {
        t += 250'000'000;
        benchmark::DoNotOptimize(sync.add({t, t + 7'000'000, t + 7'100'000, t + 2'000'000 + (t / 7) % 500'000}));
    }
}
BENCHMARK(clock_exchange);

void timeline_block(benchmark::State& state) {
    Timeline timeline;
    std::int64_t frame = 0;
    for (auto _ : state) {
        frame += 160;
        benchmark::DoNotOptimize(timeline.add(static_cast<std::uint32_t>(frame), frame * 20'833 + (frame * 7919) % 3'000'000));
    }
}
BENCHMARK(timeline_block);

}  // namespace
}  // namespace quillotone::net

BENCHMARK_MAIN();
