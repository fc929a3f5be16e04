// The text a panel draws for a snapshot, read without a window or a GPU: one frame of the toolkit
// with the real theme's fonts, its text log turned on (every label, every text and what the
// widgets draw by hand), and the intents the frame gave back.
#pragma once

#include <string>
#include <vector>

#include "app/intent.hpp"
#include "app/snapshot.hpp"

namespace quillotone::testing {

struct Drawn {
    std::string text;  // the log: a line per row drawn, items on one row apart by spaces
    std::vector<app::Intent> intents;
    bool shows(const std::string& part) const { return text.find(part) != std::string::npos; }
};

// The central panel for `s`, drawn twice (the first frame lays out), the second frame's text.
Drawn draw_central(const app::Snapshot& s);

}  // namespace quillotone::testing
