/*
 * Turns the text of a Range header into start and length pairs cut to the file's size, and formats
 * such a pair for the answer. parseRange walks the comma-separated elements once, using trimSpace
 * and parseDecimal on their parts. A syntax error ends the parse and discards the ranges found so
 * far, while a range that misses the file is only noted, since others may still fit.
 */
#include "Process/filemanager/http/range.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace corvelle::fm::http {

namespace {

// A non-negative decimal number made of digits only; nullopt on anything
// else or on overflow.
std::optional<uint64_t> parseDecimal(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    uint64_t v = 0;
    // from_chars accepts no plus sign or leading space, and no minus for an unsigned type;
    // comparing ptr with the end refuses trailing text such as "12x".
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Needs a length of at least 1, as the last byte is start + length - 1: start 500 and length 500
// of 1000 give "bytes 500-999/1000".
std::string ByteRange::contentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
}

std::vector<ByteRange> parseRange(std::string_view header, uint64_t size, RangeError& error) {
    error = RangeError::None;
    std::vector<ByteRange> ranges;
    if (!header.starts_with("bytes=")) {
        error = RangeError::Invalid;
        return {};
    }
    header.remove_prefix(6);
    bool noOverlap = false;
    while (true) {
        size_t comma = header.find(',');
        std::string_view spec = trimSpace(header.substr(0, comma));
        // Empty elements are skipped, so "bytes=0-1,,5-6" gives two ranges, and "bytes=" alone
        // gives none with the error still None.
        if (!spec.empty()) {
            size_t dash = spec.find('-');
            if (dash == std::string_view::npos) {
                error = RangeError::Invalid;
                return {};
            }
            std::string_view first = trimSpace(spec.substr(0, dash)),
                             last = trimSpace(spec.substr(dash + 1));
            ByteRange range;
            if (first.empty()) {
                // The last `last` bytes; a suffix of zero bytes asks for nothing.
                auto n = parseDecimal(last);
                if (!n) {
                    error = RangeError::Invalid;
                    return {};
                }
                if (*n == 0 || size == 0) {
                    noOverlap = true;
                } else {
                    // Capping at the size keeps the subtraction from wrapping: of 1000 bytes,
                    // "-300" gives start 700, and "-5000" the whole file.
                    uint64_t take = std::min(*n, size);
                    range.start = size - take;
                    range.length = take;
                    ranges.push_back(range);
                }
            } else {
                auto start = parseDecimal(first);
                if (!start) {
                    error = RangeError::Invalid;
                    return {};
                }
                std::optional<uint64_t> end;
                if (!last.empty()) {
                    end = parseDecimal(last);
                    if (!end || *end < *start) {
                        error = RangeError::Invalid;
                        return {};
                    }
                }
                // Also catches an empty file, so size - 1 below cannot wrap.
                if (*start >= size) {
                    noOverlap = true;
                } else {
                    range.start = *start;
                    // `end` is inclusive, hence the + 1 below: "900-2000" of 1000 bytes stops at
                    // 999 and has length 100.
                    uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
                    range.length = stop - *start + 1;
                    ranges.push_back(range);
                }
            }
        }
        if (comma == std::string_view::npos)
            break;
        header.remove_prefix(comma + 1);
    }
    if (noOverlap && ranges.empty())
        error = RangeError::NoOverlap;
    return ranges;
}

}  // namespace corvelle::fm::http
