// What the panels draw for a snapshot, read from the toolkit's text log: names that come from other
// computers drawn whole as text, and the check codes where each side shows them.
#include <gtest/gtest.h>

#include "drawn.hpp"

namespace quillotone::ui {
namespace {

using app::Screen;
using testing::draw_central;

app::Snapshot sending(std::string status, Phase phase = Phase::looking) {
    app::Snapshot s;
    s.screen = Screen::active;
    s.stream = true;
    s.phase = phase;
    s.status = std::move(status);
    return s;
}

app::Snapshot sending_to(const std::string& name) {
    app::Snapshot s = sending("Sending to " + name, Phase::sending);
    s.peer = name;
    return s;
}

// "##" and "###" mean something to the toolkit in a label (the rest is an id); in a name from
// another computer they are text like any other.
TEST(Drawn, NamesFromOtherComputersAreDrawnWhole) {
    app::Snapshot list = sending("Where should sound play?");
    list.nearby = {{"studio##x", "studio##x", "192.168.1.20", "AAAA-AAAA"},
                   {"studio###y (192.168.1.30)", "studio###y", "192.168.1.30", "BBBB-BBBB"}};
    const auto pills = draw_central(list);
    EXPECT_TRUE(pills.shows("studio##x")) << pills.text;
    EXPECT_TRUE(pills.shows("studio###y (192.168.1.30)")) << pills.text;

    app::Snapshot target = sending_to("studio##x");
    target.remote = {.open = true, .loaded = true, .output = "t1", .volume = 80,
                     .outputs = {{"t1", "Desk ##2"}, {"t2", "Hall###3"}}, .message = ""};
    const auto remote = draw_central(target);
    EXPECT_TRUE(remote.shows("studio##x")) << remote.text;
    EXPECT_TRUE(remote.shows("Desk ##2")) << remote.text;  // the closed picker shows the selected one

    app::Snapshot receiving;
    receiving.screen = Screen::idle;
    receiving.outputs = {{"pulse:a", "Speakers##hidden"}};
    receiving.output = "pulse:a";
    const auto own = draw_central(receiving);
    EXPECT_TRUE(own.shows("Speakers##hidden")) << own.text;
}

TEST(Drawn, EachSideShowsTheCheckCodeToCompare) {
    app::Snapshot receiving;
    receiving.screen = Screen::active;
    receiving.phase = Phase::waiting_for_audio;
    receiving.status = "Waiting for audio";
    receiving.code = "MZUH-VLPY-MK6X";
    const auto here = draw_central(receiving);
    EXPECT_TRUE(here.shows("Check code of this computer: MZUH-VLPY-MK6X")) << here.text;

    app::Snapshot to = sending_to("studio");
    to.code = "MZUH-VLPY-MK6X";
    const auto there = draw_central(to);
    EXPECT_TRUE(there.shows("studio")) << there.text;
    EXPECT_TRUE(there.shows("Check code: MZUH-VLPY-MK6X")) << there.text;

    // Without a code (a pairing-key stream, or not yet connected) no line for it.
    for (app::Snapshot s : {sending("Connecting", Phase::connecting), sending_to("studio")})
        EXPECT_FALSE(draw_central(s).shows("Check code")) << s.status;
}

// While sound plays, one quiet line under the status tells how the link does, and what helps
// when it is weak; without sound, or while sending, there is none.
TEST(Drawn, TheLinksLineStandsUnderThePlayingStatus) {
    app::Snapshot playing;
    playing.screen = Screen::active;
    playing.status = "Playing from 192.168.1.20";
    playing.link = {.shown = true, .delay_ms = 19.4, .lost_percent = 0.43, .weak = false, .reports = 0};
    const auto fine = draw_central(playing);
    EXPECT_TRUE(fine.shows("19 ms · 0.4 % lost")) << fine.text;
    EXPECT_FALSE(fine.shows("Weak link")) << fine.text;
    EXPECT_LT(fine.text.find("Playing from 192.168.1.20"), fine.text.find("19 ms")) << fine.text;

    playing.link.lost_percent = 6.04;
    playing.link.weak = true;
    const auto weak = draw_central(playing);
    EXPECT_TRUE(weak.shows("19 ms · 6.0 % lost · Weak link: try a wired connection or 5 GHz Wi-Fi")) << weak.text;

    app::Snapshot waiting = playing;
    waiting.status = "Waiting for audio";
    waiting.link.shown = false;
    EXPECT_FALSE(draw_central(waiting).shows("lost")) << draw_central(waiting).text;
}

}  // namespace
}  // namespace quillotone::ui
