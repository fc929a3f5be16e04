#include "platform/pipewire/pipewire_backend.hpp"

#include "platform/backend.hpp"
#include "platform/pipewire/common.hpp"
#include "platform/pipewire/graph.hpp"

namespace quillotone::platform {

namespace {

class PipeWireBackend final : public Backend {
public:
    Result<std::vector<Output>> outputs() override { return pipewire::outputs(); }
    Status play(const PlaybackLink& link, const std::string& selection) override {
        return pipewire::play(link, selection);
    }
    Status pace(const std::string& name) override { return pipewire::pace(name); }
    Status capture(const std::function<bool()>& running, CaptureTarget target) override {
        return pipewire::capture(running, std::move(target));
    }
    std::string listed_id(const std::string& id) const override { return pipewire::listed_id(id); }
};

}  // namespace

std::shared_ptr<Backend> pipewire_backend() { return std::make_shared<PipeWireBackend>(); }

Result<std::vector<Output>> pipewire::outputs() {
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

bool pipewire::answers() { return Core::open(Millis(1000)).ok(); }

}  // namespace quillotone::platform
