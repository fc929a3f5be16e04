// RealtimeKit for tests, as a desktop runs it: rtkit-daemon on a private system bus, and polkitd
// granting real time to every user (a desktop grants it to those in an active session; a test's
// processes have none). Needs root and Debian's rtkit and polkitd. Test thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "process.hpp"

namespace quillotone::testing {

class RealtimeKit {
public:
    // Why it cannot run here, or nullopt.
    static std::optional<std::string> unavailable();

    // Starts the bus, polkitd and rtkit-daemon; throws when one does not come up.
    RealtimeKit();

    // The value of DBUS_SYSTEM_BUS_ADDRESS for its clients.
    const std::string& address() const { return address_; }
    // What the daemons said.
    std::string logs() const;

private:
    TempDir dir_;
    std::string address_;
    std::vector<Child> daemons_;
};

}  // namespace quillotone::testing
