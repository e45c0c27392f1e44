// Raw downloads: a file as it is (byte ranges, conditional requests), or a
// directory or a selection inside it as one archive streamed while it is
// written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Process/filemanager/archive/archive.h"
#include "Process/filemanager/files/files.h"
#include "Process/filemanager/http/handle.h"

namespace corvelle::fm::http {

// GET /api/raw{path} (withUser): 202 without the download permission;
// otherwise the path is described (403 denied, 404 missing) and handed to
// rawDirHandler or rawFileHandler. Dot segments of the path are resolved
// before anything else, so the access check sees the path that is served.
Status rawHandler(ResponseWriter& w, Request& r, Data& d);

// What GET /api/raw{path} serves, after the checks of rawHandler: the
// download permission (202 without it), then the cleaned path described
// under the request's access check (403 denied, 404 missing). Other routes
// that give out file content use it for the same checks.
std::expected<files::FileInfo, Status> rawTarget(const Request& r, Data& d);

// A described file opened to be served, with its status as opened.
struct OpenedFile {
    scopedfs::File file;
    struct stat st;
};

// Opens the file without blocking (so that a named pipe cannot hang the
// request) and checks that what was opened is a regular file. Answers: an
// open error by its kind, a failed status 500, anything not regular
// `notRegular`.
std::expected<OpenedFile, Status> openRegular(const files::FileInfo& file, int notRegular);

// Serves one file; "inline=true" shows it in the browser instead of saving it.
Status rawFileHandler(ResponseWriter& w, Request& r, const files::FileInfo& file);

// Streams the directory, or the selection in "files", as the archive "algo"
// names. A failure after the archive has started cuts the answer off.
Status rawDirHandler(ResponseWriter& w, Request& r, Data& d, const files::FileInfo& file);

// The selection: "files" split at ",", each element percent-decoded once more
// ("+" kept), made absolute, cleaned and joined to the directory's path; an
// empty element names the directory itself. A bad escape fails.
Result<std::vector<std::string>> parseQueryFiles(const Request& r, const files::FileInfo& file);

// The archive format "algo" asks for (see archive::ParseFormat).
Result<archive::Format> parseQueryAlgorithm(const Request& r);

// Adds the path (and, for a directory, everything below it) to the archive.
// Paths the access check denies are left out with their subtrees. Entry names
// are the full paths inside the scope without the leading "/"; the scope
// root itself is named after its directory. A directory met again below
// itself (through a symbolic link) is written but not entered again. Only
// regular files are opened.
// Files are read through the request user's filesystem.
Result<> addFile(archive::Writer& writer, Data& d, std::string path);

// The next-to-last element of the path split at "/", or the whole path when
// it has no "/".
std::string ifPathWithName(const Request& r);

// A name percent-encoded as a URL path segment (letters, digits and
// "-_.~$&+:=@" kept; every other byte as "%XX").
std::string pathEscape(std::string_view name);

// "attachment; filename*=utf-8''" and the escaped name.
std::string attachmentDisposition(std::string_view name);

}  // namespace corvelle::fm::http
