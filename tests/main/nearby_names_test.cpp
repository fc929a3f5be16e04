// `quillotone nearby` against a computer that announces names made to mislead: whatever would hide
// in a terminal is written as an escape, letters stay, and the output reads back as the names
// announced. Two hosts on a private bridge; needs network namespaces (root), skipped otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/ip.hpp"
#include "base/udp.hpp"
#include "netns.hpp"
#include "process.hpp"

namespace quillotone {
namespace {

using namespace std::chrono_literals;

TEST(NearbyNames, HiddenCharactersAreEscapedAndReadBackAsAnnounced) {
    if (!testing::Network::available()) GTEST_SKIP() << "needs network namespaces (root)";
    struct Case {
        std::string name, json;
    } cases[] = {
        {"studio\u200B", R"("studio\u200b")"},            // zero-width space
        {"\u202Eoiduts", R"("\u202eoiduts")"},            // right-to-left override
        {"Living\u00A0Room", R"("Living\u00a0Room")"},     // no-break space
        {"tag\U000E0041", R"("tag\udb40\udc41")"},        // beyond U+FFFF: a surrogate pair
        {"caf\u00E9 \u65E5\u672C", "\"caf\u00E9 \u65E5\u672C\""},  // letters stay
    };
    testing::Network net("qnames");
    const auto announcer = net.add_host("10.77.3.2");
    const auto asker = net.add_host("10.77.3.3");

    // A receiver in the announcer's namespace that answers each probe with one announcement per
    // name, each under a key of its own.
    auto bound = [&] {
        testing::InNamespace in(announcer);
        return UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 48100});
    }();
    ASSERT_TRUE(bound) << bound.error().message();
    ASSERT_TRUE(bound->set_timeout(50ms));
    std::atomic<bool> stop = false;
    std::thread answering([&, socket = std::move(*bound)]() mutable {
        std::array<std::uint8_t, 64> buffer;
        while (!stop) {
            auto r = socket.receive(buffer);
            if (r.outcome != UdpSocket::Outcome::datagram || r.size != 13) continue;
            std::uint8_t key = 1;
            for (const auto& c : cases) {
                std::string a = "Quillotone/2!" + std::string(32, static_cast<char>(key++)) + c.name;
                (void)socket.send_to({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}, r.from);
            }
        }
    });

    testing::TempDir home;
    testing::ProcessOptions o;
    o.env["HOME"] = home.path();
    auto listed = testing::run_process(asker.exec({QUILLOTONE_EXE, "nearby", announcer.ip}), o);
    stop = true;
    answering.join();

    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    std::set<std::string> announced, read_back;
    for (const auto& c : cases) {
        EXPECT_NE(listed.out.find("[" + c.json + ",\"10.77.3.2\"]"), std::string::npos) << c.json << "\n" << listed.out;
        announced.insert(c.name);
    }
    for (const auto& device : nlohmann::json::parse(listed.out)) read_back.insert(device.at(0).get<std::string>());
    EXPECT_EQ(read_back, announced);
}

}  // namespace
}  // namespace quillotone
