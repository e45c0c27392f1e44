// Search over HTTP.
#pragma once

#include "Process/filemanager/http/handle.h"

namespace corvelle::fm::http {

// GET /api/search{path}?query=... (inside withUser, the prefix removed): the
// hits below the directory {path} as a JSON array of {"dir", "path"}
// objects in walk order, "[]" when there are none. The array is written
// while the walk goes on.
Status searchHandler(ResponseWriter& w, Request& r, Data& d);

}  // namespace corvelle::fm::http
