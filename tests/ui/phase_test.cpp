// Every decision on what an activity does reads its phase, never its words: for each phase, what the
// window draws, what the headless application prints and what the control server says in a reply.
// The status texts here are worded unlike the real ones on purpose: nothing may depend on them.
#include <gtest/gtest.h>

#include "activity/control_server.hpp"
#include "app/headless.hpp"
#include "drawn.hpp"

namespace quillotone::ui {
namespace {

using app::Screen;

TEST(Phase, EachPhaseDecidesWhatIsDrawnPrintedAndAnswered) {
    struct Case {
        Phase phase;
        bool stream;
        bool sending_header;   // the window shows the computer sent to (and its speakers' chevron)
        bool link_line;        // the window shows the link's line under the status
        bool code_printed;     // the headless sender prints the check code with the line
        const char* answered;  // what a control reply says of it ("" for nothing)
    } cases[] = {
        {Phase::none, false, false, false, false, ""},
        {Phase::looking, true, false, false, false, ""},
        {Phase::connecting, true, false, false, false, ""},
        {Phase::sending, true, true, false, true, ""},
        {Phase::retrying, true, false, false, false, ""},
        {Phase::failed, true, false, false, false, ""},
        {Phase::waiting_for_audio, false, false, false, false, ""},
        {Phase::playing, false, false, true, false, ""},
        {Phase::waiting_for_output, false, false, false, false, "Waiting for the selected speaker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        app::Snapshot s;
        s.screen = Screen::active;
        s.stream = c.stream;
        s.phase = c.phase;
        s.status = "Situation, in other words";
        s.peer = c.phase == Phase::sending ? "studio" : "";
        s.code = c.stream ? "MZUH-VLPY-MK6X" : "";
        // The receiving activity publishes the link's figures while sound played last; only the
        // playing phase shows them.
        s.link = {.shown = c.phase == Phase::playing, .delay_ms = 19, .lost_percent = 0, .weak = false, .reports = 1, .sync = {}};

        const auto drawn = testing::draw_central(s);
        EXPECT_EQ(drawn.shows("Sending to"), c.sending_header) << drawn.text;
        EXPECT_EQ(drawn.shows("studio"), c.sending_header) << drawn.text;
        EXPECT_EQ(drawn.shows("19 ms"), c.link_line) << drawn.text;

        app::Snapshot before;
        before.status = "Something before";
        const std::string printed = app::status_lines(before, s);
        EXPECT_EQ(printed.find("Check code of studio: MZUH-VLPY-MK6X") != std::string::npos, c.code_printed) << printed;
        EXPECT_EQ(printed.substr(0, printed.find('\n')), "Situation, in other words");
        // Printed once: the same snapshot again prints nothing.
        EXPECT_EQ(app::status_lines(s, s), "");

        EXPECT_EQ(activity::phase_message(c.phase).value_or(""), c.answered);
    }
}

}  // namespace
}  // namespace quillotone::ui
