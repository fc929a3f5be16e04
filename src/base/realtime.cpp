#include "base/realtime.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace quillotone {

Status make_realtime(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    const int policy = SCHED_FIFO | SCHED_RESET_ON_FORK;
    // The system call rather than pthread_setschedparam, whose copy of the setting a forked child
    // would inherit along with the flag that resets the real one. Thread 0 is the calling thread.
    int rc = ::sched_setscheduler(0, policy, &param) == 0 ? 0 : errno;
    if (rc == EPERM) {
        // Without the right to choose, the resource limit says how high a thread may go.
        rlimit limit{};
        if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0) return Error::from_errno("Cannot read RLIMIT_RTPRIO", errno);
        if (limit.rlim_cur == 0)
            return Error("Real-time scheduling is not permitted (RLIMIT_RTPRIO is 0)");
        param.sched_priority = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(priority)));
        rc = ::sched_setscheduler(0, policy, &param) == 0 ? 0 : errno;
    }
    if (rc != 0) return Error::from_errno("Cannot schedule the thread in real time", rc);
    return {};
}

}  // namespace quillotone
