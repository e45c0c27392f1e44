/*
 * Signs users in and issues their tokens. loginHandler reads the credentials, asks the limiter
 * whether this name and address may try, looks the user up and compares the password under the
 * shared passwordChecks limit. Login and renewal both end in printToken, which signs the claims
 * with the key from the settings.
 */
#include "Process/filemanager/http/auth.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "Process/filemanager/errors/errors.h"
#include "Process/filemanager/http/token.h"

namespace corvelle::fm::http {

// `now` is in seconds and fixes the token's lifetime at two hours: issued at 1000, it expires at
// 8200. The password is not among the claims, which matters because signing a token does not hide
// what it carries.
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
    // Without an environment the service fields come from a default ServiceInfo, so a token can
    // still be issued.
    ServiceInfo service = d.env ? serviceInfo(*d.env) : ServiceInfo{};
    std::string token = signToken(tokenClaims(user, service, std::time(nullptr)), d.settings->Key);
    w.header().set("Content-Type", "cty");
    if (auto written = w.write(token); !written)
        return {500, written.error()};
    return {};
}

// Bounds the bcrypt comparisons running at once to half the processors, so
// that a flood of logins leaves the rest for other requests. Logins beyond
// that wait (without holding a worker's place); beyond kMaxQueued waiting
// ones the server is too busy and says so.
class PasswordChecks {
  public:
    // hardware_concurrency may return 0 when the number is unknown. That case and a single
    // processor both halve to 0, and the max keeps one place open; 8 processors give 4.
    PasswordChecks() : limit_(std::max(1u, std::thread::hardware_concurrency() / 2)) {}

    // False when too many checks wait already.
    bool enter() {
        // Each true must be matched by one leave(), or its place is lost for good. A false has
        // taken nothing and must not be followed by leave().
        std::unique_lock lock(mutex_);
        if (running_ < limit_) {
            ++running_;
            return true;
        }
        if (queued_ >= kMaxQueued)
            return false;
        ++queued_;
        {
            WaitingScope waiting;
            // The wait gives up the mutex while blocked, so others can enter and leave. The
            // condition is tested again on waking, as a newcomer may have taken the freed place
            // first.
            free_.wait(lock, [this] { return running_ < limit_; });
        }
        --queued_;
        ++running_;
        return true;
    }

    void leave() {
        std::lock_guard lock(mutex_);
        --running_;
        // One place was freed, so waking one waiter is enough.
        free_.notify_one();
    }

  private:
    static constexpr unsigned kMaxQueued = 32;
    const unsigned limit_;
    std::mutex mutex_;
    std::condition_variable free_;
    unsigned running_ = 0;
    unsigned queued_ = 0;
};

PasswordChecks passwordChecks;

Status tooManyTries(ResponseWriter& w, int64_t seconds) {
    w.header().set("Retry-After", std::to_string(seconds));
    return {429, Error("too many failed sign-ins; retry after " + std::to_string(seconds) + " s")};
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
    // Unknown names count as failures too: the answers must not tell which
    // names exist.
    LoginLimiter& limiter = *d.env->logins;
    std::string address = clientAddress(r);
    // Asked before the lookup and the costly comparison, so a blocked attempt uses neither the
    // store nor a place in passwordChecks.
    if (auto wait = limiter.retryAfter(username, address); wait > 0)
        return tooManyTries(w, wait);
    auto user = d.store->Users->Get(d.server->Root, username);
    if (!user) {
        if (!errors::is(user.error(), errors::ErrNotExist))
            return {500, user.error()};
        limiter.failed(username, address);
        return {403, std::nullopt};
    }
    // Being turned away here is not counted as a failed sign-in, since the password was never
    // compared.
    if (!passwordChecks.enter()) {
        w.header().set("Retry-After", "1");
        return {503, Error("too many password checks at once")};
    }
    bool matches = users::CheckPwd(password, user->Password);
    // The place is given back right after the comparison, so it is not held while the limiter is
    // updated or the token written.
    passwordChecks.leave();
    if (!matches) {
        limiter.failed(username, address);
        return {403, std::nullopt};
    }
    limiter.succeeded(username);
    return printToken(w, d, *user);
}

Status renewHandler(ResponseWriter& w, Request&, Data& d) {
    // Asks for no password, so it needs d.user to be set already. The new token gets a full two
    // hours and carries the values now in that record.
    return printToken(w, d, *d.user);
}

}  // namespace corvelle::fm::http
