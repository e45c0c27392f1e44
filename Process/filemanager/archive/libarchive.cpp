/*
 * Opens libarchive with dlopen and resolves the functions in the header's list into a table of
 * pointers. LoadLibArchive does this once and keeps the outcome, table or error text, in a
 * function-local static, so a failed load is not tried again.
 */
#include "Process/filemanager/archive/libarchive.h"

#include <dlfcn.h>

namespace corvelle::fm::archive {

namespace {

// The library's ABI version, unchanged since libarchive 3.0.
constexpr const char* kSoname = "libarchive.so.13";

struct Loaded {
    LibArchive functions;
    std::string error;
};

Loaded load() {
    Loaded loaded;
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        loaded.error = std::string("archive: cannot load ") + kSoname + ": " + (text ? text : "");
        return loaded;
    }
    // The handle stays open for the life of the process.
#define CORVELLE_LIBARCHIVE_RESOLVE(name)                                                  \
    if (loaded.error.empty()) {                                                            \
        loaded.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
        if (loaded.functions.name == nullptr)                                              \
            loaded.error = std::string("archive: ") + kSoname + " has no " #name;          \
    }
    // Each entry expands to a lookup that is skipped once error is set, so the text names the
    // first function missing. The decltype cast gives the pointer the signature declared in
    // libarchive's headers.
    CORVELLE_LIBARCHIVE_FUNCTIONS(CORVELLE_LIBARCHIVE_RESOLVE)
#undef CORVELLE_LIBARCHIVE_RESOLVE
    return loaded;
}

}  // namespace

Result<const LibArchive*> LoadLibArchive() {
    static const Loaded loaded = load();
    if (!loaded.error.empty())
        return fail(loaded.error);
    return &loaded.functions;
}

}  // namespace corvelle::fm::archive
