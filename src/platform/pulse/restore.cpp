#include "platform/pulse/restore.hpp"

#include <unistd.h>

#include <algorithm>

#include "platform/alive.hpp"
#include "platform/pulse/server_objects.hpp"

namespace quillotone::platform::pulse {
namespace {

const SinkInfo* by_name(const std::vector<SinkInfo>& sinks, const std::string& name) {
    for (const auto& s : sinks)
        if (s.name == name) return &s;
    return nullptr;
}

// The streams, once the server has placed those of ours that are between sinks: a stream whose
// sink was just removed gets a new one a moment later, and a move asked before that is undone.
Result<std::vector<InputInfo>> placed_inputs(const Connection& c, const Placement& p) {
    const Instant deadline = now() + Millis(1000);
    while (true) {
        auto inputs = list_inputs(c);
        if (!inputs) return inputs;
        const bool between = std::any_of(inputs->begin(), inputs->end(), [&](const InputInfo& i) {
            return i.sink == PA_INVALID_INDEX && p.origins.contains(i.index);
        });
        if (!between || now() >= deadline) return inputs;
        pause(c, Millis(10));
    }
}

}  // namespace

void restore(const Connection& c, const Placement& p) {
    std::uint32_t module = p.module;
    auto listed = list_sinks(c);
    std::vector<SinkInfo> sinks = listed ? std::move(*listed) : std::vector<SinkInfo>{};
    const SinkInfo* ours = p.sink.empty() ? nullptr : by_name(sinks, p.sink);
    const SinkInfo* previous = p.previous.empty() ? nullptr : by_name(sinks, p.previous);
    if (ours && module == PA_INVALID_INDEX) module = ours->owner_module;

    // The volume keys acted on our sink meanwhile: the user's last setting goes back.
    if (ours && previous) {
        pa_cvolume volume = ours->volume;
        pa_cvolume_remap(&volume, &ours->map, &previous->map);
        (void)set_sink_volume(c, previous->index, volume);
        (void)set_sink_mute(c, previous->index, ours->mute);
    }
    if (previous) {
        auto current = default_sink(c);
        // Asking for the previous default when it seems to be the default already costs nothing
        // and mends a view of the server that missed our switch.
        if (!ours || (current && (*current == p.sink || current->empty() || *current == previous->name))) {
            // Moves to a sink that is not the default leave per-application rules behind, so the
            // default goes back first.
            (void)switch_default(c, previous->name, Millis(1000));
        }
    }
    if (auto inputs = placed_inputs(c, p)) {
        for (const auto& input : *inputs) {
            const SinkInfo* target = nullptr;
            if (auto o = p.origins.find(input.index); o != p.origins.end()) target = by_name(sinks, o->second);
            const bool on_ours = ours && input.sink == ours->index;
            if (!target && on_ours) target = previous;
            if (!target || (!on_ours && !p.origins.contains(input.index))) continue;
            if (input.sink != target->index) (void)move_input(c, input.index, target->index);
        }
    }
    if (module != PA_INVALID_INDEX) (void)unload_module(c, module);
}

Status remove_leftovers(const Connection& c) {
    auto sinks = list_sinks(c);
    if (!sinks) return sinks.error();
    for (const auto& s : *sinks) {
        if (!is_capture_sink(s.name)) continue;
        if (s.pid && *s.pid != ::getpid() && alive(*s.pid))
            return Error("another Quillotone (process " + std::to_string(*s.pid) + ") is recording this computer");
        restore(c, Placement{s.owner_module, s.name, s.restore, {}});
    }
    return {};
}

}  // namespace quillotone::platform::pulse
