// The resource API under /api/resources (inside withUser, the prefix
// removed): the rest of the path names a file or directory of the user's
// scope.
#pragma once

#include "Process/filemanager/http/handle.h"

namespace corvelle::fm::http {

// GET: the description of a file (with its content, or with the checksum
// named by the query parameter "checksum") or the listing of a directory,
// sorted as the user's stored sorting says.
Status resourceGetHandler(ResponseWriter& w, Request& r, Data& d);

// DELETE: removes a file or a directory tree (hook event "delete").
Status resourceDeleteHandler(ResponseWriter& w, Request& r, Data& d);

// POST (create permission) and PUT (modify permission): a path ending in "/"
// makes a directory (POST only); otherwise the body is streamed into the file
// (hook event "upload"), replacing it only once complete, and the answer
// carries its ETag. POST of an existing path conflicts unless "override=true".
Status resourcePostPutHandler(ResponseWriter& w, Request& r, Data& d);

// PATCH: "action=copy" copies, anything else renames, to the query parameter
// "destination" (decoded once more as a query component).
Status resourcePatchHandler(ResponseWriter& w, Request& r, Data& d);

// Dispatches to the handlers above by method.
Status resourceHandler(ResponseWriter& w, Request& r, Data& d);

// GET of a folder's listing as it was last answered, while nothing it shows
// has changed since (see files::ListingCache); any other request fails, to
// be answered by resourceHandler. For the network thread: it reads memory
// only; nothing is written when it fails without a kept answer.
Status resourceKeptHandler(ResponseWriter& w, Request& r, Data& d);

// Answers what resourceKeptHandler can answer (on a worker: kept answers too
// large for the network thread's writer), anything else with fn.
HandlerFunc withKeptListings(HandlerFunc fn);

}  // namespace corvelle::fm::http
