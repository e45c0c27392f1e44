// JSON helpers: compact writing with HTML-safe escapes, typed field reading.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvelle::json {

using Ordered = nlohmann::ordered_json;

// Compact JSON; "<", ">" and "&" inside strings become \u003c, \u003e, \u0026.
// Invalid UTF-8 is replaced by U+FFFD instead of failing.
std::string write(const Ordered& value);
std::string write(const nlohmann::json& value);

// The deepest nesting of arrays and objects a parsed document may have.
// Copying, comparing and writing a value recurse once per level, so a deeper
// document from outside could exhaust the stack; no record of ours nests
// more than a few levels. Deeper input is refused as it is read, before it
// costs memory.
inline constexpr int kMaxDepth = 64;

// Parses a whole document; an empty text, trailing garbage or nesting deeper
// than kMaxDepth is an error (std::errc::invalid_argument for the last).
// Every JSON text from outside the program is read through these two.
Result<nlohmann::json> parse(std::string_view text);
Result<Ordered> parseOrdered(std::string_view text);

// Field readers in the manner of the cloud's records: a missing key or null
// leaves the target unchanged (zero), a value of another type is an error.
Result<> readInt(const nlohmann::json& obj, const char* key, int64_t& out);
Result<> readString(const nlohmann::json& obj, const char* key, std::string& out);
Result<> readBool(const nlohmann::json& obj, const char* key, bool& out);

}  // namespace corvelle::json
