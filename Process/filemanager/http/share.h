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

// Resolves the link named by the first element of the path and describes
// the item the rest of the path names inside the shared item (the shared item
// itself when there is no rest), with the owner as the request's user: the
// rest is cleaned and joined to the link's path, then checked by the owner's
// rules and the hidden names as an archive download of it from the shared
// folder would be (403), and must exist (404); a rest below a shared file is
// 404. With `expand`, a directory is read with its listing.
HandlerFunc withSharedEntry(HandlerFunc fn, bool expand = false);

// GET /api/public/thumb/{hash}[{path}]?pass=&size= (withSharedEntry): the
// thumbnail (serveThumbnail) of a shared file, or of a file inside a shared
// folder, after the password check of a download. It does not count as a
// download, and is refused (404) once the link's downloads are used up.
Status publicThumbHandler(ResponseWriter& w, Request& r, Data& d);

// GET /api/public/list/{hash}[{path}]?pass= (withSharedEntry, expanded): the
// visible entries of a shared folder or a folder inside it, as
// {"items":[{"name","isDir","size","modified"}]} (names only, never the
// owner's paths), after the password check of a download; not counted, and
// refused (404) once the link's downloads are used up. 400 for a file.
Status publicListHandler(ResponseWriter& w, Request& r, Data& d);

// POST /api/public/view/{hash}?pass= (withHashFile): viewing a shared file in
// the browser is one of the link's downloads. Counts it as a download does,
// then answers {"ticket": <text>, "expires": <Unix seconds>}: the ticket lets
// GET /api/public/view read the file for kViewTicketSeconds without counting
// again (a player's many range requests, a save from the viewer). 410 when
// the downloads were used up (the link is deleted), 400 for a directory.
Status publicViewTicketHandler(ResponseWriter& w, Request& r, Data& d);

// GET /api/public/view/{hash}?pass=&ticket=[&download=true] (withHashFile):
// the shared file under the password check and a valid ticket of this link
// (403 otherwise), with byte ranges. Only content that cannot run in this
// site is shown inline: video (MP4, WebM, Ogg, QuickTime), raster pictures
// and PDF under their own types, everything else as plain UTF-8 text; always
// with "X-Content-Type-Options: nosniff", and, except for PDF (whose viewer
// does not run in a sandbox), "Content-Security-Policy: sandbox".
// "download=true" asks for it as an attachment instead.
Status publicViewHandler(ResponseWriter& w, Request& r, Data& d);

// How long a view ticket is good for.
inline constexpr int64_t kViewTicketSeconds = 6 * 3600;

// Whether the operating system a User-Agent names is Android.
bool isAndroid(std::string_view userAgent);

}  // namespace corvelle::fm::http
