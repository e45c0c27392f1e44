#include "Process/filemanager/http/share.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "Process/filemanager/errors/errors.h"
#include "Process/filemanager/http/login_limit.h"
#include "Process/filemanager/http/raw.h"
#include "Process/filemanager/http/thumb.h"
#include "Process/filemanager/http/token.h"

namespace corvelle::fm::http {

namespace {

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// 6 random bytes in URL-safe Base64: 8 characters.
Result<std::string> randomCode() {
    unsigned char bytes[6];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return fail("crypto/rand: random source failed");
    return base64url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool hasDotElement(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string_view element = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (element == "." || element == "..")
            return true;
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return false;
}

// A decimal integer with an optional sign.
std::optional<int64_t> parseInt(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty())
        return std::nullopt;
    return v;
}

enum class PassCheck { Right, Wrong, Held };

// A link's password is short: wrong guesses count like failed sign-ins, per
// link and per client address, and after a few of them every try must wait.
PassCheck checkSharePass(ResponseWriter& w, Request& r, Data& d, const share::Link& link) {
    LoginLimiter& limiter = *d.env->logins;
    std::string name = "share:" + link.Hash;
    std::string address = clientAddress(r);
    if (auto wait = limiter.retryAfter(name, address); wait > 0) {
        w.header().set("Retry-After", std::to_string(wait));
        return PassCheck::Held;
    }
    std::string pass = r.query("pass");
    if (pass.size() != link.Pass.size() ||
        CRYPTO_memcmp(pass.data(), link.Pass.data(), pass.size()) != 0) {
        limiter.failed(name, address);
        return PassCheck::Wrong;
    }
    return PassCheck::Right;
}

Status tooManyTries() {
    return {429, Error("too many wrong share passwords")};
}

}  // namespace

bool isAndroid(std::string_view userAgent) {
    auto open = userAgent.find('(');
    if (open == std::string_view::npos)
        return false;
    auto close = userAgent.find(')', open);
    std::string os(userAgent.substr(
        open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
    std::transform(os.begin(), os.end(), os.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return os.find("android") != std::string::npos;
}

Status shareGetsHandler(ResponseWriter& w, Request& r, Data& d) {
    auto links = d.store->Share->Gets(r.path, d.user->ID);
    json::Ordered out = json::Ordered::array();
    if (!links) {
        if (!errors::is(links.error(), errors::ErrNotExist))
            return {500, links.error()};
        return renderJSON(w, out);
    }
    for (const auto& link : *links)
        out.push_back(share::ToJson(link));
    return renderJSON(w, out);
}

Status sharePostHandler(ResponseWriter& w, Request& r, Data& d) {
    // A path with dot elements would be checked against the rules in one
    // form and opened in another.
    if (hasDotElement(r.path))
        return {400, Error("share path has dot elements")};
    std::string expires = r.query("expires");
    std::string unit = r.query("unit");
    if (expires.empty()) {
        if (auto link = d.store->Share->GetPermanent(r.path, d.user->ID)) {
            w.header().set("Content-Type", "text/plain; charset=utf-8");
            if (auto written = w.write(d.server->BaseURL + "/share/" + link->Hash); !written)
                return {500, written.error()};
            return {};
        }
    }
    auto hash = randomCode();
    if (!hash)
        return {500, hash.error()};
    auto pass = randomCode();
    if (!pass)
        return {500, pass.error()};
    int64_t expire = 0;
    if (!expires.empty()) {
        auto n = parseInt(expires);
        if (!n)
            return {500, Error("strconv.Atoi: parsing \"" + expires + "\": invalid syntax")};
        int64_t seconds = unit == "days"      ? 86400
                          : unit == "minutes" ? 60
                          : unit == "seconds" ? 1
                                              : 3600;
        int64_t span = 0;
        if (__builtin_mul_overflow(*n, seconds, &span) ||
            __builtin_add_overflow(nowSeconds(), span, &expire)) {
            return {500, Error("share expiry out of range")};
        }
    }
    share::Link link;
    link.Path = r.path;
    link.Hash = *hash;
    link.Expire = expire;
    link.UserID = d.user->ID;
    link.Pass = pass->substr(0, 4);
    if (auto saved = d.store->Share->Save(link); !saved)
        return {500, saved.error()};
    return renderJSON(w, share::ToJson(link));
}

Status shareDeleteHandler(ResponseWriter&, Request& r, Data& d) {
    std::string_view hash = r.path;
    if (hash.ends_with('/'))
        hash.remove_suffix(1);
    if (hash.starts_with('/'))
        hash.remove_prefix(1);
    if (hash.empty())
        return {400, std::nullopt};
    // Only the owner or an administrator may remove a link.
    if (auto link = d.store->Share->GetByHash(hash)) {
        if (link->UserID != d.user->ID && !d.user->Perm.Admin)
            return {403, std::nullopt};
    } else if (!errors::is(link.error(), errors::ErrNotExist)) {
        return {500, link.error()};
    }
    auto deleted = d.store->Share->Delete(hash);
    if (!deleted)
        return {errToStatus(deleted.error()), deleted.error()};
    return {200, std::nullopt};
}

HandlerFunc withHashFile(HandlerFunc fn) {
    return [fn = std::move(fn)](ResponseWriter& w, Request& r, Data& d) -> Status {
        auto link = d.store->Share->GetByHash(r.path);
        if (!link)
            link = d.store->Share->GetByHash(ifPathWithName(r));
        if (!link)
            return {errToStatus(link.error()), link.error()};
        auto owner = d.store->Users->Get(d.server->Root, link->UserID);
        if (!owner)
            return {errToStatus(owner.error()), owner.error()};
        d.user = std::move(*owner);
        // Dot elements are resolved first, so that the owner's rules judge
        // the path that is served.
        auto file =
            files::NewFileInfo({.Fs = d.user->Fs,
                                .Path = scopedfs::cleanPath("/" + link->Path),
                                .Expand = false,
                                .Checker = [&d](std::string_view p) { return d.Check(p); }});
        if (!file)
            return {errToStatus(file.error()), file.error()};
        d.raw = SharedItem{std::move(*link), std::move(*file)};
        return fn(w, r, d);
    };
}

Status publicShareHandler(ResponseWriter& w, Request& r, Data& d) {
    auto& item = std::any_cast<SharedItem&>(d.raw);
    auto pass = checkSharePass(w, r, d, item.link);
    if (pass == PassCheck::Held)
        return tooManyTries();
    if (pass == PassCheck::Wrong) {
        json::Ordered answer;
        answer["error_code"] = "1";
        answer["msg"] = "password error";
        return renderJSON(w, answer);
    }
    return renderJSON(w, files::ToJson(item.file));
}

namespace {

// The password check of a link's file routes: an answer when the password is
// held back or wrong, nothing when the file may be served.
std::optional<Status> refusedFile(ResponseWriter& w, Request& r, Data& d, const share::Link& link) {
    auto pass = checkSharePass(w, r, d, link);
    if (pass == PassCheck::Held)
        return tooManyTries();
    if (pass == PassCheck::Wrong)
        return Status{403, std::nullopt};
    return std::nullopt;
}

// Downloads a link serves: two on Android, whose browsers fetch a file twice.
int64_t allowedDownloads(Request& r) {
    return isAndroid(r.headers.get("User-Agent")) ? 2 : 1;
}

}  // namespace

Status publicThumbHandler(ResponseWriter& w, Request& r, Data& d) {
    auto& item = std::any_cast<SharedItem&>(d.raw);
    if (auto refused = refusedFile(w, r, d, item.link))
        return *refused;
    if (item.link.DownloadCount >= allowedDownloads(r))
        return {404, std::nullopt};
    return serveThumbnail(w, r, d, item.file);
}

Status publicDlHandler(ResponseWriter& w, Request& r, Data& d) {
    auto& item = std::any_cast<SharedItem&>(d.raw);
    if (auto refused = refusedFile(w, r, d, item.link))
        return *refused;
    int64_t allowed = allowedDownloads(r);
    // Checked and counted in one transaction: simultaneous downloads of a
    // one-time link cannot both pass.
    auto counted = d.store->Share->CountDownload(item.link.Hash, allowed);
    if (!counted) {
        int status = errors::is(counted.error(), errors::ErrNotExist) ? 404 : 500;
        return {status, counted.error()};
    }
    if (*counted == share::Download::UsedUp) {
        w.header().set("Location", "/share/" + item.link.Hash);
        return {302, std::nullopt};
    }
    if (item.file.IsDir)
        return rawDirHandler(w, r, d, item.file);
    return rawFileHandler(w, r, item.file);
}

}  // namespace corvelle::fm::http
