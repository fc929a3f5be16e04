// The PulseAudio backend's output watch: a connection of its own, subscribed to the server's sink
// events; its mainloop thread counts every sink that appears or leaves.
#include <atomic>

#include "platform/pulse/pulse_backend.hpp"
#include "platform/pulse/server_objects.hpp"

namespace quillotone::platform {

using namespace pulse;

namespace {

class SinkWatch final : public OutputWatch {
public:
    explicit SinkWatch(std::unique_ptr<Connection> c) : c_(std::move(c)) {}

    // Under the lock.
    Status start() {
        pa_context_set_subscribe_callback(c_->context(), on_event, this);
        return subscribe(*c_, PA_SUBSCRIPTION_MASK_SINK);
    }

    std::uint64_t changes() const override { return changes_.load(std::memory_order_acquire); }
    bool live() const override {
        Lock lock(c_->mainloop());
        return c_->good();
    }

private:
    static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* data) {
        if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK) return;
        // A sink's volume or state changes far more often than the list does; only new and gone
        // sinks change it.
        const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind != PA_SUBSCRIPTION_EVENT_NEW && kind != PA_SUBSCRIPTION_EVENT_REMOVE) return;
        static_cast<SinkWatch*>(data)->changes_.fetch_add(1, std::memory_order_acq_rel);
    }

    std::atomic<std::uint64_t> changes_{0};
    // Last: dropped first, so no event arrives once the count is gone.
    std::unique_ptr<Connection> c_;
};

}  // namespace

Result<std::unique_ptr<OutputWatch>> pulse::PulseBackend::watch_outputs() {
    auto c = Connection::open();
    if (!c) return no_server(c.error());
    pa_threaded_mainloop* mainloop = (*c)->mainloop();
    auto watch = std::make_unique<SinkWatch>(std::move(*c));
    {
        Lock lock(mainloop);
        if (auto s = watch->start(); !s) return s.error();
    }
    return std::unique_ptr<OutputWatch>(std::move(watch));
}

}  // namespace quillotone::platform
