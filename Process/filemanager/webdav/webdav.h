// A WebDAV server (RFC 4918, classes 1 and 2) over a scoped filesystem.
//
// Methods: OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND,
// PROPPATCH, LOCK, UNLOCK. Dead properties are kept in "user." extended
// attributes of the files; locks live in memory. Every file access goes
// through the given filesystem; a name that it refuses as missing is missing
// for the client too, and directory listings leave out entries that it does
// not list.
//
// PUT, COPY and MOVE replace their target in one step: the body or the copy
// goes to new content beside the target (scopedfs::Writer, or a directory
// under a temporary name) that takes the target's place only once it is
// complete, so a failed, cut-off or killed request leaves the old target.
// Listings leave temporaries out. Multi-status answers are written while the
// tree is walked, never built whole.
#pragma once

#include <memory>
#include <string>

#include "Process/filemanager/http/server.h"
#include "Process/filemanager/scopedfs/scopedfs.h"
#include "Process/filemanager/webdav/locks.h"

namespace corvelle::fm::webdav {

struct Options {
    // The URL path the tree is served under ("/sync"); requests outside it
    // answer 404. Empty: the whole URL space.
    std::string prefix;
    std::shared_ptr<scopedfs::FileSystem> fs;
    std::shared_ptr<LockSystem> locks;  // made when not given
};

// XML request bodies are refused beyond this size (413).
inline constexpr size_t kXmlBodyLimit = 1 << 20;

http::Handler NewHandler(Options options);

// The name of the extended attribute holding the dead property {ns}local.
std::string propertyAttribute(std::string_view ns, std::string_view local);

}  // namespace corvelle::fm::webdav
