/*
 * Reads the service configuration from YAML text into a Conf and writes a Conf as such text.
 * parseConf loads the document, walks its top-level mapping and converts the three known keys with
 * scalarString and scalarBool; exceptions of yaml-cpp are caught there and returned as a failed
 * Result. encodeConf writes the same three keys and passes the strings through yamlScalar, which
 * quotes text that could be read as another type.
 */
#include "common/service_conf.h"

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <regex>

#include "common/paths.h"

namespace corvelle {

std::string confPath(std::string_view installDir) {
    return joinPath(joinPath(installDir, "conf"), "service.yaml");
}

namespace {

// A null value, as in "os:" with nothing after it, counts as an empty string. Scalar gives the
// text as written, so an unquoted 12 is read as "12".
Result<std::string> scalarString(const YAML::Node& node, const char* key) {
    if (node.IsNull())
        return std::string();
    if (!node.IsScalar())
        return fail(std::string("yaml: ") + key + ": expected a string");
    return node.Scalar();
}

Result<bool> scalarBool(const YAML::Node& node, const char* key) {
    if (node.IsNull())
        return false;
    bool value = false;
    // decode also accepts words such as yes and off. A list or mapping has no text to show, so the
    // message says "non-scalar" instead.
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
        return fail(std::string("yaml: ") + key + ": cannot read \"" +
                    (node.IsScalar() ? node.Scalar() : std::string("non-scalar")) +
                    "\" as a boolean");
    }
    return value;
}

}  // namespace

Result<Conf> parseConf(std::string_view yaml) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception& e) {
        return fail(std::string("yaml: ") + e.what());
    }
    Conf conf;
    // An empty document is not an error: the Conf keeps its defaults.
    if (!root || root.IsNull())
        return conf;
    if (!root.IsMap())
        return fail("yaml: the document is not a mapping");
    try {
        for (const auto& item : root) {
            // A YAML key may itself be a list or mapping. Such keys are skipped, as unknown names
            // are, so extra entries do not stop the file from loading.
            if (!item.first.IsScalar())
                continue;
            const std::string& key = item.first.Scalar();
            if (key == "data_dir") {
                auto v = scalarString(item.second, "data_dir");
                if (!v)
                    return fail(v.error());
                conf.DataDir = *v;
            } else if (key == "os") {
                auto v = scalarString(item.second, "os");
                if (!v)
                    return fail(v.error());
                conf.Os = *v;
            } else if (key == "is_logging") {
                auto v = scalarBool(item.second, "is_logging");
                if (!v)
                    return fail(v.error());
                conf.IsLogging = *v;
            }
        }
    } catch (const YAML::Exception& e) {
        return fail(std::string("yaml: ") + e.what());
    }
    return conf;
}

std::string yamlScalar(std::string_view value) {
    // Plain only for text that YAML reads back as this very string: no
    // indicator characters, no leading/trailing space, not a null, boolean or
    // number look-alike.
    static const std::regex plain(R"(^[A-Za-z0-9_./@^+][A-Za-z0-9_./@^+\- ]*$)");
    // Texts of allowed characters that YAML could take for something else: no, 1.5, 0x1F and
    // 2020-07-01 match and are quoted, while linux does not match and stays bare.
    static const std::regex special(
        R"(^(~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN)|0x[0-9a-fA-F_]+|0o?[0-7_]+|0b[01_]+|[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}.*)$)");
    std::string s(value);
    // An empty string goes to the quoted form, as nothing after the key would be a null.
    if (!s.empty() && s.back() != ' ' && std::regex_match(s, plain) &&
        !std::regex_match(s, special)) {
        return s;
    }
    std::string out = "\"";
    for (unsigned char c : value) {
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
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Other control bytes become a two-digit hex escape such as \x1B. c is unsigned,
                // so bytes of 0x80 and up are not below 0x20 and UTF-8 text is copied as it is.
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02X", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string encodeConf(const Conf& conf) {
    std::string out = "data_dir: " + yamlScalar(conf.DataDir) + "\n";
    out += std::string("is_logging: ") + (conf.IsLogging ? "true" : "false") + "\n";
    out += "os: " + yamlScalar(conf.Os) + "\n";
    return out;
}

}  // namespace corvelle
