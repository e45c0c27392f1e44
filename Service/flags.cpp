/*
 * Turns an argument list into flag values and positional arguments, and formats the usage text.
 * parseFlags makes one pass from the left and looks each name up in the given specs; the first bad
 * flag ends it with a FlagError. Values are kept in the order given, repeats included, and has and
 * get search that list by name.
 */
#include "Service/flags.h"

#include <algorithm>

namespace corvelle::service {

bool ParsedFlags::has(const std::string& name) const {
    return std::any_of(values.begin(), values.end(),
                       [&](const auto& v) { return v.first == name; });
}

std::string ParsedFlags::get(const std::string& name) const {
    std::string out;
    for (const auto& [k, v] : values) {
        if (k == name)
            out = v;
    }
    return out;
}

std::optional<bool> parseBool(const std::string& text) {
    if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
        text == "True") {
        return true;
    }
    if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
        text == "False") {
        return false;
    }
    return std::nullopt;
}

std::variant<ParsedFlags, FlagError> parseFlags(const std::vector<FlagSpec>& specs,
                                                const std::vector<std::string>& args) {
    ParsedFlags out;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" or an empty argument counts as positional; i stays on it, so the loop after
        // this one collects it.
        if (arg.size() < 2 || arg[0] != '-')
            break;
        size_t hyphens = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) {  // "--" ends the flags
                ++i;
                break;
            }
            hyphens = 2;
        }
        std::string name = arg.substr(hyphens);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return FlagError{"bad flag syntax: " + arg};
        }
        std::optional<std::string> value;
        // Only the first = splits, so -a=b=c has the value b=c, and -a= has an empty value, which
        // is not the same as none.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        auto spec = std::find_if(specs.begin(), specs.end(),
                                 [&](const FlagSpec& s) { return s.name == name; });
        if (spec == specs.end()) {
            if (name == "help" || name == "h")
                return FlagError{""};
            return FlagError{"flag provided but not defined: -" + name};
        }
        // A boolean flag takes no value from the next argument: -writeConf false stores "true",
        // and false becomes the first positional argument.
        if (spec->boolean) {
            if (!value)
                value = "true";
            auto b = parseBool(*value);
            if (!b) {
                return FlagError{"invalid boolean value \"" + *value + "\" for -" + name +
                                 ": parse error"};
            }
            // Stored in one spelling, so callers can compare with "true" whatever was typed: T
            // becomes "true".
            out.values.emplace_back(name, *b ? "true" : "false");
        } else {
            if (!value) {
                if (i + 1 >= args.size())
                    return FlagError{"flag needs an argument: -" + name};
                // Taken as it stands even when it begins with a hyphen: -writeDataDir -writeConf
                // stores "-writeConf" as the directory.
                value = args[++i];
            }
            out.values.emplace_back(name, *value);
        }
    }
    for (; i < args.size(); ++i)
        out.positional.push_back(args[i]);
    return out;
}

std::string flagUsage(const std::string& program, std::vector<FlagSpec> specs) {
    std::sort(specs.begin(), specs.end(),
              [](const FlagSpec& a, const FlagSpec& b) { return a.name < b.name; });
    std::string out = "Usage of " + program + ":\n";
    for (const auto& s : specs) {
        std::string line = "  -" + s.name;
        if (!s.boolean)
            line += " string";
        // A line of up to four characters, such as "  -x", has its usage on the same line after a
        // tab.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += s.usage;
        out += line + "\n";
    }
    return out;
}

}  // namespace corvelle::service
