// What the headless application prints as a send goes on: the status line when it changes, the
// code of the computer reached once, and, sending to several, a line per receiver whose state
// changed and each one's code once it is among them.
#include <gtest/gtest.h>

#include "app/headless.hpp"

namespace quillotone::app {
namespace {

Snapshot sending(std::string status, std::vector<ReceiverView> receivers = {}) {
    Snapshot s;
    s.screen = Screen::active;
    s.stream = true;
    s.phase = Phase::sending;
    s.status = std::move(status);
    s.receivers = std::move(receivers);
    return s;
}

ReceiverView row(std::size_t slot, const char* name, const char* state, const char* code = "") {
    return {.slot = slot, .name = name, .state = state, .code = code, .remote = {}};
}

TEST(HeadlessLines, EachReceiversStateChangeIsALineAndItsCodeComesOnce) {
    Snapshot connecting = sending("Connecting");
    connecting.phase = Phase::connecting;
    const Snapshot joining = sending("Sending to Kitchen", {row(0, "Kitchen", "Joining…", "AAAA-BBBB-CCCC"),
                                                            row(1, "Hall", "Unavailable · retrying", "DDDD-EEEE-FFFF")});
    const Snapshot kitchen_in_sync = sending("Sending to Kitchen", {row(0, "Kitchen", "In sync", "AAAA-BBBB-CCCC"),
                                                                    row(1, "Hall", "Unavailable · retrying", "DDDD-EEEE-FFFF")});
    const Snapshot both = sending("Sending to 2 computers", {row(0, "Kitchen", "In sync", "AAAA-BBBB-CCCC"),
                                                             row(1, "Hall", "In sync", "DDDD-EEEE-FFFF")});
    const Snapshot study_joins = sending("Sending to 2 computers", {row(0, "Kitchen", "In sync", "AAAA-BBBB-CCCC"),
                                                                    row(1, "Hall", "In sync", "DDDD-EEEE-FFFF"),
                                                                    row(2, "Study", "Joining…", "GGGG-HHHH-IIII")});
    const Snapshot hall_left = sending("Sending to 2 computers", {row(0, "Kitchen", "In sync", "AAAA-BBBB-CCCC"),
                                                                  row(2, "Study", "Joining…", "GGGG-HHHH-IIII")});
    Snapshot lone = sending("Sending to Kitchen");
    lone.peer = "Kitchen";
    lone.code = "AAAA-BBBB-CCCC";
    struct Case {
        const char* why;
        Snapshot shown, now;
        const char* lines;
    } cases[] = {
        {"rows appear: the status, then each row's state and code", connecting, joining,
         "Sending to Kitchen\nKitchen: Joining…\nCheck code of Kitchen: AAAA-BBBB-CCCC\n"
         "Hall: Unavailable · retrying\nCheck code of Hall: DDDD-EEEE-FFFF"},
        {"one row's state changes: that row alone, the code not again", joining, kitchen_in_sync, "Kitchen: In sync"},
        {"the status and a row change together", kitchen_in_sync, both, "Sending to 2 computers\nHall: In sync"},
        {"a receiver joins: its state and its code", both, study_joins, "Study: Joining…\nCheck code of Study: GGGG-HHHH-IIII"},
        {"a receiver leaves: nothing to say of the others", study_joins, hall_left, ""},
        {"nothing changed", both, both, ""},
        {"a lone stream as before: its status and its code once", connecting, lone,
         "Sending to Kitchen\nCheck code of Kitchen: AAAA-BBBB-CCCC"},
        {"a row without a code (a pairing key) has no code line", connecting, sending("Sending to 10.0.0.2", {row(0, "10.0.0.2", "In sync")}),
         "Sending to 10.0.0.2\n10.0.0.2: In sync"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(status_lines(c.shown, c.now), c.lines);
    }
}

}  // namespace
}  // namespace quillotone::app
