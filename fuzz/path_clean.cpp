// Path cleaning of the file manager: whatever a request names, the cleaned
// path stays inside the root it is joined to.
#include <cstdint>
#include <string>
#include <string_view>

#include "Process/filemanager/scopedfs/scopedfs.h"
#include "Process/filemanager/users/users.h"
#include "fuzz/check.h"

using namespace corvelle::fm;

namespace {

bool hasElement(std::string_view path, std::string_view element) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        if (path.substr(start, slash - start) == element)
            return true;
        start = slash + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);

    // Made absolute, as every caller does: no "..", "." or empty element
    // survives, and cleaning again changes nothing.
    std::string inside = scopedfs::cleanPath("/" + std::string(name));
    FUZZ_CHECK(inside.starts_with('/'));
    FUZZ_CHECK(inside == "/" || !inside.ends_with('/'));
    FUZZ_CHECK(!hasElement(inside.substr(1), ".."));
    FUZZ_CHECK(!hasElement(inside.substr(1), "."));
    FUZZ_CHECK(inside == "/" || !hasElement(inside.substr(1), ""));
    FUZZ_CHECK(scopedfs::cleanPath(inside) == inside);

    // A relative path may keep leading ".." elements, but only leading ones.
    std::string relative = scopedfs::cleanPath(name);
    FUZZ_CHECK(!relative.empty());
    FUZZ_CHECK(scopedfs::cleanPath(relative) == relative);
    std::string_view rest = relative;
    while (rest == ".." || rest.starts_with("../"))
        rest.remove_prefix(rest.size() > 2 ? 3 : 2);
    FUZZ_CHECK(!hasElement(rest, ".."));

    // The full path of a name in a user's scope is the scope or below it.
    for (const char* scope : {"/srv/files", "/", "/srv/files/users/bob"}) {
        users::User user;
        user.Scope = scope;
        std::string full = users::FullPath(user, name);
        std::string root = scopedfs::cleanPath(scope);
        bool below = root == "/" ? full.starts_with('/') : full.starts_with(root + "/");
        FUZZ_CHECK(full == root || below);
        FUZZ_CHECK(!hasElement(full, ".."));
    }
    return 0;
}
