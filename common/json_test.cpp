#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace corvelle::json {
namespace {

std::string nestedArrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string nestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += R"({"a":)";
    text += "1";
    return text + std::string(depth, '}');
}

TEST(JsonParse, NestingIsBoundedAndTooDeepIsACleanError) {
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    } cases[] = {
        {"arrays at the limit", nestedArrays(kMaxDepth), true},
        {"arrays one past it", nestedArrays(kMaxDepth + 1), false},
        {"objects at the limit", nestedObjects(kMaxDepth), true},
        {"objects one past it", nestedObjects(kMaxDepth + 1), false},
        {"mixed, one past it", "[" + nestedObjects(kMaxDepth) + "]", false},
        // 2 MB of brackets: refused as it is read, not built.
        {"a million levels", nestedArrays(1'000'000), false},
        {"unclosed, a million levels", std::string(1'000'000, '['), false},
        // Depth falls again when a container closes.
        {"many siblings",
         "[" + std::string(10000, ' ') + nestedArrays(60) + "," + nestedArrays(60) + "]", true},
        {"brackets inside strings do not count", R"([")" + std::string(200, '[') + R"("])", true},
    };
    for (const auto& c : cases) {
        auto value = parse(c.text);
        EXPECT_EQ(bool(value), c.ok) << c.name;
        if (!c.ok && !value) {
            EXPECT_EQ(value.error().message(), "JSON nested deeper than 64 levels") << c.name;
        }
    }
    auto fine = parse(nestedObjects(3));
    ASSERT_TRUE(fine);
    EXPECT_EQ((*fine)["a"]["a"]["a"], 1);
}

TEST(JsonParse, OtherErrorsKeepTheirTexts) {
    for (const char* text : {"", "  \n"}) {
        auto value = parse(text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().message(), "unexpected end of JSON input");
    }
    for (const char* text : {"[1,]", "{} x", "[[[", "nul"}) {
        auto value = parse(text);
        ASSERT_FALSE(value) << text;
        EXPECT_EQ(value.error().message(), "invalid JSON") << text;
    }
}

}  // namespace
}  // namespace corvelle::json
