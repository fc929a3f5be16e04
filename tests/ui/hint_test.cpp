// The hint line under a notice or status, from the snapshot alone.
#include <gtest/gtest.h>

#include "ui/panels.hpp"

namespace quillotone::ui {
namespace {

// The expected texts are compared whole, so a change of wording in the panel must be made here
// too.
TEST(Hint, SaysWhatToDoAboutTheSoundServerAndThePort) {
    const std::string network = "Quillotone needs local network access to find and connect to your other computer: "
                                "allow UDP port 48100 in this computer’s firewall.";
    const std::string taken = "Another program uses UDP port 48100 (perhaps another Quillotone): close it, then try again.";
    const std::string server =
        "Start your desktop’s sound server (PipeWire with WirePlumber, or PulseAudio), then try again.";
    // Each case fills either the message or the status and leaves the other empty, which shows
    // that the hint is found from both. The hint is a reference to one of the strings above, which
    // outlive the table.
    struct Case {
        const char* message;
        const char* status;
        const std::string& hint;
    } cases[] = {
        {"", "Cannot reach the local network · Retrying", network},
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
        // The streamed message and status tell which case failed.
        EXPECT_EQ(hint(s), c.hint) << c.message << c.status;
    }
    // An ordinary status gives an empty hint, so the line appears only when there is something to
    // do.
    app::Snapshot quiet;
    quiet.status = "Playing from 192.168.1.21";
    EXPECT_EQ(hint(quiet), "");
}

}  // namespace
}  // namespace quillotone::ui
