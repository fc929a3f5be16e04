// A process to kill while it captures, for the tests of what a killed capture leaves behind.
// Usage: capture_helper LOG_PATH pulse|pipewire (the backend). Prints the error and exits 1 when
// capture fails.
#include <cstdio>
#include <cstring>

#include "platform/backend.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    using namespace quillotone;
    if (argc != 3) return 2;
    platform::use_backend(std::strcmp(argv[2], "pipewire") == 0 ? platform::pipewire_backend()
                                                                 : platform::pulse_backend());
    platform::CaptureTarget target{[](std::uint32_t) {}, [](const float*, std::size_t, unsigned, Instant) {}};
    auto result = platform::capture([] { return true; }, target);
    std::fprintf(stderr, "%s\n", result ? "ended" : result.error().report().c_str());
    return 1;
}
