// libvips, loaded when the first thumbnail is made. Linked in, it would bring
// GLib, Cairo, Pango, librsvg, TIFF, OpenEXR, HDF5 and some eighty more
// libraries into every file manager, whether or not anyone ever looks at a
// picture.
#pragma once

#include <vips/vips.h>

#include "common/result.h"

namespace corvelle::fm::thumbs {

// The functions the thumbnailer uses.
#define CORVELLE_LIBVIPS_FUNCTIONS(X)  \
    X(vips_init)                       \
    X(vips_block_untrusted_set)        \
    X(vips_cache_set_max)              \
    X(vips_concurrency_set)            \
    X(vips_error_buffer)               \
    X(vips_error_clear)                \
    X(vips_source_new_from_descriptor) \
    X(vips_foreign_find_load_source)   \
    X(vips_image_new_from_source)      \
    X(vips_image_get_width)            \
    X(vips_image_get_height)           \
    X(vips_thumbnail_source)           \
    X(vips_webpsave_buffer)            \
    X(vips_thread_shutdown)            \
    X(g_object_unref)                  \
    X(g_free)                          \
    X(g_log_set_handler)

struct LibVips {
#define CORVELLE_LIBVIPS_MEMBER(name) decltype(&::name) name = nullptr;
    CORVELLE_LIBVIPS_FUNCTIONS(CORVELLE_LIBVIPS_MEMBER)
#undef CORVELLE_LIBVIPS_MEMBER
};

// Loads and starts the library on the first call (from any thread): no
// operation cache, one worker thread per operation, and the loaders that
// libvips marks as unsafe for untrusted input blocked. Later calls give the
// same table, or the same error.
Result<const LibVips*> LoadLibVips();

}  // namespace corvelle::fm::thumbs
