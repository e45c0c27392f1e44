// Copies and replacing writes inside a scoped filesystem.
//
// A file is never rewritten in place: new content goes to a scopedfs::Writer
// (an unnamed file in the same directory), which is put in place over the
// target only once it is complete. A copy or an upload that fails or is cut
// off therefore leaves the previous file as it was, and leaves no partial
// file behind, not even when the process is killed.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Process/filemanager/scopedfs/scopedfs.h"
#include "common/result.h"

namespace corvelle::fm::fileutils {

// Size of the buffer that uploads and copies stream through.
inline constexpr size_t kCopyBuffer = 256 * 1024;

// Fills the buffer with up to `size` bytes; 0 at the end of the data.
using Source = std::function<Result<size_t>(char* buffer, size_t size)>;

// Writes everything `source` gives into `path` and returns the stat of the
// finished file. Missing parent directories are made (mode 0777); when the
// write fails, the directories made for it are removed again if still empty.
// The file gets `perm` when given, else the permission bits of the file it
// replaces, else 0666 (before the process umask).
Result<struct stat> WriteFile(scopedfs::FileSystem& fs, std::string_view path, const Source& source,
                              std::optional<mode_t> perm = std::nullopt);

// Copies a file or a directory tree. Both paths are cleaned first; the scope
// root as source or destination, the same path twice, and a directory copied
// into itself fail with "invalid argument".
Result<> Copy(scopedfs::FileSystem& fs, std::string_view from, std::string_view to);

// Copies a directory tree into `to` (made with the source's permission bits,
// merged into when it exists). Children that fail do not stop the others;
// the result then carries every failure's text, one per line. Symbolic links
// to files are copied as files with the target's content; links to
// directories are not followed and count as failures.
Result<> CopyDir(scopedfs::FileSystem& fs, std::string_view from, std::string_view to);

// Copies one file's content and permission bits (replacing `to` only on success).
Result<> CopyFile(scopedfs::FileSystem& fs, std::string_view from, std::string_view to);

}  // namespace corvelle::fm::fileutils
