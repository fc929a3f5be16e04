// Where discovery probes go, on a simulated host: each interface's broadcast address, then
// 255.255.255.255; an address given without a broadcast address adds none.
#include "base/broadcast.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "netns.hpp"
#include "process.hpp"

namespace quillotone {
namespace {

TEST(Broadcast, EachInterfacesOwnAddressAndThenEveryone) {
    if (!testing::Network::available()) GTEST_SKIP() << "network namespaces unavailable (not root)";
    testing::LoneHost lan("qbc", "10.93.4.1");  // given with its broadcast address
    // A second address given without one, as a hand-made configuration may be.
    ASSERT_EQ(testing::run_process({"/usr/sbin/ip", "-n", lan.host.netns, "addr", "add", "10.93.5.1/24", "dev", "eth0"})
                  .exit_code,
              0);
    testing::InNamespace inside(lan.host);
    const auto targets = broadcast_targets(48100);
    const auto has = [&](const IpAddress& ip) {
        return std::find(targets.begin(), targets.end(), Endpoint{ip, 48100}) != targets.end();
    };
    EXPECT_TRUE(has(IpAddress::v4(10, 93, 4, 255)));
    EXPECT_FALSE(has(IpAddress::v4(10, 93, 5, 255)));  // sent there, it would go as to one host
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), (Endpoint{IpAddress::v4(255, 255, 255, 255), 48100}));
    EXPECT_FALSE(has(IpAddress::v4(127, 255, 255, 255)));  // not the loopback
}

}  // namespace
}  // namespace quillotone
