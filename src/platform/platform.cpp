#include "platform/platform.hpp"

#include <map>
#include <mutex>

#include "platform/backend.hpp"

namespace quillotone::platform {

namespace {

std::mutex backend_mutex;
std::shared_ptr<Backend> chosen;     // backend_mutex
std::shared_ptr<Backend> automatic;  // backend_mutex; decided on first use

}  // namespace

void use_backend(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(backend_mutex);
    chosen = std::move(backend);
}

std::shared_ptr<Backend> current_backend() {
    std::lock_guard lock(backend_mutex);
    if (chosen) return chosen;
    if (!automatic) automatic = automatic_backend();
    return automatic;
}

Result<std::vector<Output>> outputs() { return current_backend()->outputs(); }

Result<std::unique_ptr<OutputWatch>> watch_outputs() { return current_backend()->watch_outputs(); }

std::string listed_id(const std::string& id) { return id.empty() ? id : current_backend()->listed_id(id); }

std::vector<Output> name_outputs(std::vector<Output> list) {
    // Counted on the names as listed, never on names already extended.
    std::map<std::string, std::size_t> total;
    for (const auto& o : list) ++total[o.name];
    std::map<std::string, std::size_t> seen;
    for (auto& o : list) {
        if (total[o.name] < 2) continue;
        std::size_t n = ++seen[o.name];
        o.name += " (" + std::to_string(n) + ")";
    }
    return list;
}

Result<std::vector<Output>> named_outputs() {
    auto list = outputs();
    if (!list) return list.error();
    return name_outputs(std::move(*list));
}

Status play(const PlaybackLink& link, const std::string& selection) {
    return current_backend()->play(link, selection);
}

Status pace(const std::string& name) { return current_backend()->pace(name); }

Status capture(const std::function<bool()>& running, CaptureTarget target) {
    return current_backend()->capture(running, std::move(target));
}

}  // namespace quillotone::platform
