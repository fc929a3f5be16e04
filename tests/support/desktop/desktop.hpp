// A private X display for window tests: a fresh Xvfb (a stale window-manager property left by an
// earlier one can make GLFW abort, so never reused) with openbox, screenshots as RGB pixels, and
// clicks and keys through xdotool. Test thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"

namespace quillotone::testing {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
    int bottom() const { return y + h; }
};

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

struct Screenshot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    Rgb at(int x, int y) const;
    // Saves as PNG (for a failing test's artefacts and the docs), the whole screen or one area.
    void save_png(const std::string& path, std::optional<Rect> area = std::nullopt) const;
    // The bounding boxes of the connected regions inside `area` whose pixels are within `tolerance`
    // of one of `colours`, at least `min_w` × `min_h`, sorted top to bottom, then left to right.
    std::vector<Rect> regions(const Rect& area, const std::vector<Rgb>& colours, int tolerance = 2, int min_w = 20,
                              int min_h = 8) const;
    // Pixels inside `area` whose brightest channel differs from the background's by more than 60.
    int ink(const Rect& area, Rgb background) const;
};

class Desktop {
public:
    Desktop();   // throws when Xvfb does not come up
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const std::string& display() const { return display_; }
    Screenshot screenshot() const;
    // The client area of the first window with exactly this title, once it is mapped.
    std::optional<Rect> window(const std::string& title) const;
    // The titles a task list shows: the window manager's clients (_NET_CLIENT_LIST) without
    // _NET_WM_STATE_SKIP_TASKBAR. An unmapped window is no client.
    std::vector<std::string> task_list() const;
    void click(int x, int y) const;
    void key(const std::string& name) const;

private:
    std::string display_;
    std::string wm_log_;
    std::optional<Child> xvfb_;
    std::optional<Child> wm_;
};

// A real desktop panel on a display: xfce4-panel with its default layout (a strip along the top
// whose status tray is a StatusNotifierWatcher and host), in a home of its own, on the given
// session bus. Stopped when dropped.
class XfcePanel {
public:
    struct Options {
        bool light = false;     // the light variant of the theme, where it is dark by default
        std::string data_home;  // where it looks for icons besides the system's, when not empty
    };
    static bool installed();
    XfcePanel(const std::string& display, const std::string& bus, const Options& options);
    ~XfcePanel();
    XfcePanel(const XfcePanel&) = delete;
    XfcePanel& operator=(const XfcePanel&) = delete;

    // The panel strip's height in pixels, along the top of the screen.
    static constexpr int strip = 26;
    // The tray icon in the strip of `s`: the one group of columns with a vertical run as tall as the
    // icon's middle bars (text in the strip has none so tall) of light pixels on a dark panel (the
    // pixmap's light ring, greyed where the panel scales it down), of dark ones on a light panel.
    static std::optional<Rect> icon(const Screenshot& s, bool light_panel);

private:
    std::string home_;
    std::optional<Child> settings_;  // xfconfd
    std::optional<Child> panel_;
};

}  // namespace quillotone::testing
