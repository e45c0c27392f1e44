// Share links: managing a user's links, and the public routes that describe
// and download a shared item without signing in.
#pragma once

#include <string_view>

#include "Process/filemanager/files/files.h"
#include "Process/filemanager/http/handle.h"
#include "Process/filemanager/share/share.h"

namespace corvelle::fm::http {

// GET /api/share{path} (withPermShare): the caller's links for the path, [] when none.
Status shareGetsHandler(ResponseWriter& w, Request& r, Data& d);
// POST /api/share{path}?expires={n}&unit={unit} (withPermShare): a new link,
// or, without expires, the caller's permanent link of the path as the text
// "/share/<hash>". A path with "." or ".." elements is refused (400).
Status sharePostHandler(ResponseWriter& w, Request& r, Data& d);
// DELETE /api/share/{hash} (withPermShare): only the link's owner or an
// administrator may delete it (403 otherwise).
Status shareDeleteHandler(ResponseWriter& w, Request& r, Data& d);

// What withHashFile hands on in Data::raw.
struct SharedItem {
    share::Link link;
    files::FileInfo file;
};

// Resolves the link of the path (the whole path as a hash, else its
// next-to-last element), makes the link's owner the request's user and
// describes the shared item with the owner's access check.
HandlerFunc withHashFile(HandlerFunc fn);

// GET /api/public/share/{hash}[/{name}]?pass=: the item's description, or the
// password-error object.
Status publicShareHandler(ResponseWriter& w, Request& r, Data& d);
// GET /api/public/dl/{hash}[/{name}]?pass=: counts the download (one allowed,
// two for Android), then serves the file or an archive of the directory;
// 302 to /share/{hash} once the downloads are used up.
Status publicDlHandler(ResponseWriter& w, Request& r, Data& d);

// GET /api/public/thumb/{hash}?pass=&size= (withHashFile): the thumbnail of
// a shared file (serveThumbnail), after the password check of a download.
// It does not count as a download, and is refused (404) once the link's
// downloads are used up.
Status publicThumbHandler(ResponseWriter& w, Request& r, Data& d);

// Whether the operating system a User-Agent names is Android.
bool isAndroid(std::string_view userAgent);

}  // namespace corvelle::fm::http
