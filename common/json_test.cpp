/*
 * Checks that parse and parseOrdered refuse text nested deeper than kMaxDepth and that malformed
 * text gets other errors. One table goes through both parsers, which must agree on each case. The
 * two later tests use parse alone and pin the error code and the message texts.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace corvelle::json {
namespace {

// arrays(3) is "[[[]]]", so depth is exactly the nesting level.
std::string arrays(int depth) {
    return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
}

// Objects count as levels too: an object around arrays(63) reaches 64 and passes, around
// arrays(64) it reaches 65 and fails. The two arrays(60) side by side peak at 61, though 121
// brackets are opened.
TEST(JsonParse, NestingIsBoundedBeforeTheValueIsBuilt) {
    struct Case {
        std::string text;
        bool tooDeep;
    } cases[] = {
        {arrays(kMaxDepth), false},
        {arrays(kMaxDepth + 1), true},
        {"{\"a\":" + arrays(kMaxDepth - 1) + "}", false},
        {"{\"a\":" + arrays(kMaxDepth) + "}", true},
        {std::string(kMaxDepth, '[') + "{}" + std::string(kMaxDepth, ']'), true},
        // Brackets inside strings are text, not nesting.
        {"[\"" + std::string(1000, '[') + "\"]", false},
        // Half a million levels, as a 1 MiB request body can hold.
        {arrays(500'000), true},
        {"{\"x\":" + arrays(500'000) + "}", true},
        {std::string(1'000'000, '['), true},
        // Depth falls again when a container closes.
        {"[" + arrays(60) + "," + arrays(60) + "]", false},
    };
    for (const auto& c : cases) {
        auto plain = parse(c.text);
        auto ordered = parseOrdered(c.text);
        EXPECT_EQ(!plain, c.tooDeep) << c.text.substr(0, 80);
        EXPECT_EQ(!ordered, c.tooDeep) << c.text.substr(0, 80);
        // error() may be read only when the Result holds no value, hence the second condition.
        if (c.tooDeep && !plain) {
            EXPECT_TRUE(plain.error().is(std::errc::invalid_argument));
            EXPECT_EQ(plain.error().message(), "JSON nested deeper than 64 levels");
        }
    }
}

TEST(JsonParse, MalformedTextIsNotMistakenForDeepText) {
    for (std::string text : {"", "  ", "[1,", "[]]", "{\"a\":1} x"}) {
        auto value = parse(text);
        ASSERT_FALSE(value) << text;
        EXPECT_FALSE(value.error().is(std::errc::invalid_argument)) << text;
    }
}

TEST(JsonParse, OtherErrorsKeepTheirTexts) {
    for (const char* text : {"", "  \n"}) {
        auto value = parse(text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().message(), "unexpected end of JSON input");
    }
    // "[[[" also ends early, but it is reported as invalid JSON, unlike blank text.
    for (const char* text : {"[1,]", "{} x", "[[[", "nul"}) {
        auto value = parse(text);
        ASSERT_FALSE(value) << text;
        EXPECT_EQ(value.error().message(), "invalid JSON") << text;
    }
}

}  // namespace
}  // namespace corvelle::json
