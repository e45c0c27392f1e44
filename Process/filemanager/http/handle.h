// The request wrapper every API handler runs in, the permission wrappers, and
// the shared helpers for answers and statuses.
//
// Tokens travel in the "X-Auth" request header. For GET and HEAD requests
// that are not WebSocket upgrades, a cookie "auth" is accepted as well, so
// that plain links (downloads, previews) work; state-changing requests never
// authenticate by cookie, which keeps cross-site requests from acting for the
// user. Tokens never appear in URLs.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Process/filemanager/files/listing_cache.h"
#include "Process/filemanager/http/login_limit.h"
#include "Process/filemanager/http/server.h"
#include "Process/filemanager/http/service_node.h"
#include "Process/filemanager/settings/settings.h"
#include "Process/filemanager/storage/storage.h"
#include "Process/filemanager/users/users.h"
#include "common/json.h"
#include "common/result.h"

namespace corvelle::fm::thumbs {
class Thumbnails;
}

namespace corvelle::fm::http {

// What a handler reports: status 0 means it wrote the answer itself.
struct Status {
    int code = 0;
    std::optional<Error> error;
};

// The running service, as the sign-in token describes it.
struct ServiceInfo {
    int64_t id = 0;
    std::string name;
    std::vector<std::string> servePath;
    int64_t type = 0;
};

// What the handlers share: the stores, the server record, and the node
// that holds the current service record.
struct Environment {
    storage::Storage store;
    settings::Server server;
    std::shared_ptr<ServiceNode> node;
    // The WebDAV server mounted under "/sync" (file services; none if empty).
    Handler webdav;
    // The web front end's files (relative: to the working directory).
    std::string frontendDir = "frontend/dist";
    // Thumbnails of pictures and their cache (none: the thumbnail routes
    // answer 404).
    std::shared_ptr<thumbs::Thumbnails> thumbs;
    // Failed sign-ins, shared with WebDAV's account check.
    std::shared_ptr<LoginLimiter> logins = std::make_shared<LoginLimiter>();
    // Folder listings answered again from memory while unchanged.
    std::shared_ptr<files::ListingCache> listings = std::make_shared<files::ListingCache>();
};

// The running service as the node describes it (empty without a node).
ServiceInfo serviceInfo(const Environment& env);

// One per request.
struct Data {
    // Read fresh for this request (shared with the other readers of the
    // same record: never changed in place).
    std::shared_ptr<const settings::Settings> settings;
    const settings::Server* server = nullptr;
    storage::Storage* store = nullptr;
    const Environment* env = nullptr;
    std::optional<users::User> user;
    std::any raw;

    // Whether the path may be shown and used: marker names never; otherwise
    // the first matching user rule, then the first matching global rule; else yes.
    bool Check(std::string_view path) const;

    // Runs the before-hooks of `event`, then op, then the after-hooks (see
    // runner::Runner).
    Result<> RunHook(const std::function<Result<>()>& op, std::string_view event,
                     std::string_view path, std::string_view destination,
                     const users::User& user) const;
};

using HandlerFunc = std::function<Status(ResponseWriter&, Request&, Data&)>;

// Runs `fn` for requests below `prefix` (removed from the path first).
Handler handle(HandlerFunc fn, std::string prefix, std::shared_ptr<const Environment> env);

// What handle(fn, prefix, env) does, as a quick handler for an `fn` that
// only reads the stores and memory and writes a small answer: the stores
// answer from memory only (see storage::NoWaitScope), and a request that
// `fn` does not answer with success is declined, to be answered (and
// logged) by the worker.
QuickHandler handleQuick(HandlerFunc fn, std::shared_ptr<const Environment> env,
                         std::string prefix = {});

HandlerFunc withUser(HandlerFunc fn);
HandlerFunc withAdmin(HandlerFunc fn);
HandlerFunc withPermShare(HandlerFunc fn);
HandlerFunc withSelfOrAdmin(HandlerFunc fn);

Status renderJSON(ResponseWriter& w, const json::Ordered& value);
// permission 403, does-not-exist 404, already-exists 409, a full disk or
// quota 507, anything else 500.
int errToStatus(const std::optional<Error>& err);
// The route variable "id" as an unsigned decimal 64-bit number.
Result<uint64_t> getUserID(const Request& r);

// Bodies of the JSON routes are refused beyond this size (413).
inline constexpr size_t kJsonBodyLimit = 1 << 20;

// Whether the request's Origin header, when present, names the request's Host.
bool originMatchesHost(const Request& r);

// Names hidden everywhere, whatever the rules say: the desktops' and the
// sync engine's housekeeping files and the temporaries of unfinished writes.
bool isHiddenName(std::string_view name);

}  // namespace corvelle::fm::http
