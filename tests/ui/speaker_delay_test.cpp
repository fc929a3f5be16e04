// The receiving panel's speaker delay, from snapshots: the figure it shows, and what a click or a
// held press on its buttons asks the controller for.
#include <gtest/gtest.h>

#include <variant>

#include "drawn.hpp"

namespace quillotone::ui {
namespace {

using app::Screen;
using testing::Box;
using testing::draw_central;
using testing::Drawn;
using testing::Pointer;

app::Snapshot receiving(int ms, Screen screen = Screen::active) {
    app::Snapshot s;
    s.screen = screen;
    s.status = "Waiting for audio";
    s.speaker_delay_ms = ms;
    return s;
}

std::vector<app::SetSpeakerDelay> delays(const std::vector<app::Intent>& intents) {
    std::vector<app::SetSpeakerDelay> set;
    for (const app::Intent& i : intents)
        if (const auto* d = std::get_if<app::SetSpeakerDelay>(&i)) set.push_back(*d);
    return set;
}

// A button of the stepper: the first minus sign on the label's row (drawn before the figure), or the
// last plus (drawn after it).
std::optional<Box> button(const Drawn& d, char32_t sign) {
    const auto label = d.find("Speaker delay");
    if (!label) return std::nullopt;
    std::optional<Box> found;
    for (const auto& g : d.glyphs) {
        if (g.c != sign || !g.box.beside(*label) || g.box.x0 <= label->x1) continue;
        found = g.box;
        if (sign == U'\u2212') break;
    }
    return found;
}

TEST(SpeakerDelay, TheFigureHasItsSignAndStandsOnTheLabelsRow) {
    struct Case {
        int ms;
        const char* shown;
    } cases[] = {
        {40, "+40 ms"},
        {0, "0 ms"},
        {-20, "\u221220 ms"},  // the typeset minus
        {200, "+200 ms"},
        {-50, "\u221250 ms"},
    };
    for (const Case& c : cases) {
        for (const Screen screen : {Screen::active, Screen::idle}) {
            SCOPED_TRACE(std::string(c.shown) + (screen == Screen::idle ? ", idle" : ", playing"));
            const Drawn d = draw_central(receiving(c.ms, screen));
            const auto label = d.find("Speaker delay");
            const auto figure = d.find(c.shown);
            ASSERT_TRUE(label && figure) << d.text;
            EXPECT_TRUE(figure->beside(*label));
            EXPECT_LE(figure->x1, 420 - 24 - 16);  // inside the card
            const auto volume = d.find("Volume");
            ASSERT_TRUE(volume);
            EXPECT_GT(label->y0, volume->y1);  // under the volume
        }
    }
    // Sending, this computer's speakers play nothing: no delay to set.
    app::Snapshot sending = receiving(40);
    sending.stream = true;
    EXPECT_FALSE(draw_central(sending).shows("Speaker delay"));
}

// A click steps 5 ms when it is let go, within -50 to +200 ms, and is saved at once; at an end it
// asks for nothing.
TEST(SpeakerDelay, AClickStepsAndSaves) {
    struct Case {
        const char* rule;
        int ms;
        char32_t sign;
        std::optional<int> asked;  // nullopt: nothing asked
    } cases[] = {
        {"up from 0", 0, U'+', 5},
        {"down from 0", 0, U'\u2212', -5},
        {"off the grid", 42, U'\u2212', 37},
        {"up to the end", 198, U'+', 200},
        {"down to the end", -48, U'\u2212', -50},
        {"past the top", 200, U'+', std::nullopt},
        {"past the bottom", -50, U'\u2212', std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const app::Snapshot s = receiving(c.ms);
        const auto b = button(draw_central(s), c.sign);
        ASSERT_TRUE(b);
        const Drawn d = draw_central(s, {{b->cx(), b->cy(), false}, {b->cx(), b->cy(), true}, {b->cx(), b->cy(), false}});
        ASSERT_EQ(d.per_pointer.size(), 3u);
        EXPECT_TRUE(delays(d.per_pointer[1]).empty()) << "stepped on the press";
        const auto released = delays(d.per_pointer[2]);
        if (!c.asked) {
            // The press ends: what is shown is saved again, unchanged.
            for (const auto& r : released) EXPECT_EQ(r.ms, c.ms);
            continue;
        }
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0].ms, *c.asked);
        EXPECT_TRUE(released[0].save);
    }
}

// Held, a button repeats: each step plays at once and is not saved; letting go saves the value shown.
TEST(SpeakerDelay, AHeldButtonRepeatsAndSavesWhereItIsLetGo) {
    const app::Snapshot s = receiving(100);
    const auto plus = button(draw_central(s), U'+');
    ASSERT_TRUE(plus);
    std::vector<Pointer> pointer{{plus->cx(), plus->cy(), false}};
    for (int frame = 0; frame < 40; ++frame) pointer.push_back({plus->cx(), plus->cy(), true});  // 2/3 s
    pointer.push_back({plus->cx(), plus->cy(), false});
    const Drawn d = draw_central(s, pointer);
    int steps = 0;
    for (std::size_t frame = 0; frame + 1 < d.per_pointer.size(); ++frame)
        for (const auto& set : delays(d.per_pointer[frame])) {
            EXPECT_EQ(set.ms, 105);
            EXPECT_FALSE(set.save) << "saved while held, frame " << frame;
            ++steps;
        }
    EXPECT_GE(steps, 3);  // it repeated
    const auto released = delays(d.per_pointer.back());
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].ms, 100);  // the snapshot's: the controller has taken each step into it
    EXPECT_TRUE(released[0].save);
}

}  // namespace
}  // namespace quillotone::ui
