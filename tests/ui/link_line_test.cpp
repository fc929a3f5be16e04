// The receiver's link line, from a table of what the snapshot says: delay, loss, sync, weakness.
#include <gtest/gtest.h>

#include "app/snapshot.hpp"

namespace quillotone::app {
namespace {

TEST(LinkLine, SaysDelayLossSyncAndWhatHelps) {
    constexpr const char* weak = " · Weak link: try a wired connection or 5 GHz Wi-Fi";
    struct Case {
        const char* rule;
        LinkView link;
        std::string line;
    } cases[] = {
        {"playing, not in sync", {.shown = true, .delay_ms = 19.4, .lost_percent = 0.43, .sync = {}}, "19 ms · 0.4 % lost"},
        {"in sync", {.shown = true, .delay_ms = 19.4, .lost_percent = 0.43, .sync = {.in_sync = true, .d_ms = 80}},
         "19 ms · 0.4 % lost · in sync"},
        {"offered, not played on yet", {.shown = true, .delay_ms = 19.4, .sync = {.joining = true}},
         "19 ms · 0.0 % lost · joining"},
        {"in sync says only that", {.shown = true, .delay_ms = 19.4, .sync = {.in_sync = true, .d_ms = 80, .joining = true}},
         "19 ms · 0.0 % lost · in sync"},
        {"joining and weak: the advice last", {.shown = true, .delay_ms = 31, .lost_percent = 6.04, .weak = true, .sync = {.joining = true}},
         std::string("31 ms · 6.0 % lost · joining") + weak},
        {"a D without sync says nothing", {.shown = true, .delay_ms = 19, .sync = {.in_sync = false, .d_ms = 80}},
         "19 ms · 0.0 % lost"},
        {"in sync and weak: the advice last",
         {.shown = true, .delay_ms = 31, .lost_percent = 6.04, .weak = true, .sync = {.in_sync = true, .d_ms = 120}},
         std::string("31 ms · 6.0 % lost · in sync") + weak},
        {"weak, not in sync", {.shown = true, .delay_ms = 31, .lost_percent = 6.04, .weak = true, .sync = {}},
         std::string("31 ms · 6.0 % lost") + weak},
        {"negative readings show as none", {.shown = true, .delay_ms = -3, .lost_percent = -1, .sync = {}}, "0 ms · 0.0 % lost"},
    };
    for (const Case& c : cases) EXPECT_EQ(link_line(c.link), c.line) << c.rule;
}

}  // namespace
}  // namespace quillotone::app
