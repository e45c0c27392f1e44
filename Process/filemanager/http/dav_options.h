// The WebDAV server's answer to OPTIONS. It is also the answer to OPTIONS on
// "/" when the server is mounted: Windows' "Map network drive" asks the
// site's root first and gives up on anything but success.
#pragma once

#include <string>
#include <string_view>

#include "Process/filemanager/http/server.h"

namespace corvelle::fm::http {

inline constexpr std::string_view kDavAllow =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";

// 200 with DAV, MS-Author-Via and Allow, and no body. The same for every
// path: it tells nothing about what exists.
inline void writeDavOptions(ResponseWriter& w) {
    w.header().set("DAV", "1, 2");
    w.header().set("MS-Author-Via", "DAV");
    w.header().set("Allow", std::string(kDavAllow));
    w.header().set("Content-Length", "0");
    w.writeHeader(200);
}

}  // namespace corvelle::fm::http
