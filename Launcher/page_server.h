// The static file server for the launcher's pages on a local port: a
// directory is answered with its index.html, or a listing when it has none.
#pragma once

#include <string>

#include "common/http_server.h"

namespace corvelle::launcher {

// Answers GET and HEAD for files beneath `root`; paths that climb out of it
// answer 404.
http::Handler pageHandler(std::string root);

}  // namespace corvelle::launcher
