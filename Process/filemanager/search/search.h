// Search: finds the files and directories below a directory of a user's
// scope whose path contains the words of a query, optionally restricted to
// kinds of file ("type:image", "type:pdf"), case-insensitive unless the query
// says "case:sensitive".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Process/filemanager/files/files.h"
#include "Process/filemanager/scopedfs/scopedfs.h"
#include "common/result.h"

namespace corvelle::fm::search {

// A test on a path (already lower-cased unless the search is case-sensitive).
using condition = std::function<bool(std::string_view path)>;

struct searchOptions {
    bool CaseSensitive = false;
    std::vector<condition> Conditions;  // a path passes when any holds, or when there are none
    std::vector<std::string> Terms;     // a path is a hit when it contains any of them
};

// Parses a query: "case:sensitive" / "case:insensitive", "type:<word>"
// conditions, then either one quoted phrase or words split at single spaces.
searchOptions parseSearch(std::string_view value);

// The MIME type registered for the path's extension begins with "image",
// "audio" or "video" (no content sniffing).
condition imageCondition();
condition audioCondition();
condition videoCondition();
// The path's extension is "." + ext exactly.
condition extensionCondition(std::string ext);

// Receives one hit: its path (relative to the searched directory unless that
// is the scope root) and whether it is a directory. A failure ends the walk.
using Report = std::function<Result<>(std::string_view path, bool dir)>;

// Walks the tree below `scope` (depth first, a directory before its
// contents, names in bytewise order, symbolic links never followed,
// unreadable directories skipped) and reports every entry that the checker
// allows and that matches the query. A missing directory finds nothing.
Result<> Search(scopedfs::FileSystem& fs, std::string_view scope, std::string_view query,
                const files::Checker& check, const Report& report);

}  // namespace corvelle::fm::search
