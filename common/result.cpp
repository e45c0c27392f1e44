/*
 * Builds error texts of the form "context: reason" and carries the error code along, so that
 * callers can add context with wrap and still test the code.
 */
#include "common/result.h"

#include <cctype>
#include <cstring>

namespace corvelle {

std::string errnoText(int err) {
    std::string text = std::strerror(err);
    // A capital second letter marks an abbreviation, which is kept; "No such file" becomes "no
    // such file".
    if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

Error Error::fromErrno(std::string_view context, int err) {
    std::string message(context);
    message += ": ";
    message += errnoText(err);
    return Error(std::move(message), std::error_code(err, std::generic_category()));
}

Error Error::wrap(std::string_view prefix) const {
    std::string message(prefix);
    message += ": ";
    message += message_;
    return Error(std::move(message), code_);
}

}  // namespace corvelle
