// What a panel draws for a snapshot, read without a window or a GPU: frames of the toolkit with the
// real theme's fonts, its text log turned on (every label, every text and what the widgets draw by
// hand), where each glyph and each filled shape landed, and the intents each frame gave back.
// Optionally driven by a pointer, one state per frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/intent.hpp"
#include "app/snapshot.hpp"

namespace quillotone::testing {

// A rectangle on the screen, in pixels (here also points: the theme is drawn at scale 1).
struct Box {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float cx() const { return (x0 + x1) / 2; }
    float cy() const { return (y0 + y1) / 2; }
    bool overlaps(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
    // Some of the same rows.
    bool beside(const Box& o) const { return y0 < o.y1 && o.y0 < y1; }
};

// The pointer in one frame.
struct Pointer {
    float x = 0, y = 0;
    bool down = false;  // the primary button
};

// The keyboard in one frame: text typed, and keys pressed (each let go in a frame without them).
struct Keys {
    std::string typed;
    bool enter = false;
    bool escape = false;
};

struct Drawn {
    std::string text;  // the log: a line per row drawn, items on one row apart by spaces
    std::vector<app::Intent> intents;  // the last frame's
    std::vector<std::vector<app::Intent>> per_pointer;  // each pointer (or keys) frame's, in order

    // A glyph as drawn (within its clip rectangle; a glyph cut by it is not one).
    struct Glyph {
        char32_t c;
        Box box;
    };
    std::vector<Glyph> glyphs;  // in drawing order
    // An untextured shape (rectangle, rounded rectangle, polygon), its anti-aliasing fringe left out.
    struct Fill {
        std::uint32_t rgb;  // 0xRRGGBB
        Box box;
    };
    std::vector<Fill> fills;  // in drawing order

    bool shows(const std::string& part) const { return text.find(part) != std::string::npos; }
    // Where `text` was drawn: a run of glyphs that spells it (spaces draw nothing and are skipped),
    // the first such run; none when it was not drawn whole.
    std::optional<Box> find(std::string_view text) const;
    // The shapes filled in colour 0xRRGGBB.
    std::vector<Box> filled(std::uint32_t rgb) const;
};

// The central panel for `s`, drawn twice to lay out and then once per pointer state (and per keys,
// frame by frame beside the pointer's: the longer list sets the count); what it shows is the last
// frame's.
Drawn draw_central(const app::Snapshot& s, const std::vector<Pointer>& pointer = {}, const std::vector<Keys>& keys = {});

}  // namespace quillotone::testing
