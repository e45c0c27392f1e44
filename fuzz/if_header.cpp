// The WebDAV If header parser: any text is a list of conditions or an error;
// every condition names either a state token or an entity tag, never both.
#include <cstdint>
#include <string_view>

#include "Process/filemanager/webdav/locks.h"
#include "fuzz/check.h"

using namespace corvelle::fm::webdav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view header(reinterpret_cast<const char*>(data), size);
    auto lists = parseIf(header);
    if (!lists)
        return 0;
    FUZZ_CHECK(!lists->empty());
    size_t conditions = 0;
    for (const auto& list : *lists) {
        FUZZ_CHECK(!list.conditions.empty());
        for (const auto& c : list.conditions) {
            FUZZ_CHECK(c.token.empty() != c.etag.empty());
            FUZZ_CHECK(c.token.size() + c.etag.size() < size);
            ++conditions;
        }
    }
    FUZZ_CHECK(submittedTokens(*lists).size() <= conditions);
    return 0;
}
