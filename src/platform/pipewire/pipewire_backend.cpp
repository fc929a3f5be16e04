/*
 * Lists the sinks a user can choose as outputs over a connection opened for that one call, holding
 * the loop's lock while the graph is read; capture sinks are left out.
 */
#include "platform/pipewire/pipewire_backend.hpp"

#include "platform/pipewire/graph.hpp"

namespace quillotone::platform {

std::shared_ptr<Backend> pipewire_backend() { return std::make_shared<pipewire::PipeWireBackend>(); }

Result<std::vector<Output>> pipewire::PipeWireBackend::outputs() {
    auto core = Core::open();
    if (!core) return no_server(core.error());
    Lock lock((*core)->loop());
    auto graph = Graph::open(**core, false);
    if (!graph) return graph.error();
    std::vector<Output> list;
    for (const Node* n : (*graph)->sinks())
        if (!is_capture_sink(n->name)) list.push_back({output_id(n->name), n->description});
    return list;
}

// The probe's connection is dropped at once; what counts is whether it opened with a limit of one
// second.
bool pipewire::answers() { return Core::open(Millis(1000)).ok(); }

}  // namespace quillotone::platform
