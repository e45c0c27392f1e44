// libarchive, loaded when the first archive is made. Linked in, it would
// bring XML, ICU and the compressors it links into every file manager, about
// 1.4 MiB resident, whether or not anyone ever downloads an archive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "common/result.h"

namespace corvelle::fm::archive {

// The functions the writers use.
#define CORVELLE_LIBARCHIVE_FUNCTIONS(X)         \
    X(archive_entry_copy_pathname)               \
    X(archive_entry_free)                        \
    X(archive_entry_new)                         \
    X(archive_entry_set_filetype)                \
    X(archive_entry_set_gid)                     \
    X(archive_entry_set_mtime)                   \
    X(archive_entry_set_perm)                    \
    X(archive_entry_set_rdev)                    \
    X(archive_entry_set_size)                    \
    X(archive_entry_set_uid)                     \
    X(archive_error_string)                      \
    X(archive_write_close)                       \
    X(archive_write_data)                        \
    X(archive_write_finish_entry)                \
    X(archive_write_free)                        \
    X(archive_write_header)                      \
    X(archive_write_new)                         \
    X(archive_write_open2)                       \
    X(archive_write_set_bytes_in_last_block)     \
    X(archive_write_set_bytes_per_block)         \
    X(archive_write_set_format_option)           \
    X(archive_write_set_format_pax_restricted)   \
    X(archive_write_set_format_zip)              \
    X(archive_write_zip_set_compression_deflate) \
    X(archive_write_zip_set_compression_store)

struct LibArchive {
#define CORVELLE_LIBARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
    CORVELLE_LIBARCHIVE_FUNCTIONS(CORVELLE_LIBARCHIVE_MEMBER)
#undef CORVELLE_LIBARCHIVE_MEMBER
};

// Loads the library on the first call (from any thread); later calls give
// the same table, or the same error.
Result<const LibArchive*> LoadLibArchive();

}  // namespace corvelle::fm::archive
