/*
 * Pins down the deep link grammar and the form encoding. The table feeds whole arguments to parse
 * and compares complete StartRequest values, so a field set by mistake fails a case as surely as a
 * missing one. A separate test checks the exact bytes of the encoded body.
 */
#include "Launcher/deeplink.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvelle::launcher {
namespace {

TEST(DeepLink, Grammar) {
    struct Case {
        std::string argument;
        StartRequest want;
    };
    // One MiB, used both as an item without "=", which is skipped, and as a cookie name, which
    // must arrive whole.
    const std::string big(1 << 20, 'x');
    // The explicit lengths 32 and 27 count every byte of their literals; without 27 the string
    // would end at the embedded NUL and lose ";x".
    const Case cases[] = {
        {"corvellelauncher:start=1;startServiceId=7", {true, 7, "", ""}},
        {"start=1;startServiceId=7", {true, 7, "", ""}},
        {"corvellelauncher:start;startServiceId=7", {false, 7, "", ""}},
        {"corvellelauncher:", {}},
        {"corvellelauncher", {}},
        {"corvellelauncher:start=1;startServiceId=42;startAuthCookieName=tok;startAuthCookieValue="
         "a%20b",
         {true, 42, "tok", "a%20b"}},
        // a value holding "=" makes three parts: the item is skipped
        {"start=1;startAuthCookieValue=a=b;startAuthCookieName=n", {true, 0, "n", ""}},
        // keys are exact, unknown keys are ignored, later items win
        {"Start=1;startserviceid=5;foo=bar;startServiceId=1;startServiceId=9", {false, 9, "", ""}},
        {"start=;;=;=x;;", {true, 0, "", ""}},
        {"start=1;startServiceId=abc", {true, 0, "", ""}},
        {"start=1;startServiceId=-12", {true, -12, "", ""}},
        {"start=1;startServiceId=+12", {true, 12, "", ""}},
        {"start=1;startServiceId= 12", {true, 0, "", ""}},
        {"start=1;startServiceId=99999999999999999999",
         {true, std::numeric_limits<int64_t>::max(), "", ""}},
        {"start=1;startServiceId=-99999999999999999999",
         {true, std::numeric_limits<int64_t>::min(), "", ""}},
        {"start=1;startServiceId=-", {true, 0, "", ""}},
        // bytes that are not UTF-8 pass through unchanged
        {std::string("start=1;startAuthCookieValue=\xff\xfe\x80", 32),
         {true, 0, "", "\xff\xfe\x80"}},
        {std::string("corvellelauncher:start=1\0;x", 27), {true, 0, "", ""}},
        {"corvellelauncher:" + big + ";start=1;startAuthCookieName=" + big, {true, 0, big, ""}},
    };
    // Only the first 80 bytes are printed on failure, because one argument is over two MiB long.
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.argument), c.want) << c.argument.substr(0, 80);
}

// Covers a space, reserved characters and a two-byte letter, and a negative id, whose minus sign
// stays as it is.
TEST(DeepLink, StartFormEscapesFields) {
    StartRequest r{true, -3, "a b&c", "v=1;%/é"};
    EXPECT_EQ(startForm(r),
              "auth_cookie_name=a+b%26c&auth_cookie_value=v%3D1%3B%25%2F%C3%A9&service_id=-3");
}

}  // namespace
}  // namespace corvelle::launcher
