// Nearby discovery: two passes of a broadcast probe (and a direct one to a hinted address), each
// collecting announcements for 400 ms. Blocking for about 0.8 s on the calling thread.
#pragma once

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "net/nearby/device.hpp"

namespace quillotone::net::nearby {

// The computers that answered, sorted by name then address. A hint is probed directly only when it
// is a local IPv4 address.
Result<std::vector<Device>> discover(const std::optional<IpAddress>& hint);

// The local test for an address of any family (IPv6 is never local).
bool local(const IpAddress& ip);

}  // namespace quillotone::net::nearby
