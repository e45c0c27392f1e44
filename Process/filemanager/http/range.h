// The byte ranges of a Range request header (RFC 7233).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::fm::http {

// One satisfiable range of a file: at least one byte, all inside the file.
struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
    // "bytes <first>-<last>/<size>"
    std::string contentRange(uint64_t size) const;
};

// `s` without the spaces and tabs around it (a header field's optional white
// space).
std::string_view trimSpace(std::string_view s);

enum class RangeError { None, Invalid, NoOverlap };

// The ranges of a "bytes=" Range header for a file of `size` bytes, in the
// order asked. Ranges starting beyond the end are dropped; when nothing else
// is left, the error is NoOverlap. A malformed range, or another unit, makes
// the whole header Invalid.
std::vector<ByteRange> parseRange(std::string_view header, uint64_t size, RangeError& error);

}  // namespace corvelle::fm::http
