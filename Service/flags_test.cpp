/*
 * Checks flag parsing and the usage text against a fixed set of two boolean flags and one string
 * flag. Each parse result is a variant, so a test first asks for the alternative it expects and
 * stops at a null pointer before reading through it.
 */
#include "Service/flags.h"

#include <gtest/gtest.h>

namespace corvelle::service {
namespace {

const std::vector<FlagSpec> kSpecs = {
    {"writeConf", true, "write configure file"},
    {"writeDataDir", false, "write data directory"},
    {"writeIsLogging", true, "write is logging"},
};

TEST(Flags, ValueForms) {
    auto r = parseFlags(kSpecs, {"-writeConf", "-writeDataDir", "/d ir", "-writeIsLogging=F"});
    auto* p = std::get_if<ParsedFlags>(&r);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->get("writeConf"), "true");
    EXPECT_EQ(p->get("writeDataDir"), "/d ir");
    EXPECT_EQ(p->get("writeIsLogging"), "false");
    // The result needs a name of its own, since p points into it. An empty value after = still
    // counts as given, so "pos" is left as the first positional argument rather than taken as the
    // value.
    auto eq = parseFlags(kSpecs, {"--writeDataDir=", "pos", "-writeConf"});
    p = std::get_if<ParsedFlags>(&eq);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->has("writeDataDir"));
    EXPECT_EQ(p->get("writeDataDir"), "");
    EXPECT_FALSE(p->has("writeConf"));  // after the first positional argument
    EXPECT_EQ(p->positional, (std::vector<std::string>{"pos", "-writeConf"}));
}

TEST(Flags, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"-writeDataDir"}, "flag needs an argument: -writeDataDir"},
        {{"-writeConf=maybe"}, "invalid boolean value \"maybe\" for -writeConf: parse error"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"-help"}, ""},
        {{"-h"}, ""},
    };
    // Each case fails at its one argument, so c.args[0] names the case in the output.
    for (const auto& c : cases) {
        auto r = parseFlags(kSpecs, c.args);
        auto* e = std::get_if<FlagError>(&r);
        ASSERT_NE(e, nullptr) << c.args[0];
        EXPECT_EQ(e->message, c.message);
    }
}

TEST(Flags, UsageSortedWithTypeForStringFlags) {
    EXPECT_EQ(flagUsage("Service", kSpecs),
              "Usage of Service:\n"
              "  -writeConf\n    \twrite configure file\n"
              "  -writeDataDir string\n    \twrite data directory\n"
              "  -writeIsLogging\n    \twrite is logging\n");
}

}  // namespace
}  // namespace corvelle::service
