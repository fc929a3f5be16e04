// `receive` and `send` in a terminal: each new status line on standard error as it comes (through a
// pseudo-terminal, as `script` gives one), nothing of it when standard error is not a terminal, and a
// taken port named in the error. On a simulated computer of its own, which has port 48100 to itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/udp.hpp"
#include "netns.hpp"
#include "process.hpp"

namespace quillotone {
namespace {

class Terminal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (testing::Network::available()) lan = new testing::LoneHost("qtt", "10.92.0.1");
    }
    static void TearDownTestSuite() {
        delete lan;
        lan = nullptr;
    }
    void SetUp() override {
        if (!lan) GTEST_SKIP() << "needs a network namespace of its own (root)";
        ASSERT_EQ(run({QUILLOTONE_EXE, "keygen"}).exit_code, 0);
    }
    testing::ProcessResult run(std::vector<std::string> args) const {
        testing::ProcessOptions o;
        o.env["HOME"] = home.path();
        o.env["XDG_CONFIG_HOME"] = std::nullopt;
        return testing::run_process(lan->host.exec(args), o);
    }
    // The command in a pseudo-terminal for `seconds`, then Ctrl-C: what the terminal showed.
    testing::ProcessResult in_terminal(const std::string& command, const char* seconds) const {
        return run({"/usr/bin/script", "-qefc", std::string("timeout -s INT ") + seconds + " " + QUILLOTONE_EXE + " " + command,
                    "/dev/null"});
    }
    static testing::LoneHost* lan;
    testing::TempDir home;
};
testing::LoneHost* Terminal::lan = nullptr;

TEST_F(Terminal, StatusLinesShowAsTheyComeWhereAPersonWatches) {
    const auto receiving = in_terminal("receive", "1.5");
    EXPECT_NE(receiving.out.find("Waiting for audio\r\n"), std::string::npos) << receiving.out;
    // The first line of a sender that finds nobody, then its error.
    const auto sending = in_terminal("send 10.92.0.9", "5");
    EXPECT_NE(sending.out.find("Connecting\r\nComputer unavailable\r\n"), std::string::npos) << sending.out;
    // Standard error not a terminal: only the log has them.
    const auto piped = run({"/usr/bin/timeout", "--preserve-status", "-s", "INT", "1.5", QUILLOTONE_EXE, "receive"});
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_EQ(piped.err.find("Waiting for audio"), std::string::npos) << piped.err;
}

TEST_F(Terminal, ATakenPortIsNamed) {
    testing::InNamespace inside(lan->host);
    auto taken = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 48100});
    ASSERT_TRUE(taken);
    const auto r = run({QUILLOTONE_EXE, "receive"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Cannot listen on UDP port 48100: Address already in use\n");
}

}  // namespace
}  // namespace quillotone
