// Failures as values: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace corvelle {

// An error: a human-readable text (what callers log or show) and, where the
// failure came from the operating system, its error code so that callers can
// tell "does not exist" from "permission denied" without parsing text.
class Error {
  public:
    Error() = default;
    explicit Error(std::string message, std::error_code code = {})
        : message_(std::move(message)), code_(code) {}

    // "<context>: <text of errno>", e.g. "open /x: no such file or directory".
    static Error fromErrno(std::string_view context, int err);

    const std::string& message() const { return message_; }
    std::error_code code() const { return code_; }
    bool is(std::errc e) const { return code_ == std::make_error_condition(e); }

    // A copy with "<prefix>: " in front of the text; the code is kept.
    Error wrap(std::string_view prefix) const;

  private:
    std::string message_;
    std::error_code code_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, std::error_code code = {}) {
    return std::unexpected(Error(std::move(message), code));
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected(std::move(e));
}
inline std::unexpected<Error> failErrno(std::string_view context, int err) {
    return std::unexpected(Error::fromErrno(context, err));
}

// Lower-case operating-system text of an errno value ("no such file or directory").
std::string errnoText(int err);

}  // namespace corvelle

// Returns the error of a failed Result expression from the enclosing function.
#define CORVELLE_TRY(expr)                       \
    do {                                         \
        if (auto r_ = (expr); !r_)               \
            return ::corvelle::fail(r_.error()); \
    } while (0)
