#include "platform/pipewire/watchdog.hpp"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>

#include "platform/pipewire/restore.hpp"

namespace quillotone::platform::pipewire {
namespace {

// argv[0] of the child; the hook below runs it before main(), whichever program this is.
constexpr const char* watchdog_name = "quillotone-pipewire-watchdog";

// Waits until the parent says "done" or dies; restores in the second case.
int watch(pid_t parent) {
    if (read_until_done([](std::string_view) {})) return 0;
    // The capturing process is gone without its teardown; its capture sink went with its
    // connection, the metadata stayed.
    auto core = Core::open();
    if (!core) return 1;
    Lock lock((*core)->loop());
    auto graph = Graph::open(**core, true);
    if (!graph) return 1;
    auto note = read_note(**graph);
    if (!note || note->pid != parent) return 0;
    restore(**graph, *note);
    return (*core)->sync() ? 0 : 1;
}

// Runs from .init_array, before main(), with the program's arguments.
void watchdog_hook(int argc, char** argv, char**) {
    if (argc != 2 || std::strcmp(argv[0], watchdog_name) != 0) return;
    int parent = 0;
    const char* end = argv[1] + std::strlen(argv[1]);
    if (std::from_chars(argv[1], end, parent).ptr != end || parent <= 0) ::_exit(2);
    ::_exit(watch(static_cast<pid_t>(parent)));
}

[[gnu::used, gnu::section(".init_array")]] void (*watchdog_entry)(int, char**, char**) = watchdog_hook;

}  // namespace

Status Watchdog::start() { return child_.start(watchdog_name, std::to_string(::getpid())); }

}  // namespace quillotone::platform::pipewire
