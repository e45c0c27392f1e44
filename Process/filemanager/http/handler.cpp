#include "Process/filemanager/http/handler.h"

#include "Process/filemanager/http/admin.h"
#include "Process/filemanager/http/auth.h"
#include "Process/filemanager/http/command.h"
#include "Process/filemanager/http/router.h"
#include "Process/filemanager/http/static.h"

namespace corvelle::fm::http {

Result<Handler> NewHandler(std::shared_ptr<const Environment> env) {
    auto router = std::make_shared<Router>();
    router->baseURL(env->server.BaseURL);
    auto api = [&](HandlerFunc fn) { return handle(std::move(fn), "", env); };

    router->prefix({}, "/static", handle(staticHandler, "/static/", env))
        .exact({"POST"}, "/api/login", api(loginHandler))
        .exact({"POST"}, "/api/renew", api(withUser(renewHandler)))
        .exact({"GET"}, "/api/users", api(withAdmin(usersGetHandler)))
        .exact({"POST"}, "/api/users", api(withAdmin(userPostHandler)))
        .exact({"PUT"}, "/api/users/{id}", api(withSelfOrAdmin(userPutHandler)))
        .exact({"GET"}, "/api/users/{id}", api(withSelfOrAdmin(userGetHandler)))
        .exact({"DELETE"}, "/api/users/{id}", api(withSelfOrAdmin(userDeleteHandler)))
        .exact({"GET"}, "/api/settings", api(withAdmin(settingsGetHandler)))
        .exact({"PUT"}, "/api/settings", api(withAdmin(settingsPutHandler)))
        .prefix({"GET"}, "/api/command", handle(withUser(commandsHandler), "/api/command", env));
    router->fallback(api(indexHandler));
    return Handler([router](ResponseWriter& w, Request& r) { (*router)(w, r); });
}

}  // namespace corvelle::fm::http
