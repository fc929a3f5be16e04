#include "base/udp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "base/clock.hpp"

#include "netns.hpp"

namespace quillotone {
namespace {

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
    EXPECT_EQ(b->receive(small).outcome, UdpSocket::Outcome::timeout);
    ASSERT_TRUE(b->set_nonblocking(true));
    EXPECT_EQ(b->receive(small).outcome, UdpSocket::Outcome::timeout);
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
