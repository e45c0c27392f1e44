/*
 * Answers requests about the service record, the WebDAV account and the sync peers, and builds a
 * proxy handler that relays requests to another server. Handlers that take Data report through the
 * returned Status: an unusable body gives 400, a failed store or node operation 500. The peer
 * handlers parse the body first and only then pass the id and the request's cookies to the node.
 * The proxy uses neither Data nor Status: it writes its own status codes and filters headers in
 * both directions.
 */
#include "Process/filemanager/http/service_api.h"

#include <strings.h>

#include "common/cloud.h"
#include "common/http_client.h"
#include "common/log.h"

namespace corvelle::fm::http {

namespace {

// Every cookie of the request, by name and value.
std::vector<corvelle::http::Cookie> requestCookies(const Request& r) {
    std::vector<corvelle::http::Cookie> cookies;
    for (const auto& [name, value] : r.headers.all()) {
        if (strcasecmp(name.c_str(), "Cookie") != 0)
            continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string_view part = rest.substr(0, semi);
            // Without a further semicolon the rest becomes empty, which ends the loop after this
            // part.
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            auto first = part.find_first_not_of(' ');
            if (first == std::string_view::npos)
                continue;
            part.remove_prefix(first);
            while (!part.empty() && part.back() == ' ')
                part.remove_suffix(1);
            auto eq = part.find('=');
            // Parts without "=" or with an empty name are skipped, so "a=1; flag; =x; b=" yields a
            // with "1" and b with an empty value.
            if (eq == std::string_view::npos || eq == 0)
                continue;
            std::string_view val = part.substr(eq + 1);
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one.
            if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
                val = val.substr(1, val.size() - 2);
            cookies.emplace_back(std::string(part.substr(0, eq)), std::string(val));
        }
    }
    return cookies;
}

// The JSON body as an object; missing keys are left to the caller.
Result<nlohmann::json> jsonBody(Request& r) {
    auto body = r.readBody(kJsonBodyLimit);
    if (!body)
        return fail(body.error());
    auto value = json::parse(*body);
    // Arrays and bare values are refused too, because field() looks keys up in an object.
    if (!value || !value->is_object())
        return fail("invalid JSON body", std::make_error_code(std::errc::invalid_argument));
    return value;
}

// A key of the body: its value when present and of the right type, the zero
// value when missing or null, an error for another type.
template <class T>
Result<T> field(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return T{};
    // The branch is chosen at compile time, so a T other than std::string must be an integer type.
    // A JSON number written as 1.0 is a float and ends in the error below.
    if constexpr (std::is_same_v<T, std::string>) {
        if (it->is_string())
            return it->template get<std::string>();
    } else {
        if (it->is_number_integer())
            return it->template get<T>();
    }
    return fail(std::string("json: wrong type for \"") + key + "\"",
                std::make_error_code(std::errc::invalid_argument));
}

// A body without "id" is not an error: "{}" gives 0, and callers pass that 0 on to the node.
Result<int64_t> peerId(Request& r) {
    auto body = jsonBody(r);
    if (!body)
        return fail(body.error());
    return field<int64_t>(*body, "id");
}

Status badRequest(const Error& err) {
    return {400, err};
}

// Shared by the pause and resume handlers, which differ only in the flag. A body that fails to
// parse returns 400 before the node is touched.
Status pauseOrResume(Request& r, Data& d, bool pause) {
    auto id = peerId(r);
    if (!id)
        return badRequest(id.error());
    if (auto done = d.env->node->pauseOrResumePeer(*id, pause, requestCookies(r)); !done)
        return {500, done.error()};
    return {};
}

Status setEnabled(Data& d, bool enable) {
    if (auto done = d.store->Vantor->EnableWebdav(enable); !done)
        return {500, done.error()};
    return {};
}

// Compares without regard to case, against the fixed list and then the names the message's own
// Connection header adds. The view is copied into a string because strcasecmp needs a terminated
// one.
bool isHopByHop(std::string_view name, const std::vector<std::string>& named) {
    static const char* kHop[] = {"Connection",
                                 "Proxy-Connection",
                                 "Keep-Alive",
                                 "Proxy-Authenticate",
                                 "Proxy-Authorization",
                                 "Te",
                                 "Trailer",
                                 "Transfer-Encoding",
                                 "Upgrade"};
    for (const char* h : kHop) {
        if (strcasecmp(std::string(name).c_str(), h) == 0)
            return true;
    }
    for (const auto& n : named) {
        if (strcasecmp(std::string(name).c_str(), n.c_str()) == 0)
            return true;
    }
    return false;
}

// Header names listed in the Connection headers.
std::vector<std::string> connectionNamed(
    const std::vector<std::pair<std::string, std::string>>& all) {
    std::vector<std::string> names;
    for (const auto& [name, value] : all) {
        if (strcasecmp(name.c_str(), "Connection") != 0)
            continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string_view token = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            auto first = token.find_first_not_of(" \t");
            auto last = token.find_last_not_of(" \t");
            // Blank tokens are dropped: "close, , X-A " gives "close" and "X-A". Once a first
            // character is found, a last one exists too, so the length is valid.
            if (first != std::string_view::npos)
                names.emplace_back(token.substr(first, last - first + 1));
        }
    }
    return names;
}

}  // namespace

Status serviceGetHandler(ResponseWriter& w, Request&, Data& d) {
    // Must come before record() so that the answer shows the fresh record. A failed fetch is not
    // reported here, and the answer then holds the earlier record.
    d.env->node->reload();
    return renderJSON(w, cloud::serviceJson(d.env->node->record()));
}

Status servePathGetHandler(ResponseWriter& w, Request&, Data& d) {
    // Starting from an explicit array makes an empty serve path render as [] rather than null.
    json::Ordered parts = json::Ordered::array();
    for (const auto& p : d.env->node->servePath())
        parts.push_back(p);
    return renderJSON(w, parts);
}

Status syncSettingsGetHandler(ResponseWriter& w, Request& r, Data& d) {
    auto settings = d.store->Vantor->Get();
    if (!settings)
        return {500, settings.error()};
    json::Ordered out;
    out["username"] = settings->WebdavUsername;
    out["password"] = settings->WebdavPassword;
    // Built from the Host the client used, without a scheme: "nas:8080" gives "nas:8080/sync".
    out["address"] = r.headers.get("Host") + "/sync";
    out["enable"] = settings->EnableWebdav;
    return renderJSON(w, out);
}

Status syncSettingsPostHandler(ResponseWriter&, Request& r, Data& d) {
    auto body = jsonBody(r);
    if (!body)
        return badRequest(body.error());
    // Both fields are checked before the store is called, so a wrong type in either changes
    // nothing. A missing key reaches UpdateWebdav as an empty string.
    auto username = field<std::string>(*body, "username");
    auto password = field<std::string>(*body, "password");
    if (!username)
        return badRequest(username.error());
    if (!password)
        return badRequest(password.error());
    if (auto done = d.store->Vantor->UpdateWebdav(*username, *password); !done)
        return {500, done.error()};
    return {};
}

Status syncEnable(ResponseWriter&, Request&, Data& d) {
    return setEnabled(d, true);
}

Status syncDisable(ResponseWriter&, Request&, Data& d) {
    return setEnabled(d, false);
}

Status updateSyncthing(ResponseWriter&, Request& r, Data& d) {
    auto body = jsonBody(r);
    if (!body)
        return badRequest(body.error());
    auto id = field<int64_t>(*body, "id");
    auto name = field<std::string>(*body, "name");
    if (!id)
        return badRequest(id.error());
    if (!name)
        return badRequest(name.error());
    if (auto done = d.env->node->renamePeer(*name, *id, requestCookies(r)); !done)
        return {500, done.error()};
    return {};
}

Status reloadSyncthing(ResponseWriter&, Request& r, Data& d) {
    auto id = peerId(r);
    if (!id)
        return badRequest(id.error());
    // Returns nothing to check, so the request succeeds once the id has parsed.
    d.env->node->reloadPeers(*id, requestCookies(r));
    return {};
}

Status pauseSyncthing(ResponseWriter&, Request& r, Data& d) {
    return pauseOrResume(r, d, true);
}

Status resumeSyncthing(ResponseWriter&, Request& r, Data& d) {
    return pauseOrResume(r, d, false);
}

Handler reverseProxy(std::string target) {
    // Held by shared pointer, so copies of the handler use the same client.
    auto client = std::make_shared<corvelle::http::Client>();
    return [target = std::move(target), client](ResponseWriter& w, Request& r) {
        auto badGateway = [&](const Error& err) {
            log::error("http: proxy error", {log::errorField(err)});
            w.writeHeader(502);
        };
        // Checked on each request, so a proxy can be built without a target and then answers 502.
        if (target.empty())
            return badGateway(Error("no target address"));
        corvelle::http::Request out;
        out.method = r.method;
        std::string path = r.target;
        if (auto scheme = path.find("://"); scheme != std::string::npos && path.front() != '/') {
            auto slash = path.find('/', scheme + 3);
            path = slash == std::string::npos ? "/" : path.substr(slash);
        }
        // Plain joining: the path brings its own slash, so the target should not end in one.
        out.url = target + path;
        auto named = connectionNamed(r.headers.all());
        std::string forwardedFor;
        for (const auto& [name, value] : r.headers.all()) {
            // Host is dropped because it names this server, not the target.
            if (isHopByHop(name, named) || strcasecmp(name.c_str(), "Host") == 0)
                continue;
            if (strcasecmp(name.c_str(), "X-Forwarded-For") == 0) {
                forwardedFor += (forwardedFor.empty() ? "" : ", ") + value;
                continue;
            }
            out.headers.emplace_back(name, value);
        }
        // Cuts the port at the last colon, so the colons of an IPv6 address survive: "[::1]:4312"
        // becomes "[::1]", then "::1" without brackets.
        std::string client_ip = r.remoteAddr.substr(0, r.remoteAddr.rfind(':'));
        if (client_ip.size() > 2 && client_ip.front() == '[' && client_ip.back() == ']')
            client_ip = client_ip.substr(1, client_ip.size() - 2);
        forwardedFor += (forwardedFor.empty() ? "" : ", ") + client_ip;
        out.headers.emplace_back("X-Forwarded-For", forwardedFor);
        // The body is read whole before the target is contacted, so one that is too large or
        // unreadable is never relayed.
        auto body = r.readBody(kJsonBodyLimit);
        if (!body) {
            w.writeHeader(isBodyTooLarge(body.error()) ? 413 : 400);
            return;
        }
        out.body = std::move(*body);
        auto answer = client->perform(out);
        if (!answer)
            return badGateway(answer.error());
        // The answer has its own Connection header, so the request's list of names cannot be
        // reused.
        auto answerNamed = connectionNamed(answer->headers);
        for (const auto& [name, value] : answer->headers) {
            if (!isHopByHop(name, answerNamed) && strcasecmp(name.c_str(), "Content-Length") != 0)
                w.header().add(name, value);
        }
        // The target's status is passed on as it is, errors included; 502 is kept for requests
        // that got no answer.
        w.writeHeader(answer->status);
        (void)w.write(answer->body);
    };
}

}  // namespace corvelle::fm::http
