// Real time for a user without real-time rights, as on a desktop: RealtimeKit grants it over a
// private system bus (rtkit-daemon and polkitd of the test's own), and without RealtimeKit the
// error says both what the system refused and that RealtimeKit did not help.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>

#include "base/realtime.hpp"
#include "platform/platform.hpp"
#include "realtime_kit.hpp"

namespace quillotone::platform {
namespace {

using testing::in_child;

// In a child that is user nobody with RLIMIT_RTPRIO 0: 0 when the thread ends up as `expected`
// (granted or not, the error beginning with `error`) with the CPU-time limit RealtimeKit wants, else
// a code that says what differed.
int unprivileged_asks(const std::string& bus, bool granted, const std::string& error) {
    return in_child([&] {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
        rlimit none{0, 0};
        if (::setrlimit(RLIMIT_RTPRIO, &none) != 0) return 2;
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
        Status s = make_realtime(network_priority);
        if (s.ok() != granted) return 4;
        if (!s.ok() && !s.error().report().starts_with(error)) return 5;
        sched_param p{};
        ::sched_getparam(0, &p);
        const int policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        const bool real_time = policy == SCHED_RR || policy == SCHED_FIFO;
        if (granted != (real_time && p.sched_priority == network_priority)) return 6;
        rlimit cpu{};
        ::getrlimit(RLIMIT_RTTIME, &cpu);
        if (granted && (cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max > 200'000)) return 7;
        return 0;
    });
}

TEST(RealtimeKit, GrantsRealTimeToAUserWithoutTheRight) {
    if (auto why = testing::RealtimeKit::unavailable()) GTEST_SKIP() << *why;
    std::optional<testing::RealtimeKit> kit;
    ASSERT_NO_THROW(kit.emplace());
    EXPECT_EQ(unprivileged_asks(kit->address(), true, ""), 0) << kit->logs();

    // Without RealtimeKit on the bus.
    const std::string address = kit->address();
    kit.reset();
    EXPECT_EQ(unprivileged_asks(address, false,
                                "Real-time scheduling is not permitted (RLIMIT_RTPRIO is 0): RealtimeKit did not grant it: "),
              0);
}

}  // namespace
}  // namespace quillotone::platform
