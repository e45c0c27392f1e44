// Sign-in: login and token renewal.
#pragma once

#include "Process/filemanager/http/handle.h"

namespace corvelle::fm::http {

// POST /api/login: body {"username": "...", "password": "..."}; answers the
// token as the whole body (content type "cty"); 403 for an unknown user or a
// wrong password. After repeated failures for the name or from the client's
// address (Environment::logins) it answers 429 with Retry-After without
// checking the password; 503 with Retry-After when too many password checks
// wait already.
Status loginHandler(ResponseWriter& w, Request& r, Data& d);

// POST /api/renew (inside withUser): a fresh token for the request's user.
Status renewHandler(ResponseWriter& w, Request& r, Data& d);

// The claims of a token for `user`, issued at `now` (Unix seconds).
json::Ordered tokenClaims(const users::User& user, const ServiceInfo& service, int64_t now);

}  // namespace corvelle::fm::http
