// Standard HTTP reason phrases.
#pragma once

#include <string_view>

namespace corvelle::http {

// The standard reason phrase of a status code ("Not Found" for 404); empty for
// a code without one.
std::string_view statusText(int status);

}  // namespace corvelle::http
