// Decoding of the text forms that requests carry: percent-escapes, form
// fields ("a=1&b=2") and cookie headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvelle::url {

// Percent-decoding with "+" as a space; invalid escapes are kept as they are.
std::string decodeFormComponent(std::string_view text);

// Percent-decoding of a URL path; an invalid escape is an error.
Result<std::string> decodePath(std::string_view raw);

// The first value of `name` in URL-encoded fields ("a=1&b=2"), decoded.
std::optional<std::string> formField(std::string_view encoded, std::string_view name);

// The value of cookie `name` in a Cookie header value, or empty.
std::string cookieValue(std::string_view header, std::string_view name);

}  // namespace corvelle::url
