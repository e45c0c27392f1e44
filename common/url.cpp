/*
 * Decodes percent-escapes and picks single fields out of form and cookie text. Both decoders share
 * validEscape and escaped but differ on bad input: the form decoder copies it through, the path
 * decoder fails. formField cuts at "&" and "=" before decoding, so an escaped "%26" inside a value
 * cannot split it.
 */
#include "common/url.h"

namespace corvelle::url {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool validEscape(std::string_view s, size_t i) {
    return i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

// Needs validEscape to have passed for the same position. "%2F" gives 2 * 16 + 15 = 47, which is
// "/".
char escaped(std::string_view s, size_t i) {
    return static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
}
}  // namespace

std::string decodeFormComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && validEscape(text, i)) {
            out += escaped(text, i);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

Result<std::string> decodePath(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // A "+" is copied as it is; it stands for a space only in form data.
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        if (!validEscape(raw, i)) {
            return fail("invalid URL escape \"" + std::string(raw.substr(i, 3)) + "\"");
        }
        out += escaped(raw, i);
        i += 2;
    }
    return out;
}

std::optional<std::string> formField(std::string_view encoded, std::string_view name) {
    size_t start = 0;
    while (start <= encoded.size()) {
        size_t end = encoded.find('&', start);
        if (end == std::string_view::npos)
            end = encoded.size();
        std::string_view pair = encoded.substr(start, end - start);
        if (!pair.empty()) {
            auto eq = pair.find('=');
            // The name is decoded before comparing, so an escaped spelling matches too. A field
            // without "=" gives an empty string, which differs from the nullopt of an absent one.
            if (decodeFormComponent(pair.substr(0, eq)) == name) {
                return eq == std::string_view::npos ? std::string()
                                                    : decodeFormComponent(pair.substr(eq + 1));
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string cookieValue(std::string_view header, std::string_view name) {
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string_view::npos)
            end = header.size();
        std::string_view item = header.substr(pos, end - pos);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        // Cut at the first "=" only, and not decoded: for "a=1; b=x=y", cookie b gives "x=y".
        // Items without "=" are skipped.
        auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name) {
            return std::string(item.substr(eq + 1));
        }
        pos = end + 1;
    }
    return {};
}

}  // namespace corvelle::url
