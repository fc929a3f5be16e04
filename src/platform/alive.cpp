/*
 * Signal 0 tests whether the pid exists, then /proc tells a zombie from a running process.
 */
#include "platform/alive.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace quillotone::platform {

bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name may itself contain ')', so only the last one ends it.
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace quillotone::platform
