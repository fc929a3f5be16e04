#include "ui/illustration/illustration.hpp"

#include <stb_image.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <memory>

namespace quillotone::ui {
namespace embedded {
// Written by embed.cmake from the PNG that the build draws from routes.svg.
extern const unsigned char routes_png[];
extern const std::size_t routes_png_size;
}  // namespace embedded

namespace {

constexpr std::array<unsigned char, 8> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct StbFree {
    void operator()(unsigned char* p) const { stbi_image_free(p); }
};

}  // namespace

std::span<const unsigned char> illustration_png() {
    return {embedded::routes_png, embedded::routes_png_size};
}

Result<Image> decode_png(std::span<const unsigned char> png) {
    // stb_image reads other formats too; only PNG is asked for here.
    if (png.size() < png_signature.size() || !std::equal(png_signature.begin(), png_signature.end(), png.begin()))
        return Error("Not a PNG image");
    if (png.size() > static_cast<std::size_t>(INT_MAX)) return Error("PNG image too large");
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<unsigned char, StbFree> pixels(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4));
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        return Error(reason != nullptr ? reason : "Cannot decode the PNG image");
    }
    Image image;
    image.width = width;
    image.height = height;
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    image.rgba.assign(pixels.get(), pixels.get() + bytes);
    return image;
}

}  // namespace quillotone::ui
