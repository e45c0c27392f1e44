// The Range header parser: for any header and file size the ranges it
// accepts are non-empty and lie inside the file, and an error leaves none.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "Process/filemanager/http/range.h"
#include "fuzz/check.h"

using namespace corvelle::fm::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the file's size: small sizes, edges and the largest.
    if (size < 1)
        return 0;
    static constexpr uint64_t kSizes[] = {0,         1, 2, 10, 1000, 1ULL << 32, UINT64_MAX - 1,
                                          UINT64_MAX};
    uint64_t fileSize = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
    std::string_view header(reinterpret_cast<const char*>(data) + 1, size - 1);
    RangeError error;
    auto ranges = parseRange(header, fileSize, error);
    if (error != RangeError::None) {
        FUZZ_CHECK(ranges.empty());
        return 0;
    }
    for (const auto& r : ranges) {
        FUZZ_CHECK(r.length > 0);
        FUZZ_CHECK(r.start < fileSize);
        FUZZ_CHECK(r.length <= fileSize - r.start);
        FUZZ_CHECK(!r.contentRange(fileSize).empty());
    }
    return 0;
}
