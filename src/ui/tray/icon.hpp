// The tray icon: eight vertical bars, a sound level, on a 36 × 36 transparent square, as the
// StatusNotifierItem IconPixmap carries it. Built on any thread; allocates.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillotone::ui {

inline constexpr int icon_size = 36;

struct Rgb {
    std::uint8_t r, g, b;
};

// The pixmap's two tones: the bars, and the 1-pixel ring around them (which fills the 1-pixel gaps
// between bars). A panel may be light or dark and does not say which, so the icon carries both:
// dark bars stand out on a light panel, the light ring draws their shape on a dark one.
inline constexpr Rgb bar_colour{17, 17, 20};
inline constexpr Rgb ring_colour{245, 245, 247};

// One IconPixmap entry: ARGB32 in network byte order, i.e. the bytes A, R, G, B for each pixel,
// rows from the top, width × height × 4 bytes.
struct IconPixmap {
    int width;
    int height;
    std::vector<std::uint8_t> argb;
};

// Whether pixel (column, row), both from 0 at the top left, lies on one of the bars.
bool icon_covers(int column, int row);

// Whether pixel (column, row) lies on the ring: off the bars, but touching one (sides or corners).
bool ring_covers(int column, int row);

// The bars opaque in bar_colour, their ring opaque in ring_colour, everything else fully
// transparent: what hosts show when they cannot find the themed icon (a copy not yet installed).
IconPixmap icon_pixmap();

// The themed tray icon's name, "quillotone-symbolic", when `quillotone install` or the package put it
// in the hicolor theme ($XDG_DATA_HOME, else ~/.local/share, and $XDG_DATA_DIRS, else /usr/local/share
// and /usr/share); else empty, so that hosts take the pixmap. A host draws a symbolic icon in its
// panel's text colour, light or dark. Reads the environment and the file system.
std::string installed_icon_name();

}  // namespace quillotone::ui
