// Route table: exact and prefix routes, an "{id}" variable (decimal digits),
// method lists, first match wins. A path that some route matches with another
// method answers 405 with an empty body; a path no route matches goes to the
// fallback. Paths are matched as received (decoded, never cleaned).
//
// A route may also have a quick handler (see QuickHandler), which `quick`
// offers the requests that the route would take.
#pragma once

#include <string>
#include <vector>

#include "Process/filemanager/http/server.h"

namespace corvelle::fm::http {

class Router {
  public:
    // `methods` empty: any method. A path ending in "/{id}" takes a variable.
    Router& exact(std::vector<std::string> methods, std::string path, Handler handler,
                  QuickHandler quick = {});
    Router& prefix(std::vector<std::string> methods, std::string prefix, Handler handler,
                   QuickHandler quick = {});
    Router& fallback(Handler handler);
    // A prefix removed from matching paths before routing (after one trailing "/" is cut).
    Router& baseURL(std::string base);

    void operator()(ResponseWriter& w, Request& r) const;
    // The quick handler of the route that takes the request; false (declined)
    // when that route has none.
    bool quick(ResponseWriter& w, Request& r) const;

  private:
    struct Route {
        std::vector<std::string> methods;
        std::string path;
        bool isPrefix = false;
        bool hasId = false;
        Handler handler;
        QuickHandler quick;
    };
    bool matchesPath(const Route& route, Request& r) const;
    // The route taking the request (base URL removed from its path, route
    // variables set); null when none does.
    const Route* route(Request& r, bool& pathMatched) const;

    std::vector<Route> routes_;
    Handler fallback_;
    std::string base_;
};

}  // namespace corvelle::fm::http
