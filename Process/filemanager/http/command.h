// The command console: GET /api/command{path} upgraded to a WebSocket runs
// one command line of the user in {path} and sends its output line by line.
#pragma once

#include "Process/filemanager/http/handle.h"

namespace corvelle::fm::http {

Status commandsHandler(ResponseWriter& w, Request& r, Data& d);

}  // namespace corvelle::fm::http
