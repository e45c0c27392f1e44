/*
 * Wraps request handlers into functions the server can call, and holds the checks they share.
 * handle() strips the route prefix, takes the current settings, builds a Data for this one request
 * and runs the handler; a returned status becomes a short text answer only if the handler wrote no
 * header. withUser turns the token into d.user, and the admin, share and self checks are nested
 * inside it because they read that user. handleQuick is the variant that may decline a request by
 * returning false. Data::Check applies the hidden names and the access rules to a path.
 */
#include "Process/filemanager/http/handle.h"

#include "Process/filemanager/runner/runner.h"

#include <strings.h>

#include <boost/stacktrace.hpp>

#include <charconv>
#include <ctime>
#include <exception>
#include <sstream>

#include "Process/filemanager/errors/errors.h"
#include "Process/filemanager/http/token.h"
#include "Process/filemanager/scopedfs/scopedfs.h"
#include "common/http_status.h"
#include "common/log.h"

namespace corvelle::fm::http {

// Expects the last component of a path, not the path itself, and compares case exactly.
bool isHiddenName(std::string_view name) {
    return name == ".DS_Store" || name == ".stfolder" || name == ".stignore" ||
           name == "Desktop.ini" || name == "Icon\r" || scopedfs::isTemporaryName(name);
}

Result<> Data::RunHook(const std::function<Result<>()>& op, std::string_view event,
                       std::string_view path, std::string_view destination,
                       const users::User& user) const {
    return runner::Runner(settings.get()).RunHook(op, event, path, destination, user);
}

bool Data::Check(std::string_view path) const {
    // Judge the path the file system will open: "//x", "/./x", "/a/../x" and
    // "/x/." all name "/x".
    std::string clean =
        scopedfs::cleanPath(path.starts_with('/') ? std::string(path) : "/" + std::string(path));
    // clean starts with "/", so rfind finds a slash. For "/" itself the name is empty, which is
    // not hidden.
    if (isHiddenName(std::string_view(clean).substr(clean.rfind('/') + 1)))
        return false;
    // Stands in when no user is set, so that only the global rules count; static because userRules
    // is a reference to it.
    static const std::vector<rules::Rule> kNone;
    const auto& userRules = user ? users::GetRules(*user) : kNone;
    const auto& globalRules = settings::GetRules(*settings);
    if (userRules.empty() && globalRules.empty())
        return true;
    if (!rules::Allowed(userRules, globalRules, clean))
        return false;
    // A rule written for a folder's contents ("/secret/") covers the folder
    // itself too: removing or renaming it would reach everything inside.
    return clean == "/" || rules::Allowed(userRules, globalRules, clean + "/");
}

int errToStatus(const std::optional<Error>& err) {
    if (!err)
        return 200;
    const Error& e = *err;
    // The tests run in order and the first match wins, so a malformed body is 400 whatever else
    // the error might match. Whatever matches nothing ends as 500.
    if (isBodyMalformed(e))
        return 400;
    if (e.is(std::errc::permission_denied) || e.is(std::errc::operation_not_permitted))
        return 403;
    if (e.is(std::errc::no_such_file_or_directory) || errors::is(e, errors::ErrNotExist)) {
        return 404;
    }
    if (e.is(std::errc::file_exists) || e.is(std::errc::directory_not_empty) ||
        errors::is(e, errors::ErrExist)) {
        return 409;
    }
    if (scopedfs::isNoSpace(e))
        return 507;
    return 500;
}

Status renderJSON(ResponseWriter& w, const json::Ordered& value) {
    std::string body = json::write(value);
    // Set before the first write, since that is when a wrapping GzipJsonWriter looks at the type
    // to decide on compression.
    w.header().set("Content-Type", "application/json; charset=utf-8");
    if (auto written = w.write(body); !written)
        return {500, written.error()};
    // A status code of 0 tells handle() that the answer is already written.
    return {};
}

Result<uint64_t> getUserID(const Request& r) {
    auto it = r.vars.find("id");
    if (it == r.vars.end())
        return fail("strconv.ParseUint: parsing \"\": invalid syntax");
    uint64_t id = 0;
    const std::string& text = it->second;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The number has to fit 64 bits: 18446744073709551615 is the last one accepted, and one more
    // is out of range.
    if (ec == std::errc::result_out_of_range) {
        return fail("strconv.ParseUint: parsing \"" + text + "\": value out of range");
    }
    // The whole text has to be digits: for "12a" parsing stops at the "a", ptr is not at the end,
    // and the id is refused instead of being read as 12.
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
        return fail("strconv.ParseUint: parsing \"" + text + "\": invalid syntax");
    }
    return id;
}

namespace {

std::string tokenOf(const Request& r) {
    if (auto header = r.headers.get("X-Auth"); !header.empty())
        return header;
    // Browsers attach cookies by themselves, also to requests another site starts, so a method
    // that may change something needs the X-Auth header.
    if (r.method != "GET" && r.method != "HEAD")
        return {};
    // A WebSocket handshake carries the browser's Origin; the cookie counts
    // only when that is this site, so another site cannot open the console.
    bool upgrade = strcasecmp(r.headers.get("Upgrade").c_str(), "websocket") == 0;
    // A handshake without an Origin is refused here, although originMatchesHost alone would accept
    // it.
    if (upgrade && (!r.headers.has("Origin") || !originMatchesHost(r)))
        return {};
    return r.cookie("auth");
}

std::string errorText(const std::optional<Error>& err) {
    return err ? err->message() : std::string("<nil>");
}

}  // namespace

bool originMatchesHost(const Request& r) {
    std::string origin = r.headers.get("Origin");
    if (origin.empty())
        return true;
    auto scheme = origin.find("://");
    if (scheme == std::string::npos)
        return false;
    std::string_view host = std::string_view(origin).substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    std::string want = r.headers.get("Host");
    return host.size() == want.size() && strncasecmp(host.data(), want.data(), host.size()) == 0;
}

namespace {

// Everything but the settings is a plain pointer into env, so a Data must not outlive the
// Environment it was made from.
Data requestData(std::shared_ptr<const settings::Settings> settings, const Environment& env) {
    Data d;
    d.settings = std::move(settings);
    d.server = &env.server;
    d.store = const_cast<storage::Storage*>(&env.store);
    d.env = &env;
    return d;
}

// The answer for a status the handler did not write itself.
void writeStatus(ResponseWriter& w, const Status& status) {
    // Does nothing for code 0 or once a header is out. Otherwise a 404 gives the body "404 Not
    // Found" and a line end.
    if (status.code != 0 && !w.wroteHeader()) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.header().set("X-Content-Type-Options", "nosniff");
        w.writeHeader(status.code);
        (void)w.write(std::to_string(status.code) + " " +
                      std::string(corvelle::http::statusText(status.code)) + "\n");
    }
}

}  // namespace

ServiceInfo serviceInfo(const Environment& env) {
    if (!env.node)
        return {};
    auto record = env.node->record();
    return {record.Id, record.Name, env.node->servePath(), record.ServiceTypeId};
}

Handler handle(HandlerFunc fn, std::string prefix, std::shared_ptr<const Environment> env) {
    return [fn = std::move(fn), prefix = std::move(prefix), env](ResponseWriter& w, Request& r) {
        if (!prefix.empty()) {
            if (!r.path.starts_with(prefix)) {
                w.header().set("Content-Type", "text/plain; charset=utf-8");
                w.header().set("X-Content-Type-Options", "nosniff");
                w.writeHeader(404);
                (void)w.write("404 page not found\n");
                return;
            }
            // Handlers see the path without the prefix: with "/api/command", the path
            // "/api/command/sub" becomes "/sub".
            r.path.erase(0, prefix.size());
        }
        auto settings = env->store.Settings->Shared();
        if (!settings) {
            // The next step dereferences settings, so this code relies on log::fatal not
            // returning.
            log::fatal("ERROR: couldn't get settings", {log::errorField(settings.error())});
        }
        Data d = requestData(std::move(*settings), *env);
        Status status;
        try {
            status = fn(w, r, d);
        } catch (const std::exception& e) {
            // The trace is taken where the failure is caught; the client gets
            // whatever was written so far.
            std::ostringstream stack;
            stack << boost::stacktrace::stacktrace();
            log::error("handler recover with panic: " + std::string(e.what()) +
                       " stack: " + stack.str());
            return;
        }
        writeStatus(w, status);
        // An error is logged even with a status below 400, for example when sending failed after
        // the header was out. A refusal without an error is logged as "<nil>".
        if (status.code >= 400 || status.error) {
            log::error(r.path + ": " + std::to_string(status.code) + " " + r.remoteAddr + " " +
                           errorText(status.error),
                       {log::errorField(errorText(status.error))});
        }
    };
}

// Tries to answer without waiting for the store. False means the request still needs an answer, so
// fn must not have written anything to w when it fails.
QuickHandler handleQuick(HandlerFunc fn, std::shared_ptr<const Environment> env,
                         std::string prefix) {
    return [fn = std::move(fn), env, prefix = std::move(prefix)](ResponseWriter& w, Request& r) {
        if (!r.path.starts_with(prefix))
            return false;
        r.path.erase(0, prefix.size());
        // Has to be in place before the first use of the store, so that it covers both the
        // settings and what fn loads.
        storage::NoWaitScope noWait;
        auto settings = env->store.Settings->Shared();
        if (!settings)
            return false;
        Data d = requestData(std::move(*settings), *env);
        Status status = fn(w, r, d);
        // A load that would have to wait comes back from withUser as a 500 and so ends here as a
        // refusal to answer, not as an error sent to the client.
        if (status.code >= 400 || status.error)
            return false;
        writeStatus(w, status);
        return true;
    };
}

HandlerFunc withUser(HandlerFunc fn) {
    return [fn = std::move(fn)](ResponseWriter& w, Request& r, Data& d) -> Status {
        // A token that fails the check and one that yields no user id both end in 401.
        auto id = verifyTokenUser(tokenOf(r), d.settings->Key, std::time(nullptr));
        if (!id || !*id)
            return {401, std::nullopt};
        // The permissions used by the other wrappers come from this stored user, not from the
        // token's claims.
        auto loaded = d.store->Users->Get(d.server->Root, **id);
        if (!loaded) {
            // (On the network thread a user not in memory is no failure: the
            // request is declined and answered by a worker.)
            if (!storage::isWouldWait(loaded.error()))
                log::error("get user from store error", {log::errorField(loaded.error())});
            return {500, loaded.error()};
        }
        d.user = std::move(*loaded);
        return fn(w, r, d);
    };
}

HandlerFunc withAdmin(HandlerFunc fn) {
    // withUser runs first, so a request without a valid token gets 401 and only a known user who
    // is not an admin gets 403.
    return withUser([fn = std::move(fn)](ResponseWriter& w, Request& r, Data& d) -> Status {
        if (!d.user->Perm.Admin)
            return {403, std::nullopt};
        return fn(w, r, d);
    });
}

HandlerFunc withPermShare(HandlerFunc fn) {
    return withUser([fn = std::move(fn)](ResponseWriter& w, Request& r, Data& d) -> Status {
        if (!d.user->Perm.Share)
            return {403, std::nullopt};
        return fn(w, r, d);
    });
}

HandlerFunc withSelfOrAdmin(HandlerFunc fn) {
    return withUser([fn = std::move(fn)](ResponseWriter& w, Request& r, Data& d) -> Status {
        auto id = getUserID(r);
        if (!id)
            return {500, id.error()};
        if (d.user->ID != *id && !d.user->Perm.Admin)
            return {403, std::nullopt};
        // Hands the parsed id to fn, which can then act on that user without reading the route
        // variable again.
        d.raw = *id;
        return fn(w, r, d);
    });
}

}  // namespace corvelle::fm::http
