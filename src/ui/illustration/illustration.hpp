// The illustration of the two roles, stored in the program as a PNG: the sending role in its top
// half, the receiving role in its bottom half, each inside a band about 0.44 of the height around
// a quarter and three quarters. Also the PNG decoder for the window's textures. Any thread;
// decoding allocates and takes tens of milliseconds, so it runs once, when the window is made.
#pragma once

#include <span>
#include <vector>

#include "base/error.hpp"

namespace quillotone::ui {

// Pixels row by row from the top, four bytes each: red, green, blue and alpha, not premultiplied.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

// The illustration's PNG bytes (1254 × 1254 pixels), alive for the whole program.
std::span<const unsigned char> illustration_png();

// Decodes a PNG of any bit depth and colour type into RGBA; a file without the PNG signature is
// refused, and a damaged one gives the decoder's reason as the error's message.
Result<Image> decode_png(std::span<const unsigned char> png);

}  // namespace quillotone::ui
