#include "Process/filemanager/http/handler.h"

#include "Process/filemanager/http/admin.h"
#include "Process/filemanager/http/auth.h"
#include "Process/filemanager/http/raw.h"
#include "Process/filemanager/http/router.h"
#include "Process/filemanager/http/share.h"

namespace corvelle::fm::http {

Result<Handler> NewHandler(std::shared_ptr<const Environment> env) {
    auto router = std::make_shared<Router>();
    router->baseURL(env->server.BaseURL);
    auto api = [&](HandlerFunc fn) { return handle(std::move(fn), "", env); };
    auto below = [&](std::string prefix, HandlerFunc fn) {
        return handle(std::move(fn), std::move(prefix), env);
    };

    router->exact({"POST"}, "/api/login", api(loginHandler))
        .exact({"POST"}, "/api/renew", api(withUser(renewHandler)))
        .exact({"GET"}, "/api/users", api(withAdmin(usersGetHandler)))
        .exact({"POST"}, "/api/users", api(withAdmin(userPostHandler)))
        .exact({"PUT"}, "/api/users/{id}", api(withSelfOrAdmin(userPutHandler)))
        .exact({"GET"}, "/api/users/{id}", api(withSelfOrAdmin(userGetHandler)))
        .exact({"DELETE"}, "/api/users/{id}", api(withSelfOrAdmin(userDeleteHandler)))
        // Share links.
        .prefix({"GET"}, "/api/share", below("/api/share", withPermShare(shareGetsHandler)))
        .prefix({"POST"}, "/api/share", below("/api/share", withPermShare(sharePostHandler)))
        .prefix({"DELETE"}, "/api/share", below("/api/share", withPermShare(shareDeleteHandler)))
        .exact({"GET"}, "/api/settings", api(withAdmin(settingsGetHandler)))
        .exact({"PUT"}, "/api/settings", api(withAdmin(settingsPutHandler)))
        // Raw downloads and archives.
        .prefix({"GET"}, "/api/raw", below("/api/raw", withUser(rawHandler)))
        // Public share routes.
        .prefix({"GET"}, "/api/public/dl", below("/api/public/dl/", withHashFile(publicDlHandler)))
        .prefix({"GET"}, "/api/public/share",
                below("/api/public/share/", withHashFile(publicShareHandler)));
    return Handler([router](ResponseWriter& w, Request& r) { (*router)(w, r); });
}

}  // namespace corvelle::fm::http
