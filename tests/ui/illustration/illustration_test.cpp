/*
 * Checks the PNG decoder on tiny pictures with known pixels and on broken input, then checks the
 * built-in illustration itself. The illustration tests share one decoded image and reduce bands of
 * its rows to brightness figures. They test what the window relies on: two different drawings on a
 * dark ground, each inside its band, with nearly even darkness around them. The limits are loose,
 * so a redrawn picture can pass if it keeps that layout.
 */
#include "ui/illustration/illustration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace quillotone::ui {
namespace {

using Bytes = std::vector<unsigned char>;

// Small PNGs made by hand (zlib-compressed rows, real CRCs), with the pixels they hold.
const Bytes rgba_2x1 = {  // (255,147,101) at alpha 128, then opaque (7,8,11)
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xf4, 0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00, 0x11, 0x49,
    0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0x3f, 0x39, 0xb5, 0x81, 0x9d, 0x83, 0xfb, 0x3f, 0x00, 0x12, 0x2d, 0x03,
    0x91, 0x07, 0x08, 0x6f, 0x45, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const Bytes rgb_1x2 = {  // (245,245,247) above (161,161,168), no alpha channel
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0x16, 0xe3, 0x21, 0x70, 0x00, 0x00, 0x00, 0x10, 0x49,
    0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xfa, 0xf5, 0x3b, 0xc3, 0xc2, 0x85, 0x2b, 0x00, 0x15, 0x19, 0x04, 0xcc,
    0xfb, 0x4b, 0xc0, 0x99, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const Bytes gray_1x1 = {  // grey 200
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00,
    0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x38, 0x01, 0x00, 0x00, 0xca, 0x00, 0xc9, 0x34, 0x42, 0x27,
    0xf3, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Each picture has another channel layout, and all must come back as four bytes per pixel. The
// first would show premultiplied colour: 255 at alpha 128 must stay 255 and not become 128.
TEST(DecodePng, KnownPicturesComeBackAsUnpremultipliedRgba) {
    struct Case {
        const char* rule;
        const Bytes& png;
        int width, height;
        Bytes rgba;
    } cases[] = {
        {"alpha kept, colour not multiplied by it", rgba_2x1, 2, 1, {255, 147, 101, 128, 7, 8, 11, 255}},
        {"RGB gains opaque alpha, rows top first", rgb_1x2, 1, 2, {245, 245, 247, 255, 161, 161, 168, 255}},
        {"grey spreads to all three colours", gray_1x1, 1, 1, {200, 200, 200, 255}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rule);
        auto image = decode_png(c.png);
        // Must be the fatal form, because the lines below read through the result.
        ASSERT_TRUE(image) << image.error().message();
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        EXPECT_EQ(image->rgba, c.rgba);
    }
}

// Each input must give an error with a message, not a picture. Fixed texts are compared exactly,
// so a change in the decoder's wording shows up here.
TEST(DecodePng, DamagedOrForeignBytesAreErrors) {
    Bytes truncated(illustration_png().begin(), illustration_png().begin() + 4000);
    // 33 bytes are the 8 of the signature and the 25 of the header chunk: length 4, type 4, data
    // 13 and checksum 4.
    Bytes no_pixels(rgba_2x1.begin(), rgba_2x1.begin() + 33);  // signature and header, nothing after
    Bytes bad_depth = rgba_2x1;
    // Offset 24 is the 8 of the signature, 8 of chunk length and type, and 8 of width and height.
    bad_depth[24] = 7;  // bit depth 7 does not exist
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'};
    struct Case {
        const char* rule;
        Bytes png;
        const char* message;  // nullptr: any message the decoder gives
    } cases[] = {
        {"nothing at all", {}, "Not a PNG image"},
        {"another format stb_image would read", gif, "Not a PNG image"},
        {"header without image data", no_pixels, "Damaged PNG image"},  // stb_image gives no reason
        {"picture cut short", truncated, nullptr},
        {"impossible bit depth", bad_depth, "1/2/4/8/16-bit only"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rule);
        auto image = decode_png(c.png);
        ASSERT_FALSE(image);
        // Where no text is fixed, the message must still not be empty.
        if (c.message) EXPECT_EQ(image.error().message(), c.message);
        else EXPECT_FALSE(image.error().message().empty());
    }
}

// The illustration, as the window shows it: a band of full width whose height is 0.44 of the
// picture's when the window is narrow and 1 / 2.6 of it when wide, centred at 0.25 for sending and
// 0.75 for receiving.
class Illustration : public ::testing::Test {
protected:
    // Runs once for the whole group, so the large picture is decoded a single time. The tests only
    // read it, and the teardown deletes it.
    static void SetUpTestSuite() {
        auto decoded = decode_png(illustration_png());
        ASSERT_TRUE(decoded) << decoded.error().message();
        image = new Image(std::move(*decoded));
    }
    static void TearDownTestSuite() { delete image; }

    // Brightness from 0 to 255, as the three weights add up to 1; alpha is ignored. Rows are
    // stored top first, so a pixel starts at (y × width + x) × 4.
    static double luminance(int x, int y) {
        const unsigned char* p = &image->rgba[(static_cast<std::size_t>(y) * image->width + x) * 4];
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    }
    struct Rows {
        int top, bottom;  // [top, bottom)
    };
    // For 1254 rows, centre 0.25 and height 0.44 give 1254 × 0.03 = 37.6 and 1254 × 0.47 = 589.4,
    // so rows 38 to 588.
    static Rows band(double centre, double height) {
        return {static_cast<int>(std::lround(image->height * (centre - height / 2))),
                static_cast<int>(std::lround(image->height * (centre + height / 2)))};
    }
    struct Stats {
        double mean = 0, deviation = 0, brightest = 0;
    };
    // One pass gathers the sum and the sum of squares; the deviation is the root of the mean
    // square less the squared mean. Rounding can push that difference just below zero on an even
    // area, and the clamp keeps the root from giving NaN. The range must hold at least one row, as
    // the sums are divided by the pixel count.
    static Stats stats(Rows rows) {
        double sum = 0, squares = 0;
        Stats s;
        for (int y = rows.top; y < rows.bottom; ++y)
            for (int x = 0; x < image->width; ++x) {
                double l = luminance(x, y);
                sum += l;
                squares += l * l;
                s.brightest = std::max(s.brightest, l);
            }
        double n = double(rows.bottom - rows.top) * image->width;
        s.mean = sum / n;
        s.deviation = std::sqrt(std::max(0.0, squares / n - s.mean * s.mean));
        return s;
    }
    static inline Image* image = nullptr;
};

// Shares of the picture's height; the wide one comes to about 0.385.
constexpr double narrow_band = 0.44, wide_band = 1 / 2.6;

TEST_F(Illustration, IsASquareOf1254Pixels) {
    EXPECT_EQ(image->width, 1254);
    EXPECT_EQ(image->height, 1254);
    EXPECT_EQ(image->rgba.size(), 1254u * 1254u * 4u);
}

// The three limits work together: a low mean alone would accept an empty band, so the spread and
// one bright pixel show that something is drawn.
TEST_F(Illustration, EachRoleFillsItsBandOnADarkGround) {
    for (double height : {narrow_band, wide_band})
        for (double centre : {0.25, 0.75}) {
            SCOPED_TRACE(testing::Message() << "band of " << height << " around " << centre);
            Stats s = stats(band(centre, height));
            EXPECT_LT(s.mean, 40) << "dark";
            EXPECT_GT(s.deviation, 20) << "not blank";
            EXPECT_GT(s.brightest, 200) << "light strokes";
        }
}

// Compares the bands pixel by pixel, each from its own top row. Both have the same number of rows,
// 551 narrow and 483 wide, so the offset stays inside both.
TEST_F(Illustration, TheTwoRolesDiffer) {
    for (double height : {narrow_band, wide_band}) {
        Rows top = band(0.25, height), bottom = band(0.75, height);
        double differing = 0;
        for (int y = 0; y < top.bottom - top.top; ++y)
            for (int x = 0; x < image->width; ++x)
                differing += std::abs(luminance(x, top.top + y) - luminance(x, bottom.top + y)) > 40;
        // More than 5% must differ by over 40 in brightness: in the narrow band, at least 34,548
        // of 690,954 pixels.
        EXPECT_GT(differing / ((top.bottom - top.top) * image->width), 0.05) << height;
    }
}

TEST_F(Illustration, NothingIsDrawnOutsideTheWideBands) {
    // What a wide window leaves out: above the sending band, between the two, below the receiving.
    Rows send = band(0.25, wide_band), receive = band(0.75, wide_band);
    // Rows 0 to 71, 555 to 698 and 1182 to 1253 of the 1254.
    for (Rows rows : {Rows{0, send.top}, Rows{send.bottom, receive.top}, Rows{receive.bottom, image->height}}) {
        SCOPED_TRACE(testing::Message() << "rows " << rows.top << " to " << rows.bottom);
        Stats s = stats(rows);
        // The brightest pixel catches a single stray stroke, and the deviation catches faint
        // texture that stays below 30.
        EXPECT_LT(s.brightest, 30);
        EXPECT_LT(s.deviation, 3);
    }
}

}  // namespace
}  // namespace quillotone::ui
