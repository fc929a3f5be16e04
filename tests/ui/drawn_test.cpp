// What the panels draw for a snapshot, read from the toolkit's text log: names that come from other
// computers drawn whole as text, and the check codes where each side shows them.
#include <gtest/gtest.h>

#include <algorithm>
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

// Sending to several: a row per receiver under the status row, in the order chosen, each with its
// state; the common delay under them; a row's name opens that receiver's own speakers and volume.
TEST(Drawn, SendingToSeveralShowsARowPerReceiver) {
    const auto view = [](std::size_t slot, const char* name, const char* state, bool open = false) {
        app::ReceiverView r{.slot = slot, .name = name, .state = state, .code = "AAAA-BBBB-CCCC", .remote = {}};
        r.remote.open = open;
        if (open) r.remote = {.open = true, .loaded = true, .output = "t2", .volume = 70,
                              .outputs = {{"t1", "Desk"}, {"t2", "Hall speakers"}}, .message = ""};
        return r;
    };
    struct Case {
        const char* why;
        std::vector<app::ReceiverView> rows;
        std::string delay;
        std::vector<std::string> shown;      // in this order, top to bottom
        std::vector<std::string> not_shown;
    } cases[] = {
        {"two in sync, the delay under them",
         {view(0, "Kitchen", "In sync"), view(1, "Hall", "In sync")}, "Delay 24 ms, set by the slowest link",
         {"Sending to", "2 computers", "Kitchen", "In sync", "Hall", "In sync", "Delay 24 ms, set by the slowest link"},
         {"Check code", "Play through"}},
        {"each state in its row; no delay line before D is set",
         {view(0, "Kitchen", "Joining…"), view(2, "Attic", "Not in sync · update Quillotone on Attic"),
          view(5, "Hall", "Hall needs 55 ms · plays on its own"), view(6, "Den", "Unavailable · retrying")}, "",
         {"Kitchen", "Joining…", "Attic", "Not in sync · update Quillotone on Attic", "Hall",
          "Hall needs 55 ms · plays on its own", "Den", "Unavailable · retrying"},
         {"Delay"}},
        {"an open row shows its receiver's speakers and volume under it",
         {view(0, "Kitchen", "In sync"), view(1, "Hall", "In sync", true), view(2, "Den", "In sync")}, "",
         {"Kitchen", "Hall", "Play through", "Hall speakers", "70%", "Den"}, {"Loading speakers"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        app::Snapshot s = sending("Sending to " + std::to_string(c.rows.size() == 4 ? 4 : 2) + " computers", Phase::sending);
        if (c.rows.size() == 3) s.status = "Sending to 2 computers";
        s.receivers = c.rows;
        s.delay = c.delay;
        const auto drawn = draw_central(s);
        std::size_t at = 0;
        for (const std::string& text : c.shown) {
            const auto found = drawn.text.find(text, at);
            ASSERT_NE(found, std::string::npos) << "\"" << text << "\" after " << at << " in\n" << drawn.text;
            at = found + text.size();
        }
        for (const std::string& text : c.not_shown) EXPECT_FALSE(drawn.shows(text)) << text << "\n" << drawn.text;
    }
}

// A row's name is its own control, and so is its volume: the intents carry the row's slot.
TEST(Drawn, ARowsNameOpensThatReceiversSettings) {
    app::Snapshot s = sending("Sending to 2 computers", Phase::sending);
    s.receivers = {{.slot = 0, .name = "Kitchen", .state = "In sync", .code = "AAAA-BBBB-CCCC", .remote = {}},
                   {.slot = 3, .name = "Hall", .state = "In sync", .code = "DDDD-EEEE-FFFF",
                    .remote = {.open = true, .loaded = true, .output = "", .volume = 100, .outputs = {}, .message = ""}}};
    const auto drawn = draw_central(s);
    const auto hall = drawn.find("Hall");
    ASSERT_TRUE(hall) << drawn.text;
    const auto clicked = draw_central(s, {{hall->cx(), hall->cy(), false}, {hall->cx(), hall->cy(), true},
                                          {hall->cx(), hall->cy(), false}});
    const auto toggles = of<app::ToggleRemote>(clicked.per_pointer[2]);
    ASSERT_EQ(toggles.size(), 1u);
    EXPECT_EQ(toggles[0].slot, 3u);
    // The codes are for the tooltip alone: no line of the rows shows them.
    EXPECT_FALSE(clicked.shows("DDDD-EEEE-FFFF")) << clicked.text;

    // Its volume slider, clicked at the track's start, sets that receiver's volume.
    const auto figure = drawn.find("100%");
    ASSERT_TRUE(figure) << drawn.text;
    const float x = drawn.find("Volume")->x1 + 20;
    const auto slid = draw_central(s, {{x, figure->cy(), false}, {x, figure->cy(), true}, {x, figure->cy(), false}});
    bool hall_volume = false;
    for (const auto& frame : slid.per_pointer)
        for (const auto& v : of<app::SetRemoteVolume>(frame)) hall_volume = hall_volume || (v.slot == 3 && v.percent < 100);
    EXPECT_TRUE(hall_volume);
}

// The computers nearby are pills that mark them; "Play on …" starts for those marked. While a send
// runs, a pill changes what it plays to at once, and there is no start button.
TEST(Drawn, ComputersAreMarkedThenPlayedOn) {
    struct Case {
        const char* why;
        std::vector<bool> chosen;
        bool applies;
        const char* button;  // nullptr: none
    } cases[] = {
        {"none marked: nothing to start", {false, false, false}, false, nullptr},
        {"one marked: named", {false, true, false}, false, "Play on hall"},
        {"several marked: counted", {true, false, true}, false, "Play on 2 computers"},
        {"while sending: toggles apply at once", {true, true, false}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        app::Snapshot s = c.applies ? sending("Sending to 2 computers", Phase::sending) : sending("Where should sound play?");
        s.choice_applies = c.applies;
        const char* names[] = {"attic", "hall", "studio"};
        for (std::size_t i = 0; i < 3; ++i)
            s.nearby.push_back({names[i], names[i], "192.168.1." + std::to_string(20 + i), "", c.chosen[i]});
        const auto drawn = draw_central(s);
        EXPECT_EQ(drawn.shows("Play on"), c.button != nullptr) << drawn.text;
        if (c.button) {
            EXPECT_TRUE(drawn.shows(c.button)) << drawn.text;
        }
        EXPECT_EQ(drawn.shows("Computers nearby"), c.applies) << drawn.text;
        // A marked pill holds the accent-filled mark; an unmarked one none.
        const auto marks = drawn.filled(0xFF9365);
        for (std::size_t i = 0; i < 3; ++i) {
            const auto name = drawn.find(names[i]);
            ASSERT_TRUE(name) << drawn.text;
            const bool marked = std::any_of(marks.begin(), marks.end(), [&](const testing::Box& b) { return b.beside(*name) && b.x1 < name->x0; });
            EXPECT_EQ(marked, c.chosen[i]) << names[i];
        }

        // A click on a pill toggles its computer; one on the button plays on those marked.
        const auto hall = drawn.find("hall");
        const auto toggled = draw_central(s, {{hall->cx(), hall->cy(), false}, {hall->cx(), hall->cy(), true},
                                              {hall->cx(), hall->cy(), false}});
        const auto toggles = of<app::ToggleComputer>(toggled.per_pointer[2]);
        ASSERT_EQ(toggles.size(), 1u);
        EXPECT_EQ(toggles[0].index, 1u);
        if (c.button) {
            const auto button = drawn.find(c.button);
            ASSERT_TRUE(button);
            const auto played = draw_central(s, {{button->cx(), button->cy(), false}, {button->cx(), button->cy(), true},
                                                 {button->cx(), button->cy(), false}});
            EXPECT_EQ(of<app::PlayChosen>(played.per_pointer[2]).size(), 1u);
        }
    }
}

}  // namespace
}  // namespace quillotone::ui
