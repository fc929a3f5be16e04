// What a capture changed on the daemon, and putting it back. A capture changes only metadata: the
// configured default sink and the targets of the streams it moved (its own sink is an object of
// its connection, which the daemon destroys with the connection, even after SIGKILL). Those
// changes are written down first in a note in the same metadata, so that whoever restores needs
// nothing but the daemon: the capture thread at teardown, the watchdog process after the capturing
// process died, the next capture when both died. The note also follows the volume the volume keys
// set on our sink, which goes back to the user's sink with the rest, since the sink itself may be
// gone by then. Under the Core's lock; not real-time safe.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "platform/pipewire/graph.hpp"
#include "platform/pipewire/volume.hpp"

namespace quillotone::platform::pipewire {

// A stream the capture moved: its node's object.serial and its target.object before. The node id
// alone is not enough: the daemon gives a freed id to the next new object, so by the time a stale
// note is restored the id may name another program's stream. A note written before serials were
// kept has none (SPA_ID_INVALID) and is matched by id, as it was then.
struct Moved {
    std::uint32_t serial = SPA_ID_INVALID;
    std::optional<Property> before;
    bool operator==(const Moved&) const = default;
};

struct Note {
    pid_t pid = 0;                                 // the capturing process
    std::uint32_t serial = SPA_ID_INVALID;         // its capture sink's object.serial, once known
    std::optional<Property> configured;            // the configured default sink before the capture
    std::map<std::uint32_t, Moved> targets;        // stream node id → the stream
    std::string volume_sink;                       // the user's sink, which the volume keys acted on before
    std::optional<Volume> volume;                  // our sink's volume, for that sink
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
// every stream it moved that is still aimed at the capture sink its old target back, gives the user's sink our
// sink's volume, and removes the note.
void restore(Graph& graph, const Note& note);

}  // namespace quillotone::platform::pipewire
