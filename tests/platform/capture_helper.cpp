// A process that captures until it is killed, for the tests of what a killed capture leaves behind.
// Usage: capture_helper LOG_PATH. Prints the error and exits 1 when capture fails.
#include <cstdio>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
    using namespace quillotone;
    if (argc != 2) return 2;
    (void)argv;
    platform::CaptureTarget target{[](std::uint32_t) {}, [](const float*, std::size_t, unsigned) {}};
    auto result = platform::capture([] { return true; }, target);
    std::fprintf(stderr, "%s\n", result ? "ended" : result.error().report().c_str());
    return 1;
}
