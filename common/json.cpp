/*
 * Wraps the JSON library for writing, parsing and reading single fields. Written text has the
 * characters special to HTML escaped. Parsing goes through a builder that forwards each event to
 * the library's own and refuses too deep nesting, so failures come back as a Result. The field
 * readers work on a parsed object and leave the caller's value alone when a field is absent or
 * null.
 */
#include "common/json.h"

#include <algorithm>

namespace corvelle::json {

namespace {
std::string htmlSafe(std::string text) {
    // "<", ">" and "&" can only occur inside strings in JSON text.
    auto special = [](char c) { return c == '<' || c == '>' || c == '&'; };
    // Most text has nothing to escape and is returned without building a second string.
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
    // -1 writes everything on one line, and `false` leaves non-ASCII text unescaped. With
    // `replace`, invalid UTF-8 becomes U+FFFD; the library's default would throw.
    return htmlSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string write(const nlohmann::json& value) {
    return htmlSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// Builds the document with the library's own builder, and stops the parse at
// the first array or object that would go deeper than kMaxDepth: nothing of
// a too deep text is kept, whatever its length.
template <class Json>
class DepthBoundedBuilder {
  public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    // `false` turns off the library's exceptions: a syntax error makes parse_error return false,
    // which ends the parse.
    explicit DepthBoundedBuilder(Json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    bool key(string_t& v) { return dom_.key(v); }
    // The depth is checked first, so the library never creates the container that goes too deep.
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::json::exception& ex) {
        return dom_.parse_error(position, token, ex);
    }

    bool tooDeep() const { return tooDeep_; }

  private:
    // depth_ counts the containers now open: "[[],[]]" goes 1, 2, 1, 2, 1, 0 and so reaches 2, not
    // 3. Returning false ends the parse, so tooDeep_ keeps its value for parseBounded to read.
    bool enter() {
        tooDeep_ = ++depth_ > kMaxDepth;
        return !tooDeep_;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int depth_ = 0;
    bool tooDeep_ = false;
};

template <class Json>
Result<Json> parseBounded(std::string_view text) {
    Json value;
    DepthBoundedBuilder<Json> builder(value);
    if (!Json::sax_parse(text, &builder)) {
        // sax_parse returns false for a refused depth and for bad syntax alike, so the flag has to
        // be asked first.
        if (builder.tooDeep()) {
            return fail("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels",
                        std::make_error_code(std::errc::invalid_argument));
        }
        // Empty or blank text gets its own message; text cut off midway, such as "{", is reported
        // as invalid JSON.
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
// A string in field "port" gives "json: cannot unmarshal string into field port of type int64".
std::string typeError(const char* key, const nlohmann::json& v, const char* want) {
    return std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key +
           " of type " + want;
}
}  // namespace

// A missing or null field succeeds and leaves `out` as it was, so callers can set a default first.
// A number with a fraction part, even 1.0, is a type error.
Result<> readInt(const nlohmann::json& obj, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return {};
    if (it->is_number_integer()) {
        // The parser stores non-negative integers as unsigned, so 9223372036854775808, one above
        // INT64_MAX, arrives here and would turn negative in get<int64_t>().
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
    // Numbers and strings are not converted: 1 and "true" are both type errors.
    if (!it->is_boolean())
        return fail(typeError(key, *it, "bool"));
    out = it->get<bool>();
    return {};
}

}  // namespace corvelle::json
