// The endpoints of a service's Process that are not file management: the
// service record and serve path, the WebDAV account of a basic file service,
// its sync peers, and the sync-reload relay of a sync service.
#pragma once

#include <string>

#include "Process/filemanager/http/handle.h"

namespace corvelle::fm::http {

Status serviceGetHandler(ResponseWriter& w, Request& r, Data& d);
Status servePathGetHandler(ResponseWriter& w, Request& r, Data& d);
Status syncSettingsGetHandler(ResponseWriter& w, Request& r, Data& d);
Status syncSettingsPostHandler(ResponseWriter& w, Request& r, Data& d);
Status syncEnable(ResponseWriter& w, Request& r, Data& d);
Status syncDisable(ResponseWriter& w, Request& r, Data& d);
Status updateSyncthing(ResponseWriter& w, Request& r, Data& d);
Status reloadSyncthing(ResponseWriter& w, Request& r, Data& d);
Status pauseSyncthing(ResponseWriter& w, Request& r, Data& d);
Status resumeSyncthing(ResponseWriter& w, Request& r, Data& d);

// A reverse proxy to `target` (a base URL such as "http://127.0.0.1:8100"):
// method, path, query, headers and body are passed on, apart from hop-by-hop
// headers, with X-Forwarded-For added; 502 when the target cannot be reached.
Handler reverseProxy(std::string target);

}  // namespace corvelle::fm::http
