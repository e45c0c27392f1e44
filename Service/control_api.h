// The local control API of Service: five exact routes on 127.0.0.1.
#pragma once

#include "common/http_server.h"

namespace corvelle::service {

// Routes one request. Slow operations (cloud calls, reloads) answer from a
// thread of their own; ping, "/services" and unknown paths answer at once.
void controlApi(http::ServerRequest request, http::Reply reply);

}  // namespace corvelle::service
