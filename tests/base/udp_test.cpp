#include "base/udp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.hpp"

#include "netns.hpp"

namespace quillotone {
namespace {

// A view without a copy: the text must outlive the span, as the literals passed here do.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(UdpSocket, SendReceiveTruncateAndTimeOut) {
    auto a = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
    auto b = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(a && b);
    auto b_end = b->local_endpoint();
    ASSERT_TRUE(b_end);
    ASSERT_TRUE(b->set_timeout(Millis(50)));
    ASSERT_TRUE(a->send_to(bytes("hello, longer than eight"), *b_end));
    std::array<std::uint8_t, 8> small;
    auto r = b->receive(small);
    ASSERT_EQ(r.outcome, UdpSocket::Outcome::datagram);
    EXPECT_EQ(r.size, 8u);  // cut to the buffer
    EXPECT_EQ(r.from, *a->local_endpoint());
    // The 16 bytes that did not fit are gone, so this receive finds nothing and waits out the 50
    // ms.
    EXPECT_EQ(b->receive(small).outcome, UdpSocket::Outcome::timeout);
    ASSERT_TRUE(b->set_nonblocking(true));
    EXPECT_EQ(b->receive(small).outcome, UdpSocket::Outcome::timeout);
}

// A batch takes what queued up, in order, with each datagram's source and length (a longer one cut
// to its room); then it waits for the next one as a single receive does.
TEST(UdpSocket, ABatchTakesTheQueuedDatagramsInOrder) {
    auto a = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
    auto c = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
    auto b = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(b->set_timeout(Millis(50)));
    const Endpoint to = *b->local_endpoint();
    // Four more than a batch holds: the first receive fills the batch, the second returns the
    // other four.
    constexpr std::size_t sent = UdpSocket::Batch::capacity + 4;
    for (std::size_t i = 0; i < sent; ++i) {
        // Length i + 1 and fill value i identify each datagram; number 3 is the oversized one.
        // Even numbers come from a, odd ones from c.
        const std::vector<std::uint8_t> d(i == 3 ? 3000 : i + 1, static_cast<std::uint8_t>(i));
        ASSERT_TRUE((i % 2 ? c : a)->send_to(d, to));
    }
    auto batch = std::make_unique<UdpSocket::Batch>();
    int err = 0;
    std::size_t seen = 0;
    for (std::size_t expected : {UdpSocket::Batch::capacity, sent - UdpSocket::Batch::capacity}) {
        ASSERT_EQ(b->receive(*batch, err), UdpSocket::Outcome::datagram);
        ASSERT_EQ(batch->count, expected);
        // seen runs on across both batches while i restarts at 0.
        for (std::size_t i = 0; i < batch->count; ++i, ++seen) {
            EXPECT_EQ(batch->received[i].size, seen == 3 ? UdpSocket::Batch::datagram_capacity : seen + 1) << seen;
            EXPECT_EQ(batch->datagram(i).front(), seen) << seen;
            EXPECT_EQ(batch->received[i].from, seen % 2 ? *c->local_endpoint() : *a->local_endpoint()) << seen;
        }
    }
    EXPECT_EQ(b->receive(*batch, err), UdpSocket::Outcome::timeout);
    // A timeout also resets the count, so nothing from the batch before looks newly received.
    EXPECT_EQ(batch->count, 0u);
}

// The kernel's stamp, on the monotonic clock, lies between a reading before the send and one after
// the receive (within the conversion's error), for single receives and batches, with and without
// the interface beside it; without set_timestamps there is none.
TEST(UdpSocket, KernelArrivalStampsOnTheMonotonicClock) {
    struct Case {
        const char* rule;
        bool batch, timestamps, packet_info;
    };
    const Case cases[] = {
        {"single receive", false, true, false},
        {"single receive with the interface too", false, true, true},
        {"batch", true, true, false},
        {"batch with the interface too", true, true, true},
        {"not asked for: no stamp", true, false, true},
        {"not asked for, single: no stamp", false, false, false},
    };
    // Half a pair's reading plus slewing over the pair's reach (see set_timestamps).
    constexpr auto error = std::chrono::microseconds(60);
    for (const Case& c : cases) {
        auto a = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
        auto b = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(b->set_timeout(Millis(500)));
        ASSERT_TRUE(b->set_timestamps(c.timestamps));
        ASSERT_TRUE(b->set_packet_info(c.packet_info));
        auto batch = std::make_unique<UdpSocket::Batch>();
        for (int round = 0; round < 3; ++round) {
            const Instant before = now();
            ASSERT_TRUE(a->send_to(bytes("tick"), *b->local_endpoint()));
            ASSERT_TRUE(a->send_to(bytes("tock"), *b->local_endpoint()));
            std::vector<UdpSocket::Received> got;
            std::array<std::uint8_t, 16> buffer;
            int err = 0;
            while (got.size() < 2) {
                if (c.batch) {
                    ASSERT_EQ(b->receive(*batch, err), UdpSocket::Outcome::datagram) << c.rule;
                    got.insert(got.end(), batch->received.begin(), batch->received.begin() + static_cast<long>(batch->count));
                } else {
                    got.push_back(b->receive(buffer));
                    ASSERT_EQ(got.back().outcome, UdpSocket::Outcome::datagram) << c.rule;
                }
            }
            const Instant after = now();
            for (const auto& r : got) {
                EXPECT_EQ(r.interface != 0, c.packet_info) << c.rule;
                ASSERT_EQ(r.arrival.has_value(), c.timestamps) << c.rule;
                if (!r.arrival) continue;
                EXPECT_GE(*r.arrival, before - error) << c.rule;
                EXPECT_LE(*r.arrival, after + error) << c.rule;
            }
            if (c.timestamps) {
                EXPECT_LE(*got[0].arrival, *got[1].arrival) << c.rule;
            }
        }
    }
}

TEST(UdpSocket, BindingAPortInUseFailsWithTheSystemText) {
    auto a = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(a);
    auto b = UdpSocket::bind(*a->local_endpoint());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "Address already in use");
}

TEST(UdpSocket, BroadcastCrossesBetweenSimulatedHosts) {
    if (!testing::Network::available()) GTEST_SKIP() << "network namespaces unavailable (not root)";
    testing::Network net("qtu");
    auto h1 = net.add_host("10.77.0.1");
    auto h2 = net.add_host("10.77.0.2");
    // A socket stays in the namespace it was created in, so the listener can be read after the
    // block has ended.
    std::optional<UdpSocket> listener;
    {
        testing::InNamespace in(h2);
        auto s = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 48199});
        ASSERT_TRUE(s);
        listener.emplace(std::move(*s));
        ASSERT_TRUE(listener->set_timeout(Millis(2000)));
    }
    {
        testing::InNamespace in(h1);
        auto s = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 0});
        ASSERT_TRUE(s);
        // Without this option the system refuses to send to 255.255.255.255.
        ASSERT_TRUE(s->set_broadcast(true));
        ASSERT_TRUE(s->send_to(bytes("probe"), {IpAddress::v4(255, 255, 255, 255), 48199}));
    }
    std::array<std::uint8_t, 16> buf;
    auto r = listener->receive(buf);
    ASSERT_EQ(r.outcome, UdpSocket::Outcome::datagram);
    EXPECT_EQ(r.from.ip.to_string(), "10.77.0.1");
}

}  // namespace
}  // namespace quillotone
