// The PipeWire backend's output watch: a registry of its own on a connection of its own; its loop
// thread counts every Audio/Sink node that the registry announces or removes.
#include <atomic>
#include <set>

#include "platform/pipewire/graph.hpp"
#include "platform/pipewire/pipewire_backend.hpp"

namespace quillotone::platform {

using namespace pipewire;

namespace {

class NodeWatch final : public OutputWatch {
public:
    explicit NodeWatch(std::unique_ptr<Core> core) : core_(std::move(core)) {}
    ~NodeWatch() override {
        Lock lock(core_->loop());
        graph_.reset();
    }
    NodeWatch(const NodeWatch&) = delete;
    NodeWatch& operator=(const NodeWatch&) = delete;

    // Under the lock: the sinks there are now, then every one that comes or goes.
    Status start() {
        auto graph = Graph::open(*core_, false);
        if (!graph) return graph.error();
        graph_ = std::move(*graph);
        for (const Node* n : graph_->sinks()) sinks_.insert(n->id);
        graph_->on_node_added = [this](const Node& n) {
            if (n.media_class == audio_sink_class && sinks_.insert(n.id).second) bump();
        };
        graph_->on_node_removed = [this](std::uint32_t id) {
            if (sinks_.erase(id)) bump();
        };
        return {};
    }

    std::uint64_t changes() const override { return changes_.load(std::memory_order_acquire); }
    bool live() const override { return core_->good(); }

private:
    void bump() { changes_.fetch_add(1, std::memory_order_acq_rel); }

    std::atomic<std::uint64_t> changes_{0};
    std::set<std::uint32_t> sinks_;  // loop thread (or under the lock)
    // After the count and the set: the registry and the connection go first, so that no event
    // arrives once those are gone.
    std::unique_ptr<Core> core_;
    std::unique_ptr<Graph> graph_;  // dropped under the lock
};

}  // namespace

Result<std::unique_ptr<OutputWatch>> pipewire::PipeWireBackend::watch_outputs() {
    auto core = Core::open();
    if (!core) return no_server(core.error());
    pw_thread_loop* loop = (*core)->loop();
    auto watch = std::make_unique<NodeWatch>(std::move(*core));
    {
        Lock lock(loop);
        if (auto s = watch->start(); !s) return s.error();
    }
    return std::unique_ptr<OutputWatch>(std::move(watch));
}

}  // namespace quillotone::platform
