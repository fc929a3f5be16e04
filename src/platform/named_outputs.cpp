#include <map>

#include "platform/platform.hpp"

namespace quillotone::platform {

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

}  // namespace quillotone::platform
