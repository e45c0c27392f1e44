/*
 * Builds the file manager's route table and the one relay it needs. NewHandler wraps each handler
 * for its permissions, gzip and path prefix, registers it on a shared Router, and returns two
 * entry points into that same router, a full one and a quick one. The type in the node's service
 * record decides whether the sync reload relay, WebDAV or the sync administration routes are
 * present. That type and the WebDAV handler are read while the table is being built, so both must
 * be in the environment before NewHandler is called.
 */
#include "Process/filemanager/http/handler.h"

#include "Process/filemanager/http/admin.h"
#include "Process/filemanager/http/auth.h"
#include "Process/filemanager/http/command.h"
#include "Process/filemanager/http/compress.h"
#include "Process/filemanager/http/dav_options.h"
#include "Process/filemanager/http/raw.h"
#include "Process/filemanager/http/resource.h"
#include "Process/filemanager/http/router.h"
#include "Process/filemanager/http/search.h"
#include "Process/filemanager/http/service_api.h"
#include "Process/filemanager/http/share.h"
#include "Process/filemanager/http/static.h"
#include "Process/filemanager/http/thumb.h"
#include "Process/vantor_utils/vantor_utils.h"
#include "common/log.h"

namespace corvelle::fm::http {

namespace {

// The relay of sync-reload requests to this machine's Service.
Handler syncReloadRelay() {
    auto addr = vantor_utils::GetServiceApiAddr();
    if (!addr)
        log::fatal("get service api address error", {log::errorField(addr.error())});
    // An empty address skips the check and goes to reverseProxy as it is.
    if (!addr->empty()) {
        static constexpr std::string_view kPrefix = "http://127.0.0.1:";
        std::string_view port = std::string_view(*addr).substr(
            addr->starts_with(kPrefix) ? kPrefix.size() : addr->size());
        // The prefix is tested here again because the empty port of a foreign address would pass
        // the digit test. A path after the port, as in "8080/x", fails on the slash.
        bool valid = addr->starts_with(kPrefix) &&
                     port.find_first_not_of("0123456789") == std::string_view::npos;
        if (!valid)
            log::fatal("parse service api url error",
                       {log::errorField("invalid port in \"" + *addr + "\"")});
    }
    return reverseProxy(*addr);
}

}  // namespace

// Each wrapped handler gets its own shared pointer to the environment, so the environment lives as
// long as the routes do. A missing node is reported as an error, because the service type below is
// read through it.
Result<Routes> NewHandler(std::shared_ptr<const Environment> env) {
    if (!env->node)
        return fail("the handlers need the node that runs them");
    // Shared, because both functions returned at the end refer to this router and may be copied or
    // outlive this call.
    auto router = std::make_shared<Router>();
    router->baseURL(env->server.BaseURL);
    // These helpers capture env by reference, which holds because they are used during this call
    // and not stored in the routes.
    auto api = [&](HandlerFunc fn) { return handle(std::move(fn), "", env); };
    // JSON answers that may be large go gzipped to clients that take it.
    auto json = [&](HandlerFunc fn) { return handle(withGzipJson(std::move(fn)), "", env); };
    auto quick = [&](HandlerFunc fn) { return handleQuick(std::move(fn), env); };
    // For routes whose handler works on the rest of the path: with "/api/resources" as prefix,
    // "/api/resources/a/b" reaches the handler as "/a/b".
    auto below = [&](std::string prefix, HandlerFunc fn) {
        return handle(std::move(fn), std::move(prefix), env);
    };
    auto jsonBelow = [&](std::string prefix, HandlerFunc fn) {
        return handle(withGzipJson(std::move(fn)), std::move(prefix), env);
    };
    // Read once: a later change of the record's type does not change a table that is already
    // built.
    int64_t type = env->node->record().ServiceTypeId;

    // The route is matched without the closing slash but stripped with it, so "/static/js/app.js"
    // arrives as "js/app.js". The public routes further down do the same.
    router->prefix({}, "/static", handle(staticHandler, "/static/", env));
    bool dav = false;
    // The sync types come first, so for them a WebDAV handler in the environment is left unmounted
    // and dav stays false.
    if (type == vantor_utils::ServiceBasicSyncTypeId || type == vantor_utils::ServiceSyncTypeId) {
        router->exact({}, "/syncthing/reload", syncReloadRelay());
    } else if (env->webdav) {
        router->prefix({}, "/sync", env->webdav);
        dav = true;
    }
    // Where a route has a quick handler as well, both carry the same permission wrapper. A weaker
    // one on the quick side would answer requests that the full handler refuses.
    router->exact({"POST"}, "/api/login", api(loginHandler))
        .exact({"POST"}, "/api/renew", api(withUser(renewHandler)))
        .exact({"GET"}, "/api/users", json(withAdmin(usersGetHandler)))
        .exact({"POST"}, "/api/users", api(withAdmin(userPostHandler)))
        .exact({"PUT"}, "/api/users/{id}", api(withSelfOrAdmin(userPutHandler)))
        .exact({"GET"}, "/api/users/{id}", api(withSelfOrAdmin(userGetHandler)),
               quick(withSelfOrAdmin(userGetHandler)))
        .exact({"DELETE"}, "/api/users/{id}", api(withSelfOrAdmin(userDeleteHandler)))
        .exact({"GET"}, "/api/service", api(withAdmin(serviceGetHandler)))
        .exact({"GET"}, "/api/serve-path", api(withAdmin(servePathGetHandler)))
        .prefix({"GET", "DELETE", "POST", "PUT", "PATCH"}, "/api/resources",
                below("/api/resources", withUser(withKeptListings(withGzipJson(resourceHandler)))),
                handleQuick(withUser(resourceKeptHandler), env, "/api/resources"))
        .prefix({"GET"}, "/api/share", jsonBelow("/api/share", withPermShare(shareGetsHandler)))
        .prefix({"POST"}, "/api/share", below("/api/share", withPermShare(sharePostHandler)))
        .prefix({"DELETE"}, "/api/share", below("/api/share", withPermShare(shareDeleteHandler)))
        .exact({"GET"}, "/api/settings", json(withAdmin(settingsGetHandler)),
               quick(withAdmin(settingsGetHandler)))
        .exact({"PUT"}, "/api/settings", api(withAdmin(settingsPutHandler)));
    // These routes belong to the basic type alone; for other types the paths are not registered.
    if (type == vantor_utils::ServiceBasicTypeId) {
        router->exact({"GET"}, "/api/sync-settings", api(withAdmin(syncSettingsGetHandler)))
            .exact({"POST"}, "/api/sync-settings", api(withAdmin(syncSettingsPostHandler)))
            .exact({"POST"}, "/api/sync-enable", api(withAdmin(syncEnable)))
            .exact({"POST"}, "/api/sync-disable", api(withAdmin(syncDisable)))
            .exact({"POST"}, "/api/syncthing-update", api(withAdmin(updateSyncthing)))
            .exact({"POST"}, "/api/syncthing-reload", api(withAdmin(reloadSyncthing)))
            .exact({"POST"}, "/api/syncthing-pause", api(withAdmin(pauseSyncthing)))
            .exact({"POST"}, "/api/syncthing-resume", api(withAdmin(resumeSyncthing)));
    }
    // The public routes have no user wrapper: withHashFile or withSharedEntry stands in its place
    // and resolves what the link refers to.
    router->prefix({"GET"}, "/api/raw", below("/api/raw", withUser(rawHandler)))
        .prefix({"GET"}, "/api/thumb", below("/api/thumb", withUser(thumbHandler)))
        .prefix({"GET"}, "/api/command", below("/api/command", withUser(commandsHandler)))
        .prefix({"GET"}, "/api/search", jsonBelow("/api/search", withUser(searchHandler)))
        .prefix({"GET"}, "/api/public/dl", below("/api/public/dl/", withHashFile(publicDlHandler)))
        .prefix({"GET"}, "/api/public/thumb",
                below("/api/public/thumb/", withSharedEntry(publicThumbHandler)))
        .prefix({"GET"}, "/api/public/list",
                jsonBelow("/api/public/list/", withSharedEntry(publicListHandler, true)))
        .prefix({"GET"}, "/api/public/view",
                below("/api/public/view/", withHashFile(publicViewHandler)))
        .prefix({"POST"}, "/api/public/view",
                jsonBelow("/api/public/view/", withHashFile(publicViewTicketHandler)))
        .prefix({"GET"}, "/api/public/share",
                jsonBelow("/api/public/share/", withHashFile(publicShareHandler)));
    // OPTIONS on the site's root is how WebDAV clients probe for the server
    // (without credentials); every other request there is the front end's.
    router->fallback([dav, index = api(indexHandler)](ResponseWriter& w, Request& r) {
        if (dav && r.method == "OPTIONS" && (r.path == "/" || r.path.empty())) {
            writeDavOptions(w);
            return;
        }
        index(w, r);
    });
    // A request that the quick function declines has to be passed to the handler, which knows the
    // same routes.
    return Routes{[router](ResponseWriter& w, Request& r) { (*router)(w, r); },
                  [router](ResponseWriter& w, Request& r) { return router->quick(w, r); }};
}

}  // namespace corvelle::fm::http
