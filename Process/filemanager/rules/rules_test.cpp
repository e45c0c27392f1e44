/*
 * Checks matching, the order in which rules decide, validation and the JSON form. Two small
 * helpers build the rules, which deny unless told otherwise. The match tests also cover the
 * expression a rule keeps between calls, both when it is reused and when its text has changed.
 */
#include "Process/filemanager/rules/rules.h"

#include <gtest/gtest.h>

namespace corvelle::fm::rules {
namespace {

// Regex stays false, so the text is compared as a plain prefix and its special characters mean
// nothing.
Rule prefix(std::string path, bool allow = false) {
    Rule rule;
    rule.Path = std::move(path);
    rule.Allow = allow;
    return rule;
}

Rule regex(std::string raw, bool allow = false) {
    Rule rule;
    rule.Regex = true;
    rule.Allow = allow;
    rule.Regexp = rules::Regexp(std::move(raw));
    return rule;
}

TEST(Matches, PrefixAndExpressionRules) {
    struct Case {
        Rule rule;
        const char* path;
        bool match;
    } cases[] = {
        {prefix("/docs"), "/docs", true},
        {prefix("/docs"), "/docs/a", true},
        {prefix("/docs"), "/docs2", true},  // byte prefix, not path elements
        {prefix("/docs"), "/doc", false},
        {prefix("/docs"), "/a/docs", false},
        {prefix("/Docs"), "/docs", false},
        {prefix(""), "/anything", true},
        {regex("\\.secret$"), "/a/b.secret", true},
        {regex("\\.secret$"), "/a/b.secret.txt", false},
        {regex("ab"), "/xaby", true},  // unanchored search
        {regex("^/tmp/"), "/a/tmp/x", false},
        {regex("(?i)photos"), "/My Photos/1.jpg", true},
        {regex("\\p{Han}"), "/\xe6\x96\x87\xe4\xbb\xb6", true},  // UTF-8 aware
        {regex("("), "/(", false},        // does not compile: matches nothing
        {regex("(a)\\1"), "/aa", false},  // no back-references
    };
    for (const auto& c : cases) {
        // Regexp may be read only for expression rules; prefix rules leave it empty.
        SCOPED_TRACE(std::string(c.rule.Regex ? c.rule.Regexp->Raw : c.rule.Path) + " " + c.path);
        EXPECT_EQ(Matches(c.rule, c.path), c.match);
        EXPECT_EQ(Matches(c.rule, c.path), c.match);  // cached expression gives the same answer
    }
}

TEST(Matches, ExpressionRuleWithoutExpressionMatchesNothing) {
    Rule rule;
    rule.Regex = true;
    // "/" would match "/a" as a prefix, so a false result shows that Path does not step in for a
    // missing expression.
    rule.Path = "/";
    EXPECT_FALSE(Matches(rule, "/a"));
}

TEST(Matches, ChangedExpressionIsCompiledAgain) {
    Rule rule = regex("one");
    EXPECT_TRUE(Matches(rule, "/one"));
    // The first match has already compiled "one". Were the kept expression not tied to its text,
    // "/one" would go on matching.
    rule.Regexp->Raw = "two";
    EXPECT_FALSE(Matches(rule, "/one"));
    EXPECT_TRUE(Matches(rule, "/two"));
}

TEST(Allowed, FirstMatchingRuleDecidesUserRulesFirst) {
    // The allowing rule has to precede the broader "/shared", or "/shared/public/a" would be
    // denied. In the global list the .tmp rule likewise stands before "/", which matches every
    // path here.
    std::vector<Rule> user{prefix("/shared/public", true), prefix("/shared")};
    std::vector<Rule> global{prefix("/shared", true), regex("\\.tmp$"), prefix("/", true)};
    struct Case {
        const char* path;
        bool allowed;
    } cases[] = {
        {"/shared/public/a", true},  // first user rule
        {"/shared/x", false},        // second user rule wins over the global allow
        {"/home/a.tmp", false},      // no user rule: first matching global rule
        {"/home/a.txt", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Allowed(user, global, c.path), c.allowed) << c.path;
    // With no rules at all the path is allowed, so denying takes a matching rule.
    EXPECT_TRUE(Allowed({}, {}, "/x"));
    EXPECT_FALSE(Allowed({}, {prefix("/x")}, "/x"));
}

TEST(Validate, RefusesExpressionsThatDoNotCompile) {
    EXPECT_TRUE(CheckExpression("^/a/.*\\.txt$"));
    auto bad = CheckExpression("([a-z]");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(std::errc::invalid_argument));
    // The message quotes the expression, which tells the reader which of several rules is at
    // fault.
    EXPECT_NE(bad.error().message().find("([a-z]"), std::string::npos);
    EXPECT_FALSE(CheckExpression("(a)\\1"));

    // The unclosed bracket sits in the Path of a prefix rule, where it is ordinary text.
    EXPECT_TRUE(Validate({prefix("(not checked"), regex("ok")}));
    // The fault is in the second rule, so the check must go on past the first.
    EXPECT_FALSE(Validate({prefix("/a"), regex("*")}));
    Rule empty;
    empty.Regex = true;
    EXPECT_FALSE(Validate({empty}));
}

TEST(RuleJson, RoundTripAndStoredForm) {
    // The key order is part of the expected text, and '<' is written as an escape. A prefix rule
    // still has its regexp key, set to null.
    EXPECT_EQ(json::write(ToJson(regex("a<b", true))),
              R"({"regex":true,"allow":true,"path":"","regexp":{"raw":"a\u003cb"}})");
    EXPECT_EQ(json::write(ToJson(prefix("/p"))),
              R"({"regex":false,"allow":false,"path":"/p","regexp":null})");
    EXPECT_EQ(json::write(ToJson(std::optional<std::vector<Rule>>())), "null");

    // The unknown key "extra" is ignored, and the keys missing from the second rule leave its
    // defaults.
    auto parsed = RulesFromJson(nlohmann::json::parse(
        R"([{"regex":true,"allow":false,"path":"","regexp":{"raw":"x$"},"extra":1},{"path":"/q"}])"));
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The outer result says that parsing succeeded, the inner optional that a list was present;
    // hence the double dereference below.
    ASSERT_TRUE(*parsed);
    ASSERT_EQ((*parsed)->size(), 2u);
    EXPECT_TRUE(Matches((**parsed)[0], "/ax"));
    EXPECT_EQ((**parsed)[1].Path, "/q");
    EXPECT_FALSE((**parsed)[1].Regexp);

    auto none = RulesFromJson(nullptr);
    // Null is a success without a list, not an error.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // Three wrong types are refused: text for a boolean, an object in place of the list, and a
    // bare string where regexp must be an object holding "raw".
    EXPECT_FALSE(RulesFromJson(nlohmann::json::parse(R"([{"regex":"yes"}])")));
    EXPECT_FALSE(RulesFromJson(nlohmann::json::parse(R"({"path":"/"})")));
    EXPECT_FALSE(RulesFromJson(nlohmann::json::parse(R"([{"regexp":"x"}])")));
}

}  // namespace
}  // namespace corvelle::fm::rules
