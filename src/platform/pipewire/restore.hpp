// What a capture changed on the daemon, and putting it back. A capture changes only metadata: the
// configured default sink and the targets of the streams it moved (its own sink is an object of
// its connection, which the daemon destroys with the connection, even after SIGKILL). Those
// changes are written down first in a note in the same metadata, so that whoever restores needs
// nothing but the daemon: the capture thread at teardown, the watchdog process after the capturing
// process died, the next capture when both died. Under the Core's lock; not real-time safe.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "platform/pipewire/graph.hpp"

namespace quillotone::platform::pipewire {

struct Note {
    pid_t pid = 0;                                 // the capturing process
    std::uint32_t serial = SPA_ID_INVALID;         // its capture sink's object.serial, once known
    std::optional<Property> configured;            // the configured default sink before the capture
    std::map<std::uint32_t, std::optional<Property>> targets;  // stream node → its target.object before
    bool operator==(const Note&) const = default;
};

// The note's metadata key, on the core's subject.
inline constexpr const char* note_key = "quillotone.capture";

std::string encode(const Note& note);
// None for text that is not a note of ours.
std::optional<Note> decode(const std::string& text);

// Writes the note (before the changes it describes).
void write_note(Graph& graph, const Note& note);
// The note left in the metadata, if any.
std::optional<Note> read_note(const Graph& graph);

// Makes the configured default what it was (unless the user chose another sink meanwhile), gives
// every stream still aimed at the capture sink its old target back, and removes the note.
void restore(Graph& graph, const Note& note);

// True when the process lives (a zombie does not).
bool alive(pid_t pid);

}  // namespace quillotone::platform::pipewire
