#include "platform/realtime_kit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <sdbus-c++/sdbus-c++.h>

namespace quillotone::platform {
namespace {

constexpr const char* kit_name = "org.freedesktop.RealtimeKit1";
constexpr const char* kit_path = "/org/freedesktop/RealtimeKit1";
constexpr auto kit_timeout = std::chrono::seconds(2);  // RealtimeKit may be started on demand

}  // namespace

Status ask_realtime_kit(int priority) {
    try {
        // A connection of its own, used once and closed: nothing of it stays with the thread.
        auto bus = sdbus::createSystemBusConnection();
        // Asked as a thread starts: a bus that does not answer must not hold it up for D-Bus's 25 s.
        bus->setMethodCallTimeout(std::chrono::microseconds(kit_timeout).count());
        auto kit = sdbus::createProxy(*bus, kit_name, kit_path);
        const auto ceiling = kit->getProperty("MaxRealtimePriority").onInterface(kit_name).get<std::int32_t>();
        const auto cpu_limit_us = kit->getProperty("RTTimeUSecMax").onInterface(kit_name).get<std::int64_t>();
        if (ceiling <= 0 || cpu_limit_us <= 0) return Error("RealtimeKit grants no real time");

        rlimit limit{};
        if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) return Error::from_errno("Cannot read RLIMIT_RTTIME", errno);
        const auto allowed = static_cast<rlim_t>(cpu_limit_us);
        if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > allowed) {
            limit.rlim_cur = limit.rlim_max = allowed;
            if (::setrlimit(RLIMIT_RTTIME, &limit) != 0) return Error::from_errno("Cannot set RLIMIT_RTTIME", errno);
        }
        kit->callMethod("MakeThreadRealtime")
            .onInterface(kit_name)
            .withArguments(static_cast<std::uint64_t>(::gettid()), static_cast<std::uint32_t>(std::min(priority, ceiling)));
    } catch (const sdbus::Error& e) {
        return Error("RealtimeKit did not grant it", Error(e.getMessage()));
    }
    return {};
}

}  // namespace quillotone::platform
