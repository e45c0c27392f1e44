// Delivery of the web front end: the files below the front-end directory
// (frontend/dist of the working directory). Pages, scripts and style sheets
// are templates filled with the runtime values on every request; images
// below img/ are served unchanged. Nothing is cached, so changed files take
// effect at once.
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

// Below /static/ (prefix removed): img/ files unchanged, the rest rendered.
Status staticHandler(ResponseWriter& w, Request& r, Data& d);

}  // namespace corvelle::fm::http
