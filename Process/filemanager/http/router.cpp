/*
 * Builds a table of routes and picks one handler per request. The registration calls append to the
 * table and return the router so they can be chained; their order decides which of two overlapping
 * routes wins. Both quick and operator() go through route(), which edits the request in place: it
 * cuts the base URL from r.path and fills r.vars, so handlers see the shortened path.
 */
#include "Process/filemanager/http/router.h"

#include <algorithm>

namespace corvelle::fm::http {

Router& Router::exact(std::vector<std::string> methods, std::string path, Handler handler,
                      QuickHandler quick) {
    Route route{std::move(methods), std::move(path), false, false,
                std::move(handler), std::move(quick)};
    // A trailing "/{id}" is cut down to its slash: "/users/{id}" (11 characters) is stored as
    // "/users/" with hasId set, and the digits are expected right after it.
    if (route.path.ends_with("/{id}")) {
        route.hasId = true;
        route.path.resize(route.path.size() - 4);  // keep the "/"
    }
    routes_.push_back(std::move(route));
    return *this;
}

Router& Router::prefix(std::vector<std::string> methods, std::string prefix, Handler handler,
                       QuickHandler quick) {
    routes_.push_back(
        {std::move(methods), std::move(prefix), true, false, std::move(handler), std::move(quick)});
    return *this;
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

Router& Router::baseURL(std::string base) {
    if (base.ends_with('/'))
        base.pop_back();
    base_ = std::move(base);
    return *this;
}

bool Router::matchesPath(const Route& route, Request& r) const {
    if (route.isPrefix)
        return r.path.starts_with(route.path);
    if (!route.hasId)
        return r.path == route.path;
    // Equal sizes mean an empty id, which all_of below would accept, so "/users/" is refused here.
    if (!r.path.starts_with(route.path) || r.path.size() == route.path.size())
        return false;
    std::string_view id = std::string_view(r.path).substr(route.path.size());
    return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const Router::Route* Router::route(Request& r, bool& pathMatched) const {
    if (!base_.empty() && r.path.starts_with(base_))
        r.path.erase(0, base_.size());
    pathMatched = false;
    for (const auto& route : routes_) {
        if (!matchesPath(route, r))
            continue;
        // Set before the method check, so a path hit with the wrong method is remembered while
        // later routes still get their turn; operator() needs this to tell 405 from the fallback.
        pathMatched = true;
        if (!route.methods.empty() && std::find(route.methods.begin(), route.methods.end(),
                                                r.method) == route.methods.end()) {
            continue;
        }
        if (route.hasId)
            r.vars["id"] = r.path.substr(route.path.size());
        return &route;
    }
    return nullptr;
}

bool Router::quick(ResponseWriter& w, Request& r) const {
    bool pathMatched;
    const Route* found = route(r, pathMatched);
    return found && found->quick && found->quick(w, r);
}

void Router::operator()(ResponseWriter& w, Request& r) const {
    bool pathMatched;
    if (const Route* found = route(r, pathMatched)) {
        found->handler(w, r);
        return;
    }
    if (pathMatched) {
        w.writeHeader(405);
        return;
    }
    if (fallback_) {
        fallback_(w, r);
        return;
    }
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(404);
    (void)w.write("404 page not found\n");
}

}  // namespace corvelle::fm::http
