// Route table: exact and prefix routes, an "{id}" variable (decimal digits),
// method lists, first match wins. A path that some route matches with another
// method answers 405 with an empty body; a path no route matches goes to the
// fallback. Paths are matched as received (decoded, never cleaned).
#pragma once

#include <string>
#include <vector>

#include "Process/filemanager/http/server.h"

namespace corvelle::fm::http {

class Router {
  public:
    // `methods` empty: any method. A path ending in "/{id}" takes a variable.
    Router& exact(std::vector<std::string> methods, std::string path, Handler handler);
    Router& prefix(std::vector<std::string> methods, std::string prefix, Handler handler);
    Router& fallback(Handler handler);
    // A prefix removed from matching paths before routing (after one trailing "/" is cut).
    Router& baseURL(std::string base);

    void operator()(ResponseWriter& w, Request& r) const;

  private:
    struct Route {
        std::vector<std::string> methods;
        std::string path;
        bool isPrefix = false;
        bool hasId = false;
        Handler handler;
    };
    bool matchesPath(const Route& route, Request& r) const;

    std::vector<Route> routes_;
    Handler fallback_;
    std::string base_;
};

}  // namespace corvelle::fm::http
