/*
 * Reads a start request out of the launcher's argument and writes one as a form body. parse cuts
 * the argument at ";" and each item at "=", dropping items that do not fit, so malformed input
 * yields defaults rather than an error. Values are not decoded on the way in but are escaped on
 * the way out: "a%20b" is sent as "a%2520b".
 */
#include "Launcher/deeplink.h"

#include <charconv>
#include <limits>
#include <vector>

namespace corvelle::launcher {
namespace {

// The parts are views into text and must not outlive it. Empty parts are kept, so n separators
// give n + 1 parts and empty text gives one.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

int64_t parseServiceId(std::string_view text) {
    bool negative = false;
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Handles empty text and a lone sign, which also makes text[0] below valid.
    if (digits.empty())
        return 0;
    for (char c : digits)
        if (c < '0' || c > '9')
            return 0;
    int64_t value = 0;
    // from_chars accepts "-" but not "+", so a plus is skipped. The digit check has already turned
    // away "+-5", which would otherwise read as -5.
    auto [ptr, ec] =
        std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    if (ec != std::errc() || ptr != text.data() + text.size())
        return 0;
    return value;
}

StartRequest parse(std::string_view argument) {
    if (argument.size() > 16 && argument.starts_with(schemePrefix))
        argument.remove_prefix(schemePrefix.size());
    StartRequest request;
    for (std::string_view item : split(argument, ';')) {
        auto kv = split(item, '=');
        if (kv.size() != 2)
            continue;
        // The value is not looked at: "start=" sets the flag just as "start=1" does, but a bare
        // "start" is a single part and was skipped.
        if (kv[0] == "start")
            request.start = true;
        else if (kv[0] == "startServiceId")
            request.serviceId = parseServiceId(kv[1]);
        else if (kv[0] == "startAuthCookieName")
            request.cookieName = std::string(kv[1]);
        else if (kv[0] == "startAuthCookieValue")
            request.cookieValue = std::string(kv[1]);
    }
    return request;
}

std::string formEscape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps c >> 4 within 0 to 15 for bytes above 127; 0xC3 gives "%C3".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string startForm(const StartRequest& request) {
    // Fields in key order, as an encoded form map is written.
    return "auth_cookie_name=" + formEscape(request.cookieName) +
           "&auth_cookie_value=" + formEscape(request.cookieValue) +
           "&service_id=" + std::to_string(request.serviceId);
}

}  // namespace corvelle::launcher
