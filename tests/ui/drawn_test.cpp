// What the panels draw for a snapshot, read from the toolkit's text log: names that come from other
// computers drawn whole as text, and the check codes where each side shows them.
#include <gtest/gtest.h>

#include <variant>

#include "drawn.hpp"

namespace quillotone::ui {
namespace {

using app::Screen;
using testing::draw_central;
using testing::Keys;
using testing::Pointer;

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
    playing.link = {.shown = true, .delay_ms = 19.4, .lost_percent = 0.43, .weak = false, .reports = 0, .sync = {}};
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

// The intents of one kind among a frame's.
template <typename T>
std::vector<T> of(const std::vector<app::Intent>& intents) {
    std::vector<T> found;
    for (const app::Intent& i : intents)
        if (const T* t = std::get_if<T>(&i)) found.push_back(*t);
    return found;
}

// "Add by address…" stands where there is nothing to pick and the loop is looking: never beside
// a list, never while connecting or sending.
TEST(Drawn, AddByAddressStandsWhereTheListIsEmpty) {
    struct Case {
        const char* status;
        bool offered;    // as the controller has it from the loop
        bool computers;  // two to pick from
        bool shown;
    } cases[] = {
        {"Looking for nearby computers…", true, false, true},
        {"Choose “Play sound here” on the other computer.", true, false, true},
        {"Waiting for your computer to come online", true, false, true},
        {"Looking for computers · Cannot reach the local network: Network is unreachable", true, false, true},
        {"Where should sound play?", false, true, false},
        {"Connecting", false, false, false},
        {"Sending to studio", false, false, false},
    };
    for (const Case& c : cases) {
        app::Snapshot s = sending(c.status);
        s.address.offered = c.offered;
        if (c.computers)
            s.nearby = {{"studio", "studio", "192.168.1.20", ""}, {"hall", "hall", "192.168.1.21", ""}};
        const auto drawn = draw_central(s);
        EXPECT_EQ(drawn.shows("Add by address…"), c.shown) << c.status << "\n" << drawn.text;
        EXPECT_FALSE(drawn.find("192.168.1.20") && !c.computers) << "an input nobody opened";
    }
}

TEST(Drawn, AddByAddressOpensAnInputThatAddsOnEnterAndClosesOnEscape) {
    app::Snapshot s = sending("Choose “Play sound here” on the other computer.");
    s.address.offered = true;
    const auto closed = draw_central(s);
    const auto button = closed.find("Add by address…");
    ASSERT_TRUE(button) << closed.text;
    const auto clicked = draw_central(s, {{button->cx(), button->cy(), false},
                                          {button->cx(), button->cy(), true},
                                          {button->cx(), button->cy(), false}});
    EXPECT_EQ(of<app::OpenAddress>(clicked.per_pointer[2]).size(), 1u);

    // Open: the input (its placeholder shows the form) and "Add"; typing goes into it at once.
    s.address.open = true;
    const auto open = draw_central(s);
    EXPECT_FALSE(open.shows("Add by address…")) << open.text;
    EXPECT_TRUE(open.find("192.168.1.20")) << open.text;
    const auto add = open.find("Add");
    ASSERT_TRUE(add);
    const auto typed = draw_central(s, {}, {{"10.0.0.5", false, false}});
    const auto edits = of<app::EditAddress>(typed.per_pointer[0]);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].text, "10.0.0.5");

    // The draft comes back in the snapshot; Enter or "Add" adds it, Escape closes.
    s.address.text = "10.0.0.5";
    const auto entered = draw_central(s, {}, {{"", true, false}});
    EXPECT_EQ(of<app::AddAddress>(entered.per_pointer[0]).size(), 1u);
    EXPECT_TRUE(of<app::EditAddress>(entered.per_pointer[0]).empty());
    const auto pressed = draw_central(s, {{add->cx(), add->cy(), false}, {add->cx(), add->cy(), true},
                                          {add->cx(), add->cy(), false}});
    EXPECT_EQ(of<app::AddAddress>(pressed.per_pointer[2]).size(), 1u);
    const auto escaped = draw_central(s, {}, {{"", false, true}});
    EXPECT_EQ(of<app::CloseAddress>(escaped.per_pointer[0]).size(), 1u);
    EXPECT_TRUE(of<app::EditAddress>(escaped.per_pointer[0]).empty()) << "the text put back after closing";

    // What was wrong with the last address stands under the input.
    s.address.message = "Enter an address on this network, like 192.168.1.20";
    const auto refused = draw_central(s);
    const auto message = refused.find("Enter an address on this network");
    ASSERT_TRUE(message) << refused.text;
    EXPECT_GT(message->y0, add->y1);
}

}  // namespace
}  // namespace quillotone::ui
