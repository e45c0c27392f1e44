#include "Process/filemanager/http/auth.h"

#include <ctime>

#include "Process/filemanager/errors/errors.h"
#include "Process/filemanager/http/token.h"

namespace corvelle::fm::http {

json::Ordered tokenClaims(const users::User& user, const ServiceInfo& service, int64_t now) {
    json::Ordered info;
    info["id"] = user.ID;
    info["locale"] = user.Locale;
    info["viewMode"] = user.ViewMode;
    info["perm"] = users::ToJson(user.Perm);
    info["commands"] = users::ToJson(user.Commands);
    info["service_id"] = service.id;
    info["service_name"] = service.name;
    info["serve_path"] = service.servePath;
    info["service_type"] = service.type;
    info["lockPassword"] = user.LockPassword;
    json::Ordered claims;
    claims["user"] = std::move(info);
    claims["exp"] = now + 7200;
    claims["iat"] = now;
    claims["iss"] = "Quorrel";
    return claims;
}

namespace {

Status printToken(ResponseWriter& w, const Data& d, const users::User& user) {
    ServiceInfo service = d.env && d.env->serviceInfo ? d.env->serviceInfo() : ServiceInfo{};
    std::string token = signToken(tokenClaims(user, service, std::time(nullptr)), d.settings.Key);
    w.header().set("Content-Type", "cty");
    if (auto written = w.write(token); !written)
        return {500, written.error()};
    return {};
}

}  // namespace

Status loginHandler(ResponseWriter& w, Request& r, Data& d) {
    auto body = r.readBody(kJsonBodyLimit);
    if (!body)
        return {isBodyTooLarge(body.error()) ? 413 : 400, body.error()};
    auto credentials = json::parse(*body);
    if (!credentials || !credentials->is_object())
        return {403, std::nullopt};
    std::string username, password;
    if (!json::readString(*credentials, "username", username) ||
        !json::readString(*credentials, "password", password)) {
        return {403, std::nullopt};
    }
    auto user = d.store->Users->Get(d.server->Root, username);
    if (!user) {
        if (errors::is(user.error(), errors::ErrNotExist))
            return {403, std::nullopt};
        return {500, user.error()};
    }
    if (!users::CheckPwd(password, user->Password))
        return {403, std::nullopt};
    return printToken(w, d, *user);
}

Status renewHandler(ResponseWriter& w, Request&, Data& d) {
    return printToken(w, d, *d.user);
}

}  // namespace corvelle::fm::http
