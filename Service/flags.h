// Command-line flags in the usual single-hyphen form: -name=value, or for
// string flags also "-name value"; a boolean flag alone means true. Parsing
// stops at the first argument that is not a flag, or after "--".
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvelle::service {

struct FlagSpec {
    std::string name;
    bool boolean = false;
    std::string usage;
};

struct ParsedFlags {
    std::vector<std::pair<std::string, std::string>> values;  // name, value as given
    std::vector<std::string> positional;
    bool has(const std::string& name) const;
    std::string get(const std::string& name) const;  // last value given, or empty
};

struct FlagError {
    std::string message;  // empty for a request for help
};

// Parses argv[1..]; on error or help returns the error to print before the usage.
std::variant<ParsedFlags, FlagError> parseFlags(const std::vector<FlagSpec>& specs,
                                                const std::vector<std::string>& args);

// "Usage of <program>:" followed by one entry per flag, sorted by name.
std::string flagUsage(const std::string& program, std::vector<FlagSpec> specs);

// Reads a boolean flag value: 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False.
std::optional<bool> parseBool(const std::string& text);

}  // namespace corvelle::service
