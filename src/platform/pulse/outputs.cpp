/*
 * Lists the sinks that can be chosen for playback as id and description pairs, over a connection
 * opened for this one call.
 */
#include "platform/pulse/pulse_backend.hpp"
#include "platform/pulse/common.hpp"
#include "platform/pulse/server_objects.hpp"

namespace quillotone::platform {

using namespace pulse;

Result<std::vector<Output>> pulse::PulseBackend::outputs() {
    auto c = Connection::open();
    if (!c) return no_server(c.error());
    Lock lock((*c)->mainloop());
    auto sinks = list_sinks(**c);
    if (!sinks) return sinks.error();
    std::vector<Output> list;
    for (const auto& s : *sinks) {
        // play() skips capture sinks too when it looks up a selection.
        if (is_capture_sink(s.name)) continue;
        list.push_back({output_id(s.name), s.description});
    }
    return list;
}

}  // namespace quillotone::platform
