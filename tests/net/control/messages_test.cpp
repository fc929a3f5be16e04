// Output tokens, the request plaintext and the reply JSON.
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "net/control/reply.hpp"
#include "net/control/request.hpp"
#include "net/control/token.hpp"

namespace quillotone::control {
namespace {

// Pins the wire forms the remote-settings code exchanges, with no clock, key or socket involved.
// Output tokens come first because both messages carry them: a request packs one as sixteen raw
// bytes, a reply spells it as 32 hex digits. Writers are held to literal bytes or text, and
// parsers are then fed the writers' results, so a change made to both sides at once still fails.
// The remaining cases damage a valid message in one place and expect the parser to refuse it
// whole.
TEST(Token, EmptyForTheSystemOutputElseHalfASha256) {
    EXPECT_EQ(token(""), "");
    // sha256("coreaudio:BuiltInSpeakerDevice")[0:16], computed independently.
    EXPECT_EQ(token("coreaudio:BuiltInSpeakerDevice"), "eed0ea46fc72090bc339c9dea10661a3");
    EXPECT_NE(token("coreaudio:A"), token("coreaudio:B"));
    EXPECT_TRUE(token_text(token("x")));
    // Upper case passes too, although token() writes lower case; the length must be exactly 32.
    EXPECT_TRUE(token_text("EED0EA46FC72090BC339C9DEA10661A3"));
    EXPECT_FALSE(token_text("eed0ea46fc72090bc339c9dea10661a"));   // 31
    EXPECT_FALSE(token_text("eed0ea46fc72090bc339c9dea10661a3f"));  // 33
    EXPECT_FALSE(token_text("eed0ea46fc72090bc339c9dea10661ag"));
}

std::string hex_of(const RequestPlaintext& p) { return hex::encode(p); }

// Offsets: magic 0-3, volume 4-5 little-endian, kind 6, token 7-22, zero 23, so 24 bytes in all.
// Volume 150 is 0x0096 and is written "9600"; 0xffff means no volume change, which keeps it apart
// from volume 0.
TEST(Request, LayoutOfEachKind) {
    const std::string tok = "eed0ea46fc72090bc339c9dea10661a3";
    struct Case {
        std::optional<std::uint16_t> volume;
        std::optional<std::string> output;
        const char* hex;
    } cases[] = {
        // "QNC1"   volume kind token                            zero
        {std::nullopt, std::nullopt, "514e4331" "ffff" "00" "00000000000000000000000000000000" "00"},  // refresh
        {150, std::nullopt, "514e4331" "9600" "00" "00000000000000000000000000000000" "00"},
        {std::nullopt, "", "514e4331" "ffff" "01" "00000000000000000000000000000000" "00"},            // system output
        {0, tok, "514e4331" "0000" "02" "eed0ea46fc72090bc339c9dea10661a3" "00"},
        {std::nullopt, "EED0EA46FC72090BC339C9DEA10661A3", "514e4331" "ffff" "02" "eed0ea46fc72090bc339c9dea10661a3" "00"},
        {std::nullopt, "not a token", "514e4331" "ffff" "00" "00000000000000000000000000000000" "00"},
    };
    // build_request has no way to fail: text that is not a token gives kind 0, the same bytes as a
    // refresh.
    for (const auto& c : cases) EXPECT_EQ(hex_of(build_request(c.volume, c.output)), c.hex) << c.hex;
}

TEST(Request, ParseReadsWhatBuildWrites) {
    const std::string tok = "eed0ea46fc72090bc339c9dea10661a3";
    for (auto volume : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{0}, std::optional<std::uint16_t>{200}}) {
        // An absent output and an empty one must stay distinct after the round trip, as kinds 0
        // and 1.
        for (auto output : {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{tok}}) {
            auto body = parse_request(build_request(volume, output));
            ASSERT_TRUE(body);
            EXPECT_EQ(body->volume, volume);
            EXPECT_EQ(body->output_token(), output);
        }
    }
}

TEST(Request, ParseIgnoresWhatTheReceiverMustNotApply) {
    const RequestPlaintext good = build_request(100, std::nullopt);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    } cases[] = {
        {"wrong magic", 3, '2'},
        {"volume 201", 4, 201},
        {"volume 65534", 4, 0xfe},  // with byte 5 = 0xff below
        {"output kind 3", 6, 3},
        {"output kind 255", 6, 255},
    };
    // Each row spoils one field of a request that otherwise parses, so the refusal can only come
    // from that field.
    for (const auto& c : cases) {
        RequestPlaintext p = good;
        p[c.at] = c.value;
        // The two bytes together read 0xfffe, one below the "no change" mark; with byte 5 left at
        // 0 the row would test 254 instead.
        if (c.at == 4 && c.value == 0xfe) p[5] = 0xff;
        EXPECT_FALSE(parse_request(p)) << c.what;
    }
    EXPECT_FALSE(parse_request(std::span(good).first(23)));
    // The extra byte is zero and the first 24 are valid, so only the length can be the cause.
    std::array<std::uint8_t, 25> longer{};
    std::copy(good.begin(), good.end(), longer.begin());
    EXPECT_FALSE(parse_request(longer));
    // Token bytes of kinds 0 and 1 are not looked at.
    RequestPlaintext junk = build_request(std::nullopt, "");
    // Byte 10 is the fourth token byte.
    junk[10] = 0x55;
    EXPECT_EQ(parse_request(junk)->output_token(), "");
}

const Reply sample_reply{
    150,
    "eed0ea46fc72090bc339c9dea10661a3",
    {{"eed0ea46fc72090bc339c9dea10661a3", "MacBook Pro Speakers"}, {"0123456789abcdef0123456789abcdef", "Studio \"A\"\n\u00e9"}},
    "Speaker unavailable",
};

TEST(Reply, IsWrittenCompactly) {
    // Quotes and newlines are escaped, while the accented letter stays raw UTF-8.
    EXPECT_EQ(write_reply(sample_reply),
              "[150,\"eed0ea46fc72090bc339c9dea10661a3\",[[\"eed0ea46fc72090bc339c9dea10661a3\",\"MacBook Pro "
              "Speakers\"],[\"0123456789abcdef0123456789abcdef\",\"Studio \\\"A\\\"\\n\u00e9\"]],\"Speaker unavailable\"]");
    EXPECT_EQ(write_reply(Reply{}), "[0,\"\",[],\"\"]");
    // Names straight from the system may be broken UTF-8: written, not thrown.
    Reply broken{100, "", {{"0123456789abcdef0123456789abcdef", "bad\xff"}}, ""};
    // The stray byte becomes U+FFFD. Left as it was, parse_reply would refuse the whole reply, as
    // the invalid UTF-8 row below shows.
    EXPECT_EQ(write_reply(broken), "[100,\"\",[[\"0123456789abcdef0123456789abcdef\",\"bad\uFFFD\"]],\"\"]");
}

// A name or message too long is cut at a character so that its JSON form, escapes included, keeps
// within the limit; the cut one ends with an ellipsis.
TEST(Reply, NamesAreCutToTheirLimitAtACharacter) {
    const std::string tok = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* rule;
        std::string name;
        std::string written;  // the name as read back
    } cases[] = {
        {"64 bytes fit as they are", std::string(64, 'a'), std::string(64, 'a')},
        {"65 are cut to 61 and the ellipsis", std::string(65, 'a'), std::string(61, 'a') + "…"},
        {"quotes count twice", std::string(40, '"'), std::string(30, '"') + "…"},
        {"control characters six times", std::string(20, '\x01'), std::string(10, '\x01') + "…"},
        {"a character is never split", std::string(30, 'a') + std::string(20, '\xc3') + "\xa9",
         std::string(30, 'a') + "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD…"},
        {"four-byte characters", "\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A"
                                 "\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A",
         "\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A"
         "\U0001F50A\U0001F50A\U0001F50A\U0001F50A\U0001F50A…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        auto read = parse_reply(write_reply(Reply{100, "", {{tok, c.name}}, c.name}));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->outputs.at(0).name, c.written);
        EXPECT_EQ(read->message, c.written);
    }
}

// The largest reply there can be: more outputs than it names, every name and the message as long
// as they may be in their JSON form; exactly the bound.
TEST(Reply, NoReplyIsLargerThanTheBound) {
    const std::string tok = "0123456789abcdef0123456789abcdef";
    Reply worst{200, tok, {}, std::string(500, '\x1f')};
    for (int i = 0; i < 100; ++i) worst.outputs.push_back({tok, std::string(500, '\\')});
    const std::string json = write_reply(worst);
    // Each cut name and the message: 60 bytes of escapes and the ellipsis, one byte short.
    EXPECT_EQ(json.size(), reply_max_json_size - reply_max_outputs - 1);
    auto read = parse_reply(json);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->outputs.size(), reply_max_outputs);
    auto full = worst;
    for (auto& o : full.outputs) o.name = std::string(64, 'n');
    full.message = std::string(64, 'm');
    EXPECT_EQ(write_reply(full).size(), reply_max_json_size);
    auto sealed = seal_reply(CipherKey{}, net::Nonce{}, write_reply(full));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), reply_max_size);
}

TEST(Reply, ReadsAnyValidJsonOfTheShape) {
    EXPECT_EQ(parse_reply(write_reply(sample_reply)), sample_reply);
    auto spaced = parse_reply(" [ 7 ,\n \"\" , [ [ \"0123456789ABCDEF0123456789abcdef\" , \"\\u00e9\" ] ] , \"\" ] ");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->volume, 7);
    EXPECT_EQ(spaced->outputs.at(0).name, "\u00e9");
    EXPECT_TRUE(parse_reply("[200,\"\",[],\"\"]"));
    // Negative zero is an integer in range, unlike the -1 refused below.
    EXPECT_TRUE(parse_reply("[-0,\"\",[],\"\"]"));
}

TEST(Reply, RejectsEverythingElse) {
    // One bad output entry sinks the entire reply; nothing is partly read. 50.0 and 1e2 are whole
    // numbers in value but are refused for how they are written.
    for (const char* text : {
             "",
             "[]",
             "{}",
             "[150,\"\",[]]",                                   // three values
             "[150,\"\",[],\"\",0]",                            // five
             "[201,\"\",[],\"\"]",                              // volume above 200
             "[-1,\"\",[],\"\"]",
             "[50.0,\"\",[],\"\"]",                             // not an integer
             "[1e2,\"\",[],\"\"]",
             "[\"50\",\"\",[],\"\"]",
             "[50,null,[],\"\"]",
             "[50,\"\",{},\"\"]",
             "[50,\"\",[],0]",
             "[50,\"\",[[\"0123456789abcdef0123456789abcde\",\"x\"]],\"\"]",    // 31-digit token
             "[50,\"\",[[\"0123456789abcdef0123456789abcdeg\",\"x\"]],\"\"]",   // not hex
             "[50,\"\",[[\"0123456789abcdef0123456789abcdef\"]],\"\"]",         // no name
             "[50,\"\",[[\"0123456789abcdef0123456789abcdef\",\"x\",\"y\"]],\"\"]",
             "[50,\"\",[[\"0123456789abcdef0123456789abcdef\",1]],\"\"]",
             "[50,\"\",[\"0123456789abcdef0123456789abcdef\"],\"\"]",
             "[50,\"\",[],\"\"] x",                             // trailing garbage
             "[50,\"\",[],\"bad\xff\"]",                        // invalid UTF-8
             "[50,\"\",[],\"\"",                                // truncated
         })
        EXPECT_FALSE(parse_reply(text)) << text;
}

}  // namespace
}  // namespace quillotone::control
