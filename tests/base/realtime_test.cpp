/*
 * Checks which scheduling policy and priority a thread ends up with after asking for real time.
 * The work runs in child processes, so lowered limits, a changed user and real-time policies stay
 * out of the test program. Each child answers with a code: 0 for success, a small number for the
 * check that failed.
 */
#include "base/realtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "process.hpp"

namespace quillotone {
namespace {

// Kept apart from the codes of failed checks, so that missing rights skip a case instead of
// failing it.
constexpr int cannot_arrange = 77;

using testing::in_child;

int policy_and_priority(int& priority) {
    sched_param p{};
    ::sched_getparam(0, &p);
    priority = p.sched_priority;
    // The kernel reports this flag mixed into the policy, so it is masked off before the
    // comparison with SCHED_FIFO.
    return ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
}

TEST(Realtime, AnUnprivilegedThreadGetsWhatItsLimitAllows) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
    struct Case {
        rlim_t limit;
        bool granted;
        int priority;
    };
    // A limit of 5 lowers the priority to 5 rather than refusing; 99 leaves room for
    // network_priority.
    for (const Case& c : {Case{0, false, 0}, Case{5, true, 5}, Case{99, true, network_priority}}) {
        SCOPED_TRACE(c.limit);
        int code = in_child([&] {
            rlimit limit{c.limit, c.limit};
            // Raising the hard limit takes CAP_SYS_RESOURCE, which containers often withhold.
            if (::setrlimit(RLIMIT_RTPRIO, &limit) != 0) return cannot_arrange;
            // The group changes first, because after setuid the process has no right to change it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
            auto s = make_realtime(network_priority);
            if (s.ok() != c.granted) return 3;
            if (!s.ok() && s.error().report() != "Real-time scheduling is not permitted (RLIMIT_RTPRIO is 0)") return 4;
            int priority = 0;
            const int policy = policy_and_priority(priority);
            if (c.granted && (policy != SCHED_FIFO || priority != c.priority)) return 5;
            if (!c.granted && policy != SCHED_OTHER) return 6;
            return 0;
        });
        if (code == cannot_arrange) continue;
        EXPECT_EQ(code, 0);
    }
}

TEST(Realtime, AThreadRunsInRealTimeAndItsChildrenDoNot) {
    int code = in_child([] {
        if (!make_realtime(audio_priority).ok()) return cannot_arrange;
        int priority = 0;
        if (policy_and_priority(priority) != SCHED_FIFO || priority != audio_priority) return 3;
        // A process it starts is a normal one.
        return in_child([] {
            int p = 0;
            return policy_and_priority(p) == SCHED_OTHER ? 0 : 5;
        });
    });
    if (code == cannot_arrange) GTEST_SKIP() << "needs the right to schedule in real time";
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace quillotone
