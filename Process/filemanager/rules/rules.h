// Path rules: a rule allows or denies the paths that begin with its `Path`
// (byte for byte) or, for a regular-expression rule, the paths its expression
// matches anywhere (RE2 syntax, unanchored search).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/result.h"

namespace re2 {
class RE2;
}

namespace corvelle::fm::rules {

// A regular expression and its source text. The expression is compiled on the
// first match and kept with the record (copies share it). An expression that
// does not compile never matches. Not for concurrent first use: a record
// loaded from the store belongs to one request.
class Regexp {
  public:
    Regexp() = default;
    explicit Regexp(std::string raw) : Raw(std::move(raw)) {}

    std::string Raw;

    // Whether the expression matches somewhere in text.
    bool MatchString(std::string_view text) const;

  private:
    mutable std::shared_ptr<const re2::RE2> compiled_;
    mutable std::optional<std::string> compiledFrom_;
};

struct Rule {
    bool Regex = false;                   // match by regular expression instead of by prefix
    bool Allow = false;                   // the rule grants instead of denies
    std::string Path;                     // the path prefix, used when Regex is false
    std::optional<rules::Regexp> Regexp;  // used when Regex is true
};

// Whether the rule applies to path. A regular-expression rule without an
// expression, or with one that does not compile, applies to nothing.
bool Matches(const Rule& rule, std::string_view path);

// The rule part of the access check: the first of the user's rules that
// matches decides (its Allow); when none does, the first matching global rule;
// when no rule matches at all, the path is allowed.
bool Allowed(const std::vector<Rule>& userRules, const std::vector<Rule>& globalRules,
             std::string_view path);

// Whether raw compiles as a regular expression; the error names the fault.
// The HTTP layer refuses users and settings whose expressions do not compile.
Result<> CheckExpression(std::string_view raw);
// Every regular-expression rule must carry an expression that compiles.
Result<> Validate(const std::vector<Rule>& rules);

json::Ordered ToJson(const Rule& rule);
Result<Rule> RuleFromJson(const nlohmann::json& value);

// A list of rules; null stands for a missing list (nullopt) and back.
json::Ordered ToJson(const std::optional<std::vector<Rule>>& rules);
Result<std::optional<std::vector<Rule>>> RulesFromJson(const nlohmann::json& value);

}  // namespace corvelle::fm::rules
