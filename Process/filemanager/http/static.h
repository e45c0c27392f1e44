// Delivery of the web front end: the files below the front-end directory
// (frontend/dist of the working directory). Pages, scripts and style sheets
// are templates filled with the runtime values on every request; images
// below img/ are served unchanged. The server caches nothing, so changed
// files take effect at once.
//
// Browsers: rendered pages carry "Cache-Control: no-cache", an ETag of the
// rendered text and Last-Modified, so a reload asks again and gets 304 when
// nothing changed. The build's files below assets/ have content-hashed names
// and no template actions: they are served unchanged with
// "Cache-Control: public, max-age=31536000, immutable", as the ".br" or ".gz"
// file beside them (made by the build) for clients that accept that coding.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "Process/filemanager/http/handle.h"

namespace corvelle::fm::http {

// The values a front-end template can insert: Name, BaseURL, Version,
// StaticURL, and Json (the other four as one indented JSON object).
std::map<std::string, std::string> templateData(const settings::Server& server);

// Fills the actions "[{[ .Key ]}]" of text with the values of data; an
// unknown key or an unterminated action is an error.
Result<std::string> renderTemplate(std::string_view text,
                                   const std::map<std::string, std::string>& data);

// The single-page fallback: GET answers index.html, anything else 404.
Status indexHandler(ResponseWriter& w, Request& r, Data& d);

// Below /static/ (prefix removed): img/ and assets/ files unchanged, the rest
// rendered.
Status staticHandler(ResponseWriter& w, Request& r, Data& d);

}  // namespace corvelle::fm::http
