/*
 * The capturing process reports each change as one text line, and a child running this same
 * executable collects the lines into a Placement. The hook in .init_array tells the child from a
 * normal start by argv[0], before main() is reached. If the socket ends without "done", the child
 * opens its own connection to the same server and restores from what it collected. start comes
 * before the notes, and finish comes last.
 */
#include "platform/pulse/watchdog.hpp"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "platform/pulse/restore.hpp"

namespace quillotone::platform::pulse {
namespace {

// argv[0] of the child; the hook below runs it before main(), whichever program this is.
constexpr const char* watchdog_name = "quillotone-capture-watchdog";

// The whole text must be a decimal number that fits 32 bits: "42" gives 42, while "42x", "-1" and
// "4294967296" give nothing.
std::optional<std::uint32_t> number(std::string_view text) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Applies one note.
void apply(Placement& p, std::string_view line) {
    // Only the first space splits, so a name keeps any later spaces; without a space the whole
    // line is the word.
    auto space = line.find(' ');
    std::string_view word = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (word == "module") {
        if (auto n = number(rest)) p.module = *n;
    } else if (word == "sink") {
        p.sink = rest;
    } else if (word == "previous") {
        p.previous = rest;
    } else if (word == "origin") {
        // "origin 42 speakers" sets origins[42] to "speakers"; a later note for the same index
        // replaces it.
        auto gap = rest.find(' ');
        if (gap == std::string_view::npos) return;
        if (auto n = number(rest.substr(0, gap))) p.origins[*n] = std::string(rest.substr(gap + 1));
    }
}

int watch(const char* server) {
    Placement placement;
    if (read_until_done([&](std::string_view line) { apply(placement, line); })) return 0;
    // The capturing process is gone without its teardown.
    auto c = Connection::open(server);
    if (!c) return 1;
    Lock lock((*c)->mainloop());
    restore(**c, placement);
    return 0;
}

// Runs from .init_array, before main(), with the program's arguments.
void watchdog_hook(int argc, char** argv, char**) {
    if (argc != 2 || std::strcmp(argv[0], watchdog_name) != 0) return;
    ::_exit(watch(argv[1]));
}

// glibc passes argc, argv and the environment to .init_array functions; gnu::used keeps this
// otherwise unreferenced pointer in the program.
[[gnu::used, gnu::section(".init_array")]] void (*watchdog_entry)(int, char**, char**) = watchdog_hook;

}  // namespace

Status Watchdog::start(const std::string& server) { return child_.start(watchdog_name, server); }

void Watchdog::send(std::string_view line) { child_.send(line); }

void Watchdog::note_module(std::uint32_t index) { send("module " + std::to_string(index)); }
void Watchdog::note_sink(const std::string& name) { send("sink " + name); }
void Watchdog::note_previous(const std::string& name) { send("previous " + name); }
void Watchdog::note_origin(std::uint32_t input, const std::string& sink) {
    send("origin " + std::to_string(input) + " " + sink);
}

void Watchdog::finish() { child_.finish(); }

}  // namespace quillotone::platform::pulse
