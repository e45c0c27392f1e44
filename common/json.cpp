#include "common/json.h"

#include <algorithm>

namespace corvelle::json {

namespace {
std::string htmlSafe(std::string text) {
    // "<", ">" and "&" can only occur inside strings in JSON text.
    auto special = [](char c) { return c == '<' || c == '>' || c == '&'; };
    if (std::none_of(text.begin(), text.end(), special))
        return text;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}
}  // namespace

std::string write(const Ordered& value) {
    return htmlSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string write(const nlohmann::json& value) {
    return htmlSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// The parser itself does not recurse; a callback refuses every array or
// object that would open deeper than kMaxDepth, before it is built.
template <class Json>
Result<Json> parseBounded(std::string_view text) {
    bool tooDeep = false;
    auto limit = [&tooDeep](int depth, typename Json::parse_event_t event, Json&) {
        bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= kMaxDepth) {
            tooDeep = true;
            return false;
        }
        return !tooDeep;
    };
    auto value = Json::parse(text, limit, false);
    if (tooDeep)
        return fail("JSON nested too deeply", std::make_error_code(std::errc::invalid_argument));
    if (value.is_discarded()) {
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            return fail("unexpected end of JSON input");
        }
        return fail("invalid JSON");
    }
    return value;
}

}  // namespace

Result<nlohmann::json> parse(std::string_view text) {
    return parseBounded<nlohmann::json>(text);
}

Result<Ordered> parseOrdered(std::string_view text) {
    return parseBounded<Ordered>(text);
}

namespace {
std::string typeError(const char* key, const nlohmann::json& v, const char* want) {
    return std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key +
           " of type " + want;
}
}  // namespace

Result<> readInt(const nlohmann::json& obj, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return {};
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
            return fail(std::string("json: number out of range for field ") + key);
        }
        out = it->get<int64_t>();
        return {};
    }
    return fail(typeError(key, *it, "int64"));
}

Result<> readString(const nlohmann::json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return {};
    if (!it->is_string())
        return fail(typeError(key, *it, "string"));
    out = it->get<std::string>();
    return {};
}

Result<> readBool(const nlohmann::json& obj, const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return {};
    if (!it->is_boolean())
        return fail(typeError(key, *it, "bool"));
    out = it->get<bool>();
    return {};
}

}  // namespace corvelle::json
