// Pacing against real servers: a named sink is kept running with silence until it goes away.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "process.hpp"
#include "server_test.hpp"

namespace quillotone::platform {
namespace {

using namespace std::chrono_literals;

// Checks that pace() blocks while the sink it was given by name exists, and returns an error once
// that sink is gone. The blocking call runs on a second thread, while the test watches the server
// and then removes the sink.
class Pacing : public testing::ServerTest {};

TEST_P(Pacing, KeepsANamedSinkRunningUntilItGoesAway) {
    auto& s = start({{"speakers", "Speakers"}, {"virtual", "Virtual cable"}});
    // A single "Speakers" carries no number, so this name matches nothing.
    auto missing = pace("Speakers (1)");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().report(), "Virtual output missing");

    auto paced = std::async(std::launch::async, [] { return pace("Virtual cable"); });
    EXPECT_TRUE(testing::eventually([&] { return s.sinks_playing("Quillotone") == std::vector<std::string>{"virtual"}; },
                                    5s));
    EXPECT_EQ(paced.wait_for(200ms), std::future_status::timeout);
    // Unloaded only after playback was seen; earlier, pace() might not have found the name yet and
    // would report a different error.
    s.unload_module(s.module_of("virtual"));
    ASSERT_EQ(paced.wait_for(3s), std::future_status::ready);
    auto result = paced.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(),
              "The requested device is no longer available. For example, it has been unplugged.");
}

QUILLOTONE_ON_EVERY_SERVER(Pacing);

}  // namespace
}  // namespace quillotone::platform
