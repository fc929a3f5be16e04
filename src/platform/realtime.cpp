/*
 * Makes the direct request first and asks RealtimeKit only when that fails; if both fail, the
 * error carries both reasons.
 */
#include "base/realtime.hpp"

#include "platform/platform.hpp"
#include "platform/realtime_kit.hpp"

namespace quillotone::platform {

Status make_realtime(int priority) {
    Status direct = quillotone::make_realtime(priority);
    if (direct) return direct;
    if (auto kit = ask_realtime_kit(priority); !kit) return Error(direct.error().report(), kit.error());
    return {};
}

}  // namespace quillotone::platform
