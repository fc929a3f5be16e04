// The answer limit in virtual time: a burst, then four answers a second, per source; what real
// senders and discoveries ask stays answered; a flood of sources neither grows the table nor frees
// a drained source.
#include "net/answer_limit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillotone::net {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;
const IpAddress a = IpAddress::v4(192, 168, 1, 20);
const IpAddress b = IpAddress::v4(192, 168, 1, 30);

// A source on one port.
Endpoint src(const IpAddress& ip) { return {ip, 40000}; }

// How many of `times` (offsets from t0, in order) are allowed for `from`.
int allowed(AnswerLimit& limit, const Endpoint& from, const std::vector<Clock::duration>& times) {
    int n = 0;
    for (auto t : times) n += limit.allow(from, t0 + t);
    return n;
}

std::vector<Clock::duration> every(Clock::duration step, int count, Clock::duration start = {}) {
    std::vector<Clock::duration> times;
    for (int i = 0; i < count; ++i) times.push_back(start + i * step);
    return times;
}

TEST(AnswerLimit, ABurstOfEightThenFourASecond) {
    struct Case {
        const char* rule;
        std::vector<Clock::duration> times;
        int allowed;
    };
    const Case cases[] = {
        {"a burst of eight at once, no more", every(0s, 100), 8},
        {"every 50 ms for 2 s: the burst, then one each 250 ms", every(50ms, 40), 8 + 7},
        {"a flood over 10 s: the burst and four a second", every(1ms, 10000), 8 + 39},
        {"a sender's handshake (five hellos 400 ms apart), then one a second for a minute",
         [] {
             auto t = every(400ms, 5);
             for (auto s : every(1s, 60, 2s)) t.push_back(s);
             return t;
         }(),
         65},
        {"discovery: two passes of two probes 400 ms apart, again every 1.4 s, for a minute",
         [] {
             std::vector<Clock::duration> t;
             for (auto start : every(1400ms, 43))
                 for (auto pass : {0ms, 400ms}) t.insert(t.end(), 2, start + pass);
             return t;
         }(),
         172},
        {"a full bucket again after two idle seconds", {0s, 0s, 0s, 0s, 0s, 0s, 0s, 0s, 2s, 2s, 2s, 2s, 2s, 2s, 2s, 2s}, 16},
    };
    for (const auto& c : cases) {
        AnswerLimit limit;
        EXPECT_EQ(allowed(limit, src(a), c.times), c.allowed) << c.rule;
    }
    // Refill, step by step: 249 ms after a drained burst nothing, at 250 ms one.
    AnswerLimit limit;
    EXPECT_EQ(allowed(limit, src(a), every(0s, 8)), 8);
    EXPECT_FALSE(limit.allow(src(a), t0 + 249ms));
    EXPECT_TRUE(limit.allow(src(a), t0 + 250ms));
    EXPECT_FALSE(limit.allow(src(a), t0 + 250ms));
}

TEST(AnswerLimit, SourcesHaveBucketsOfTheirOwnAndIpv6CountsPerSlash64AndPorts) {
    AnswerLimit limit;
    EXPECT_EQ(allowed(limit, src(a), every(0s, 20)), 8);
    EXPECT_EQ(allowed(limit, src(b), every(0s, 20)), 8);  // a's flood takes nothing from b
    const IpAddress v6a = *IpAddress::parse("fd00:1:2:3::1");
    const IpAddress v6b = *IpAddress::parse("fd00:1:2:3:ffff::9");  // same /64
    const IpAddress v6c = *IpAddress::parse("fd00:1:2:4::1");       // another /64
    EXPECT_EQ(allowed(limit, src(v6a), every(0s, 5)) + allowed(limit, src(v6b), every(0s, 5)), 8);
    EXPECT_EQ(allowed(limit, src(v6c), every(0s, 20)), 8);
    // An IPv4 address and the IPv6 address with the same first bytes are different sources.
    IpAddress v4_like_v6 = a;
    v4_like_v6.v6 = true;
    EXPECT_EQ(allowed(limit, src(v4_like_v6), every(0s, 20)), 8);
    // Each port of an address is a source of its own.
    AnswerLimit ports;
    for (std::uint16_t port : {1000, 1001, 1002}) {
        int n = 0;
        for (int i = 0; i < 20; ++i) n += ports.allow(Endpoint{a, port}, t0);
        EXPECT_EQ(n, 8) << port;
    }
}

TEST(AnswerLimit, AFloodOfSourcesDoesNotFreeADrainedOne) {
    AnswerLimit limit;
    EXPECT_EQ(allowed(limit, src(a), every(0s, 8)), 8);
    // Far more sources than the table holds, each answered once, at the same instant and later:
    // each takes the place of the fullest bucket, never of the drained one.
    int others = 0;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 1000; ++i)
            others += limit.allow(src(IpAddress::v4(10, 1, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i))),
                                  t0 + round * 100ms);
    EXPECT_EQ(others, 3000);
    EXPECT_FALSE(limit.allow(src(a), t0 + 200ms));
    EXPECT_TRUE(limit.allow(src(a), t0 + 250ms));
    // Once idle for two seconds its bucket is full, and forgetting it changes nothing.
    for (int i = 0; i < 1000; ++i)
        limit.allow(src(IpAddress::v4(10, 2, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i))), t0 + 3s);
    EXPECT_EQ(allowed(limit, src(a), every(0s, 20, 3s)), 8);
}

// The playing stream's hello nonces: one seen among the last 64 is a replay; older ones are not
// remembered, and clearing forgets them all.
TEST(RecentHellos, ANonceSeenAgainIsAReplayWithinTheLastSixtyFour) {
    const auto nonce = [](std::uint8_t n) {
        std::array<std::uint8_t, hello_nonce_size> bytes{};
        bytes[0] = n;
        return bytes;
    };
    RecentHellos recent;
    EXPECT_TRUE(recent.fresh(nonce(1)));
    EXPECT_FALSE(recent.fresh(nonce(1)));
    for (std::uint8_t n = 2; n < 2 + RecentHellos::kept - 1; ++n) EXPECT_TRUE(recent.fresh(nonce(n)));
    EXPECT_FALSE(recent.fresh(nonce(1)));  // still among the last 64
    EXPECT_TRUE(recent.fresh(nonce(200)));  // pushes 1 out
    EXPECT_TRUE(recent.fresh(nonce(1)));
    recent.clear();
    EXPECT_TRUE(recent.fresh(nonce(200)));
}

}  // namespace
}  // namespace quillotone::net
