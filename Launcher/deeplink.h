// Deep links: the launcher's first argument, "corvellelauncher:" followed by
// key=value items separated by ";", and the start request they ask for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvelle::launcher {

inline constexpr std::string_view schemePrefix = "corvellelauncher:";

struct StartRequest {
    bool start = false;
    int64_t serviceId = 0;
    std::string cookieName;
    std::string cookieValue;
    bool operator==(const StartRequest&) const = default;
};

// The prefix is removed when the argument is longer than 16 bytes and starts
// with it. Only items of exactly two "="-separated parts count; keys are
// compared exactly, values are taken as they are; later items win.
StartRequest parse(std::string_view argument);

// A decimal signed 64-bit number; other text gives 0, a number beyond the
// range the nearest limit.
int64_t parseServiceId(std::string_view text);

// The form body of POST /start: service_id, auth_cookie_name, auth_cookie_value.
std::string startForm(const StartRequest& request);

// application/x-www-form-urlencoded escaping of one component.
std::string formEscape(std::string_view text);

}  // namespace corvelle::launcher
