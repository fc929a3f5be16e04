#include "base/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quillotone::text {
namespace {

TEST(Text, WhiteSpaceIsExactlyTheUnicodeProperty) {
    const char32_t listed[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001,
                               0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                               0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    int count = 0;
    for (char32_t c = 0; c < 0x11000; ++c) count += white_space(c);
    EXPECT_EQ(count, 25);
    for (char32_t c : listed) EXPECT_TRUE(white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, TrimStopsAtAnythingThatIsNotWhiteSpace) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {" \n\u3000", ""},
        {"\u00a0a b\u2029", "a b"},
        {"\u200ba\u200b", "\u200ba\u200b"},           // zero-width space: not White_Space
        {" \xe3\x80", "\xe3\x80"},                      // truncated U+3000 at the end is not white space
        {"\xa0x", "\xa0x"},                             // a lone continuation byte is not U+00A0
        {" \xc2\xa0\xc2", "\xc2"},                      // the trailing fragment stays
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, DecodeLossyReplacesEachMaximalSubpart) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"studio", "studio"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xffz", "a\uFFFDz"},
        {"\xe2\x82", "\uFFFD"},                  // truncated sequence: one replacement
        {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong: each byte
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(decode_lossy(c.in), c.out) << c.in;
}

TEST(Text, CountsAndCutsByCodePoint) {
    EXPECT_EQ(count_chars("h\u00e9\u3000\U0001F3B5"), 4u);
    EXPECT_EQ(first_chars("h\u00e9\u3000\U0001F3B5", 3), "h\u00e9\u3000");
    EXPECT_EQ(first_chars("h\u00e9\u3000\U0001F3B5", 4), "h\u00e9\u3000\U0001F3B5");
    EXPECT_EQ(first_chars("abc", 0), "");
    EXPECT_EQ(first_chars("abc", 10), "abc");
}

TEST(Text, ControlCharactersAreC0DelAndC1) {
    EXPECT_FALSE(has_control("Studio \u00e9 \u00a0"));
    using namespace std::string_view_literals;
    for (std::string_view s : {"a\tb"sv, "a\0b"sv, "a\x7f"sv, "a\u0080"sv, "\u009f"sv})
        EXPECT_TRUE(has_control(s)) << s;
}

// What another computer's name may not do when shown: draw invisibly, reorder the text around it, or
// make two different names look the same.
TEST(Text, ShownReplacesWhatDrawsInvisiblyOrReordersText) {
    const std::string fffd = "\uFFFD";
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"Studio \u00e9", "Studio \u00e9"},                      // ordinary text stays
        {"studio##x", "studio##x"},                             // not ours to interpret
        {"stu\u200Bdio", "stu" + fffd + "dio"},                  // zero-width space
        {"\u202Eoidats", fffd + "oidats"},                       // right-to-left override
        {"a\u2066b\u2069", "a" + fffd + "b" + fffd},              // isolates
        {"a\u200Fb\u061Cc", "a" + fffd + "b" + fffd + "c"},       // marks
        {"a\u00ADb\uFEFF", "a" + fffd + "b" + fffd},              // soft hyphen, byte-order mark
        {"a\tb\x7f", "a" + fffd + "b" + fffd},                    // controls
        {"a\xff", "a" + fffd},                                   // not UTF-8
        {"a\u3164b\U000E0041", "a" + fffd + "b" + fffd},          // Hangul filler, tag
        {"a\uFFA0b\u034Fc", "a" + fffd + "b" + fffd + "c"},       // halfwidth filler, grapheme joiner
        {"a\uFE0Fb\uE000", "a" + fffd + "b" + fffd},              // variation selector, private use
        {"a\u2028b\u0085", "a" + fffd + "b" + fffd},              // line separator, next line
        {"Living\u00A0Room\u3000", "Living\u00A0Room\u3000"},    // printable spaces stay
        {"\u65e5\u672c cafe\u0301", "\u65e5\u672c cafe\u0301"},   // letters, combining accent
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.name), c.shown) << c.name;
}

// What `nearby` prints: a hidden character as an escape that a terminal shows as such, ordinary
// letters as they are; the document reads back as the same names.
TEST(Text, EscapeHiddenKeepsTheJsonAndShowsWhatHides) {
    struct Case {
        std::string name, json;
    } cases[] = {
        {"studio", R"(["studio"])"},
        {"studio\u200B", R"(["studio\u200b"])"},                     // zero-width space
        {"\u202Eoiduts", R"(["\u202eoiduts"])"},                     // right-to-left override
        {"Living\u00A0Room", R"(["Living\u00a0Room"])"},              // no-break space
        {"a\u2003b\u3000", R"(["a\u2003b\u3000"])"},                 // em and ideographic spaces
        {"a\u00ADb\uFEFF\u061C", R"(["a\u00adb\ufeff\u061c"])"},    // soft hyphen, BOM, Arabic mark
        {"a\u3164\uFE0F", R"(["a\u3164\ufe0f"])"},                  // Hangul filler, variation selector
        {"tag\U000E0041", R"(["tag\udb40\udc41"])"},                // beyond U+FFFF: a surrogate pair
        {"\u00e9t\u00e9 \u00fc \u65e5\u672c", "[\"\u00e9t\u00e9 \u00fc \u65e5\u672c\"]"},  // letters stay
        {"\U0001F3B5 box", "[\"\U0001F3B5 box\"]"},                   // an emoji stays
        {"quote\" back\\", R"(["quote\" back\\"])"},                 // JSON's own escapes stay
    };
    for (const auto& c : cases) {
        const std::string dumped = nlohmann::json::array({c.name}).dump();
        const std::string escaped = escape_hidden(dumped);
        EXPECT_EQ(escaped, c.json) << c.name;
        EXPECT_EQ(nlohmann::json::parse(escaped), nlohmann::json::array({c.name})) << escaped;
    }
    // What a hidden character is, from ICU's properties: here, the space is the only one kept.
    EXPECT_FALSE(hidden(U' '));
    EXPECT_FALSE(hidden(U'\u00e9'));
    EXPECT_TRUE(hidden(U'\u00a0'));
    EXPECT_TRUE(hidden(U'\t'));
    EXPECT_EQ(escape_hidden("a\xff" "b"), "a\\ufffdb");  // not UTF-8: the replacement character's escape
}

}  // namespace
}  // namespace quillotone::text
