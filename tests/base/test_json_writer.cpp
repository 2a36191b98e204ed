#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "base/json_writer.h"

namespace orvalis {
namespace {

void write_sample(JsonWriter &out)
{
    out.begin_object();
    out.key("version").number(7);
    out.key("list")
        .begin_array()
        .number(int64_t{-3})
        .boolean(true)
        .null()
        .begin_object()
        .end_object();
    out.end_array();
    out.key("empty").begin_array().end_array();
    out.key("text").string("ñ");
    out.end_object();
}

TEST(JsonWriter, BothSpacingStyles)
{
    JsonWriter compact;
    write_sample(compact);
    EXPECT_EQ(compact.str(), R"({"version":7,"list":[-3,true,null,{}],"empty":[],"text":"ñ"})");
    JsonWriter spaced(JsonWriter::Style::kSpaced);
    write_sample(spaced);
    EXPECT_EQ(spaced.str(),
              R"({"version": 7, "list": [-3, true, null, {}], "empty": [], "text": "ñ"})");
}

TEST(JsonWriter, AFieldInOneStepIsAKeyAndItsString)
{
    for (auto style : {JsonWriter::Style::kCompact, JsonWriter::Style::kSpaced}) {
        JsonWriter one(style), two(style);
        one.begin_object();
        two.begin_object();
        const std::string_view texts[] = {"", "plain", "q\"x", "ñandú",
                                          std::string_view("a\0b", 3)};
        for (std::string_view text : texts) {
            one.plain_field("k", text);
            two.plain_key("k").string(text);
        }
        one.plain_key("n").number(1);
        two.plain_key("n").number(1);
        one.end_object();
        two.end_object();
        EXPECT_EQ(one.str(), two.str());
    }
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires)
{
    JsonWriter out;
    out.string("q\"b\\n\n\r\t\b\f\x01\x1f/é😀\u2028");
    EXPECT_EQ(out.str(), "\"q\\\"b\\\\n\\n\\r\\t\\b\\f\\u0001\\u001f/é😀\u2028\"");

    JsonWriter nul;
    nul.string(std::string("a\0b", 3));
    EXPECT_EQ(nul.str(), "\"a\\u0000b\"");

    // Bytes that are not UTF-8 would make the whole file unreadable.
    JsonWriter broken;
    broken.string("caf\xE9 ok");
    simdjson::dom::parser parser;
    std::string_view back;
    ASSERT_EQ(parser.parse(broken.str()).get_string().get(back), simdjson::SUCCESS);
    EXPECT_EQ(back, "caf\uFFFD ok");
}

// Texts are scanned sixteen bytes at a time, then byte by byte: a byte to
// escape, or a non-ASCII one, is found wherever it falls in a text of any
// length.
TEST(JsonWriter, FindsWhatToEscapeAtEveryPosition)
{
    auto expected = [](std::string_view text) {
        std::string out = "\"";
        for (char c : text) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += c;
                }
            }
        }
        return out + "\"";
    };
    for (size_t length = 1; length <= 40; ++length)
        for (size_t at = 0; at < length; ++at)
            for (std::string_view odd : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\u00e9"}) {
                std::string text(length, 'a');
                text.replace(at, 1, odd);
                JsonWriter out;
                out.string(text);
                ASSERT_EQ(out.str(), expected(text)) << length << " " << at;
            }
}

TEST(JsonWriter, RealsReadBackExactlyAndLookReal)
{
    const std::pair<double, const char *> cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1700000000.0, "1700000000.0"},
        {1712345678.25, "1712345678.25"},
        {1e16, "1e+16"},
        {1.5e-5, "1.5e-05"},
        {0.0001, "0.0001"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    simdjson::dom::parser parser;
    for (const auto &[value, text] : cases) {
        JsonWriter out;
        out.number(value);
        EXPECT_EQ(out.str(), text);
        if (!std::isfinite(value))
            continue;
        double back = 0;
        ASSERT_EQ(parser.parse(out.str()).get_double().get(back), simdjson::SUCCESS);
        EXPECT_EQ(back, value) << text;
        EXPECT_EQ(std::signbit(back), std::signbit(value)) << text;
    }
}

} // namespace
} // namespace orvalis
