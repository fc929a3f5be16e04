#include "platform/pulse/pulse_backend.hpp"

#include "platform/backend.hpp"
#include "platform/pulse/common.hpp"

namespace quillotone::platform {

namespace {

class PulseBackend final : public Backend {
public:
    Result<std::vector<Output>> outputs() override { return pulse::outputs(); }
    Status play(const PlaybackLink& link, const std::string& selection) override { return pulse::play(link, selection); }
    Status pace(const std::string& name) override { return pulse::pace(name); }
    Status capture(const std::function<bool()>& running, CaptureTarget target) override {
        return pulse::capture(running, std::move(target));
    }
    std::string listed_id(const std::string& id) const override { return pulse::listed_id(id); }
};

}  // namespace

std::shared_ptr<Backend> pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace quillotone::platform
