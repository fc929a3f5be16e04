// The volume slider as drawn and as dragged, read from where its glyphs and shapes land: the figure
// beside the track where the knob never covers it, the mark at 100 %, and the hold at 100 % while
// the knob is dragged past it.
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

constexpr std::uint32_t accent = 0xFF9365;     // the knob
constexpr std::uint32_t secondary = 0xA1A1A8;  // the mark

// This computer's own slider (receiving), or the receiving computer's (sending, its settings open).
app::Snapshot with_volume(bool remote, std::uint16_t percent) {
    app::Snapshot s;
    s.screen = Screen::active;
    if (!remote) {
        s.status = "Waiting for audio";
        s.volume = percent;
        return s;
    }
    s.stream = true;
    s.phase = Phase::sending;
    s.status = "Sending to studio";
    s.peer = "studio";
    s.remote = {.open = true, .loaded = true, .output = "", .volume = percent, .outputs = {}, .message = ""};
    return s;
}

// The knob: the accent-coloured shape on the row of the "Volume" label.
std::optional<Box> knob(const Drawn& d) {
    const auto label = d.find("Volume");
    if (!label) return std::nullopt;
    for (const Box& b : d.filled(accent))
        if (b.beside(*label)) return b;
    return std::nullopt;
}

TEST(Volume, TheFigureStandsClearOfTheKnobAtEveryValue) {
    for (const bool remote : {false, true}) {
        float last_knob = -1;
        for (const std::uint16_t percent : {0, 1, 99, 100, 101, 150, 200}) {
            SCOPED_TRACE((remote ? "remote, " : "own, ") + std::to_string(percent) + " %");
            const Drawn d = draw_central(with_volume(remote, percent));
            const auto figure = d.find(std::to_string(percent) + "%");
            const auto k = knob(d);
            ASSERT_TRUE(figure) << d.text;
            ASSERT_TRUE(k);
            EXPECT_FALSE(figure->overlaps(*k));
            EXPECT_TRUE(figure->beside(*k));        // on the slider's row
            EXPECT_LE(figure->x1, 420 - 24 - 16);  // inside the card: nothing cut at the right
            EXPECT_GT(k->cx(), last_knob);           // the knob found is the one that moves
            last_knob = k->cx();
        }
    }
}

// Two ticks, above and below the track, stand where the knob's middle is at 100 %; the knob
// passes between them, covering neither.
TEST(Volume, AMarkStandsWhereTheKnobIsAtOneHundred) {
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "remote" : "own");
        const auto at_100 = knob(draw_central(with_volume(remote, 100)));
        ASSERT_TRUE(at_100);
        for (const std::uint16_t percent : {0, 40, 100, 170, 200}) {
            SCOPED_TRACE(percent);
            const Drawn d = draw_central(with_volume(remote, percent));
            const auto k = knob(d);
            ASSERT_TRUE(k);
            std::vector<Box> ticks;
            for (const Box& b : d.filled(secondary))
                if (b.x1 - b.x0 <= 3 && b.y1 - b.y0 >= 4 && std::abs(b.cy() - k->cy()) < 30) ticks.push_back(b);
            ASSERT_EQ(ticks.size(), 2u);
            for (const Box& t : ticks) {
                EXPECT_NEAR(t.cx(), at_100->cx(), 0.5);
                EXPECT_FALSE(t.overlaps(*k));
            }
            EXPECT_LT(ticks[0].y1, k->y0);  // above the knob's row
            EXPECT_GT(ticks[1].y0, k->y1);  // below it
        }
    }
}

// The volumes this frame's intents set, and whether each is saved.
std::vector<std::pair<int, bool>> volumes(const std::vector<app::Intent>& intents) {
    std::vector<std::pair<int, bool>> set;
    for (const app::Intent& i : intents)
        if (const auto* v = std::get_if<app::SetVolume>(&i)) set.emplace_back(v->percent, v->save);
    return set;
}

// Dragged from 100 %, the knob stays at 100 within 3 % of it on either side and moves on beyond;
// the drag's end saves the value.
TEST(Volume, DraggedTheKnobHoldsAtOneHundredNearIt) {
    const auto k0 = knob(draw_central(with_volume(false, 0)));
    const auto k200 = knob(draw_central(with_volume(false, 200)));
    ASSERT_TRUE(k0 && k200);
    const float y = k0->cy();
    const auto x = [&](int percent) { return k0->cx() + (k200->cx() - k0->cx()) * static_cast<float>(percent) / 200; };

    // The pointer lands within a step of where it is aimed: the expectations keep that step clear
    // of the hold's edges.
    const Drawn d = draw_central(with_volume(false, 100), {
                                                              {x(100), y, false},  // hover
                                                              {x(100), y, true},   // press on the knob
                                                              {x(102), y, true},
                                                              {x(98), y, true},
                                                              {x(106), y, true},
                                                              {x(150), y, true},
                                                              {x(94), y, true},
                                                              {x(94), y, false},  // release
                                                          });
    ASSERT_EQ(d.per_pointer.size(), 8u);
    struct Step {
        const char* rule;
        std::size_t frame;
        int percent;  // -1: no change
    };
    const Step steps[] = {
        {"pressed where it is: no change", 1, -1},
        {"102 %: held at 100", 2, -1},
        {"98 %: held at 100", 3, -1},
        {"106 %: past the hold, it plays", 4, 106},
        {"150 %", 5, 150},
        {"94 %: past the hold below", 6, 94},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.rule);
        const auto set = volumes(d.per_pointer[step.frame]);
        if (step.percent < 0) {
            EXPECT_TRUE(set.empty()) << set.front().first;
            continue;
        }
        ASSERT_EQ(set.size(), 1u);
        EXPECT_NEAR(set[0].first, step.percent, 1);
        EXPECT_FALSE(set[0].second) << "saved while dragged";
    }
    const auto released = volumes(d.per_pointer[7]);
    ASSERT_EQ(released.size(), 1u);  // the drag's end saves what the window shows
    EXPECT_TRUE(released[0].second);
}

}  // namespace
}  // namespace quillotone::ui
