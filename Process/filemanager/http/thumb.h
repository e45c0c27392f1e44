// Thumbnails of pictures for the file views: GET /api/thumb{path}?size={px}
// (withUser), under exactly the checks of a raw download of the same path
// (rawTarget).
#pragma once

#include "Process/filemanager/files/files.h"
#include "Process/filemanager/http/handle.h"

namespace corvelle::fm::http {

Status thumbHandler(ResponseWriter& w, Request& r, Data& d);

// Answers with the thumbnail of the file, a WebP image that fits a square of
// the edge thumbs::fitEdge makes of the query's "size" (256 when missing),
// with an ETag (the cache key, which a changed file changes),
// "Cache-Control: private, no-cache", and 304 for a matching If-None-Match.
// A directory or a file that is no picture answers 415, a picture too large
// or broken 422, and 503 with Retry-After while too many thumbnails are
// being made; 404 when the server keeps no thumbnails.
Status serveThumbnail(ResponseWriter& w, const Request& r, const Data& d,
                      const files::FileInfo& file);

}  // namespace corvelle::fm::http
