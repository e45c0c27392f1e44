// The search query grammar: any query parses into words (or one phrase) and
// type conditions that can be applied to any path.
#include <cstdint>
#include <string>
#include <string_view>

#include "Process/filemanager/search/search.h"
#include "fuzz/check.h"

using namespace corvelle::fm::search;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view query(reinterpret_cast<const char*>(data), size);
    auto options = parseSearch(query);
    // Words are split at spaces; only a quoted phrase keeps them, as the one term.
    for (const auto& term : options.Terms)
        FUZZ_CHECK(term.find(' ') == std::string::npos || options.Terms.size() == 1);
    // The query itself as a path, and a few ordinary ones.
    for (std::string_view path :
         {query, std::string_view("/a/b.jpg"), std::string_view("x.PDF"), std::string_view("")}) {
        for (const auto& condition : options.Conditions)
            (void)condition(path);
    }
    return 0;
}
