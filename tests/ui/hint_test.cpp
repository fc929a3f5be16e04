// The hint line under a notice or status, from the snapshot alone.
#include <gtest/gtest.h>

#include "ui/panels.hpp"

namespace quillotone::ui {
namespace {

TEST(Hint, SaysWhatToDoAboutTheSoundServerTheNetworkAndThePort) {
    const std::string network = "Quillotone needs local network access to find and connect to your other computer: "
                                "allow UDP port 48100 in this computer’s firewall.";
    const std::string taken = "Another program uses UDP port 48100 (perhaps another Quillotone): close it, then try again.";
    const std::string offline = "This computer isn’t connected to a network: connect it by Wi-Fi or a cable.";
    const std::string none;
    const std::string server =
        "Start your desktop’s sound server (PipeWire with WirePlumber, or PulseAudio), then try again.";
    struct Case {
        const char* message;
        const char* status;
        const std::string& hint;
    } cases[] = {
        {"", "Cannot reach the local network · Retrying", network},  // no reason known: as before
        // Discovery sent no probe: a refusal is a firewall's, the other reasons are no network.
        {"", "Looking for computers · Cannot reach the local network: Operation not permitted", network},
        {"", "Looking for computers · Cannot reach the local network: Permission denied", network},
        {"", "Looking for computers · Cannot reach the local network: Network is unreachable", offline},
        {"", "Looking for computers · Cannot reach the local network: No such device", offline},
        {"", "Looking for computers · Cannot reach the local network: No route to host", offline},
        // A reason that says neither: shown as it is, no advice that may be wrong.
        {"", "Looking for computers · Cannot reach the local network: Message too long", none},
        // The reason is the network's, not an earlier part of the line's.
        {"", "Network is unreachable · Retrying", none},
        {"Permission denied", "", network},
        {"Address already in use", "", taken},
        {"", "Waiting for output · No sound server (Connection refused)", server},
        {"Cannot start recording: no sound server (Connection refused)", "", server},
        {"Recording stopped: No session manager (WirePlumber) is running", "", server},
    };
    for (const auto& c : cases) {
        app::Snapshot s;
        s.message = c.message;
        s.status = c.status;
        EXPECT_EQ(hint(s), c.hint) << c.message << c.status;
    }
    app::Snapshot quiet;
    quiet.status = "Playing from 192.168.1.21";
    EXPECT_EQ(hint(quiet), "");
}

}  // namespace
}  // namespace quillotone::ui
