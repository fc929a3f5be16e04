#include "ui/illustration/illustration.hpp"

#include <stb_image.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <memory>
#include <string_view>

namespace quillotone::ui {
namespace embedded {
// Written by embed.cmake from the PNG that the build draws from routes.svg.
extern const unsigned char routes_png[];
extern const std::size_t routes_png_size;
}  // namespace embedded

namespace {

constexpr std::array<unsigned char, 8> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// stb_image keeps its last failure reason per thread and some failures set none, which would leave
// an earlier reason in place. A decode that can only fail as "unknown image type" first sets a
// reason that a PNG, whose signature is checked, never gets; finding it afterwards means no reason.
constexpr std::string_view no_reason = "unknown image type";

void mark_reason() {
    const unsigned char nothing[1] = {0};
    int w = 0, h = 0, c = 0;
    stbi_image_free(stbi_load_from_memory(nothing, 1, &w, &h, &c, 4));
}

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
    mark_reason();
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<unsigned char, StbFree> pixels(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4));
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        if (reason == nullptr || *reason == '\0' || reason == no_reason) return Error("Damaged PNG image");
        return Error(reason);
    }
    Image image;
    image.width = width;
    image.height = height;
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    image.rgba.assign(pixels.get(), pixels.get() + bytes);
    return image;
}

}  // namespace quillotone::ui
