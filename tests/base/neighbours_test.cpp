// Which neighbours the system knows, on a simulated host: an address it has an entry for, one it has
// never resolved, one whose resolution is still pending, and an IPv6 address; and the interface a
// datagram came in on, which the question needs.
#include "base/neighbours.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <array>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/udp.hpp"
#include "netns.hpp"
#include "process.hpp"

namespace quillotone {
namespace {

TEST(Neighbours, KnownOnlyWhenTheSystemHasTheirLinkAddress) {
    if (!testing::Network::available()) GTEST_SKIP() << "network namespaces unavailable (not root)";
    testing::LoneHost lan("qnb", "10.91.0.1");
    const auto ip = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/sbin/ip", "-n", lan.host.netns});
        ASSERT_EQ(testing::run_process(args).exit_code, 0);
    };
    ip({"neigh", "add", "10.91.0.7", "lladdr", "02:00:00:00:00:07", "dev", "eth0", "nud", "reachable"});
    testing::InNamespace inside(lan.host);
    auto socket = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 0});
    ASSERT_TRUE(socket);
    const int eth0 = static_cast<int>(::if_nametoindex("eth0"));
    ASSERT_GT(eth0, 0);
    // An answer to an unknown address starts a resolution that never completes: still unknown.
    ASSERT_TRUE(socket->send_to_now(std::array<std::uint8_t, 1>{}, {IpAddress::v4(10, 91, 0, 9), 9}));
    Neighbours neighbours(socket->fd());
    struct Case {
        const char* what;
        IpAddress ip;
        int interface;
        bool known;
    } cases[] = {
        {"an entry with its link address", IpAddress::v4(10, 91, 0, 7), eth0, true},
        {"never resolved", IpAddress::v4(10, 91, 0, 8), eth0, false},
        {"resolution pending", IpAddress::v4(10, 91, 0, 9), eth0, false},
        {"on another interface", IpAddress::v4(10, 91, 0, 7), static_cast<int>(::if_nametoindex("lo")), false},
        {"no interface", IpAddress::v4(10, 91, 0, 7), 0, false},
        {"IPv6", *IpAddress::parse("fe80::7"), eth0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(neighbours.known(c.ip, c.interface), c.known) << c.what;
}

TEST(UdpSocket, ABatchSaysWhichInterfaceEachDatagramCameIn) {
    if (!testing::Network::available()) GTEST_SKIP() << "network namespaces unavailable (not root)";
    testing::Network net("qnc");
    const testing::Host receiving = net.add_host("10.91.1.1");
    const testing::Host sending = net.add_host("10.91.1.2");
    std::optional<UdpSocket> receiver;
    {
        testing::InNamespace inside(receiving);
        auto bound = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 0});
        ASSERT_TRUE(bound);
        receiver.emplace(std::move(*bound));
    }
    ASSERT_TRUE(receiver->set_packet_info(true));
    ASSERT_TRUE(receiver->set_timeout(Millis(1000)));
    const std::uint16_t port = receiver->local_endpoint()->port;
    {
        testing::InNamespace inside(sending);
        auto sender = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 0});
        ASSERT_TRUE(sender);
        ASSERT_TRUE(sender->send_to(std::array<std::uint8_t, 3>{1, 2, 3}, {IpAddress::v4(10, 91, 1, 1), port}));
    }
    auto batch = std::make_unique<UdpSocket::Batch>();
    int err = 0;
    ASSERT_EQ(receiver->receive(*batch, err), UdpSocket::Outcome::datagram);
    int eth0 = 0;
    {
        testing::InNamespace inside(receiving);
        eth0 = static_cast<int>(::if_nametoindex("eth0"));
    }
    ASSERT_GT(eth0, 0);
    EXPECT_EQ(batch->received[0].interface, eth0);
}

}  // namespace
}  // namespace quillotone
