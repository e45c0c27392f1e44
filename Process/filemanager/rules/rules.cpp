/*
 * Decides by ordered rules whether a path is allowed, and converts rules to and from JSON. A
 * decision walks the user's rules, then the global ones, and asks each whether it matches, by
 * prefix or by a compiled expression kept in the rule. Reading JSON checks only the types of the
 * values; whether expressions compile is a separate step, and one that does not is logged and
 * matches nothing when used.
 */
#include "Process/filemanager/rules/rules.h"

#include <re2/re2.h>

#include "common/log.h"

namespace corvelle::fm::rules {

namespace {

// The result is never null, even for a bad expression: callers must ask ok() before matching.
// RE2's own logging is off because they report the error themselves.
std::shared_ptr<const re2::RE2> compile(std::string_view raw) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    return std::make_shared<const re2::RE2>(re2::StringPiece(raw.data(), raw.size()), options);
}

}  // namespace

bool Regexp::MatchString(std::string_view text) const {
    // Raw is public and may change, so the text last compiled is compared with it. A failed
    // compilation is kept as well, so it is logged once and not on every match.
    if (!compiledFrom_ || *compiledFrom_ != Raw) {
        compiled_ = compile(Raw);
        compiledFrom_ = Raw;
        if (!compiled_->ok()) {
            log::error("Regexp::MatchString compile regular expression error",
                       {{"regexp", Raw}, log::errorField(compiled_->error())});
        }
    }
    if (!compiled_->ok())
        return false;
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *compiled_);
}

bool Matches(const Rule& rule, std::string_view path) {
    if (rule.Regex)
        return rule.Regexp && rule.Regexp->MatchString(path);
    // An empty Path is a prefix of every path, so such a rule applies everywhere.
    return path.starts_with(rule.Path);
}

bool Allowed(const std::vector<Rule>& userRules, const std::vector<Rule>& globalRules,
             std::string_view path) {
    // With a user rule denying "/shared" and a global rule allowing it, "/shared/x" is denied: the
    // first match returns, and the global list is not reached.
    for (const auto* list : {&userRules, &globalRules}) {
        for (const auto& rule : *list) {
            if (Matches(rule, path))
                return rule.Allow;
        }
    }
    return true;
}

// The compiled expression is dropped here; a rule compiles its own on its first match.
Result<> CheckExpression(std::string_view raw) {
    auto re = compile(raw);
    if (!re->ok()) {
        return fail("invalid regular expression \"" + std::string(raw) + "\": " + re->error(),
                    std::make_error_code(std::errc::invalid_argument));
    }
    return {};
}

Result<> Validate(const std::vector<Rule>& rules) {
    for (const auto& rule : rules) {
        // An expression carried by a prefix rule is not looked at, as matching ignores it too.
        if (!rule.Regex)
            continue;
        if (!rule.Regexp) {
            return fail("regular expression rule without an expression",
                        std::make_error_code(std::errc::invalid_argument));
        }
        CORVELLE_TRY(CheckExpression(rule.Regexp->Raw));
    }
    return {};
}

json::Ordered ToJson(const Rule& rule) {
    json::Ordered out;
    out["regex"] = rule.Regex;
    out["allow"] = rule.Allow;
    out["path"] = rule.Path;
    if (rule.Regexp) {
        out["regexp"] = json::Ordered{{"raw", rule.Regexp->Raw}};
    } else {
        out["regexp"] = nullptr;
    }
    return out;
}

// Accepts an expression that does not compile, and a regex rule without one; Validate is what
// refuses those.
Result<Rule> RuleFromJson(const nlohmann::json& value) {
    if (!value.is_object())
        return fail("json: cannot unmarshal " + std::string(value.type_name()) + " into a rule");
    Rule rule;
    CORVELLE_TRY(json::readBool(value, "regex", rule.Regex));
    CORVELLE_TRY(json::readBool(value, "allow", rule.Allow));
    CORVELLE_TRY(json::readString(value, "path", rule.Path));
    if (auto it = value.find("regexp"); it != value.end() && !it->is_null()) {
        if (!it->is_object())
            return fail("json: cannot unmarshal " + std::string(it->type_name()) +
                        " into field regexp");
        rules::Regexp re;
        CORVELLE_TRY(json::readString(*it, "raw", re.Raw));
        rule.Regexp = std::move(re);
    }
    return rule;
}

json::Ordered ToJson(const std::optional<std::vector<Rule>>& rules) {
    if (!rules)
        return nullptr;
    // Made an array explicitly, because a default JSON value is null and an empty list would then
    // read back as a missing one.
    json::Ordered out = json::Ordered::array();
    for (const auto& rule : *rules)
        out.push_back(ToJson(rule));
    return out;
}

// There are three outcomes: an error, success without a list, and success with a list, which may
// be empty. One bad item fails the whole list.
Result<std::optional<std::vector<Rule>>> RulesFromJson(const nlohmann::json& value) {
    if (value.is_null())
        return std::optional<std::vector<Rule>>();
    if (!value.is_array())
        return fail("json: cannot unmarshal " + std::string(value.type_name()) +
                    " into field rules");
    std::vector<Rule> out;
    for (const auto& item : value) {
        auto rule = RuleFromJson(item);
        if (!rule)
            return fail(rule.error());
        out.push_back(std::move(*rule));
    }
    return std::optional<std::vector<Rule>>(std::move(out));
}

}  // namespace corvelle::fm::rules
