// Starting the threads of an activity. A thread that cannot be started stops the program: every
// activity needs all of its threads, and there is no sensible way to go on without one.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace quillotone {

template <class F>
std::thread spawn(F&& body) {
    try {
        return std::thread(std::forward<F>(body));
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::_Exit(1);
    }
}

}  // namespace quillotone
