#include "Process/filemanager/thumbs/libvips.h"

#include <dlfcn.h>

#include <string>

namespace corvelle::fm::thumbs {

namespace {

// The library's ABI version, unchanged since libvips 8.0.
constexpr const char* kSoname = "libvips.so.42";

struct Loaded {
    LibVips functions;
    std::string error;
};

Loaded load() {
    Loaded loaded;
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        loaded.error = std::string("thumbs: cannot load ") + kSoname + ": " + (text ? text : "");
        return loaded;
    }
    // The handle stays open for the life of the process. GLib's functions
    // are found through the library's own dependencies.
#define CORVELLE_LIBVIPS_RESOLVE(name)                                                     \
    if (loaded.error.empty()) {                                                            \
        loaded.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
        if (loaded.functions.name == nullptr)                                              \
            loaded.error = std::string("thumbs: ") + kSoname + " has no " #name;           \
    }
    CORVELLE_LIBVIPS_FUNCTIONS(CORVELLE_LIBVIPS_RESOLVE)
#undef CORVELLE_LIBVIPS_RESOLVE
    if (!loaded.error.empty())
        return loaded;
    const LibVips& v = loaded.functions;
    if (v.vips_init("corvelle") != 0) {
        loaded.error = std::string("thumbs: vips_init: ") + v.vips_error_buffer();
        return loaded;
    }
    // Its warnings about damaged pictures would go to standard error, which
    // is the log; a damaged picture fails its thumbnail with an error anyway.
    v.g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    v.vips_block_untrusted_set(TRUE);
    v.vips_cache_set_max(0);
    v.vips_concurrency_set(1);
    return loaded;
}

}  // namespace

Result<const LibVips*> LoadLibVips() {
    static const Loaded loaded = load();
    if (!loaded.error.empty())
        return fail(loaded.error);
    return &loaded.functions;
}

}  // namespace corvelle::fm::thumbs
