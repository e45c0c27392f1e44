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
#include "Process/filemanager/http/serve_content.h"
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

namespace {

// Makes the link's owner the request's user and describes `inner` (a path
// inside the shared item, "" for the item itself) with the owner's access
// check; dot elements are resolved first, so that the owner's rules judge the
// path that is served. A refusal is the answer to give.
std::optional<Status> describeShared(Data& d, share::Link link, std::string_view inner,
                                     bool expand) {
    auto owner = d.store->Users->Get(d.server->Root, link.UserID);
    if (!owner)
        return Status{errToStatus(owner.error()), owner.error()};
    d.user = std::move(*owner);
    std::string path = scopedfs::cleanPath("/" + link.Path);
    std::string rest = scopedfs::cleanPath("/" + std::string(inner));
    if (rest != "/") {
        // Below a shared file there is nothing.
        auto st = d.user->Fs->stat(path);
        if (st && !S_ISDIR(st->st_mode))
            return Status{404, std::nullopt};
        // Each folder on the way is judged as an archive of the shared folder
        // judges it: one that is refused leaves out all below it.
        for (size_t slash = rest.find('/', 1); slash != std::string::npos;
             slash = rest.find('/', slash + 1)) {
            if (!d.Check(scopedfs::cleanPath(path + rest.substr(0, slash))))
                return Status{403, std::nullopt};
        }
        if (!d.Check(path))
            return Status{403, std::nullopt};
        path = scopedfs::cleanPath(path + rest);
    }
    files::FileOptions options{
        .Fs = d.user->Fs, .Path = path, .Expand = false, .Checker = [&d](std::string_view p) {
            return d.Check(p);
        }};
    auto file = files::NewFileInfo(options);
    // Only a folder is expanded: a file's would be its content.
    if (file && file->IsDir && expand) {
        options.Expand = true;
        file = files::NewFileInfo(options);
    }
    if (!file)
        return Status{errToStatus(file.error()), file.error()};
    d.raw = SharedItem{std::move(link), std::move(*file)};
    return std::nullopt;
}

}  // namespace

HandlerFunc withHashFile(HandlerFunc fn) {
    return [fn = std::move(fn)](ResponseWriter& w, Request& r, Data& d) -> Status {
        auto link = d.store->Share->GetByHash(r.path);
        if (!link)
            link = d.store->Share->GetByHash(ifPathWithName(r));
        if (!link)
            return {errToStatus(link.error()), link.error()};
        if (auto refused = describeShared(d, std::move(*link), "", false))
            return *refused;
        return fn(w, r, d);
    };
}

HandlerFunc withSharedEntry(HandlerFunc fn, bool expand) {
    return [fn = std::move(fn), expand](ResponseWriter& w, Request& r, Data& d) -> Status {
        std::string_view path = r.path;
        auto slash = path.find('/');
        std::string_view hash = path.substr(0, slash);
        std::string_view inner =
            slash == std::string_view::npos ? std::string_view() : path.substr(slash);
        auto link = d.store->Share->GetByHash(hash);
        if (!link)
            return {errToStatus(link.error()), link.error()};
        if (auto refused = describeShared(d, std::move(*link), inner, expand))
            return *refused;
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

// What shows a link's content without counting a download (thumbnails, a
// folder's listing): the password, then nothing once the link is used up.
std::optional<Status> refusedLook(ResponseWriter& w, Request& r, Data& d, const share::Link& link) {
    if (auto refused = refusedFile(w, r, d, link))
        return refused;
    if (link.DownloadCount >= allowedDownloads(r))
        return Status{404, std::nullopt};
    return std::nullopt;
}

}  // namespace

Status publicThumbHandler(ResponseWriter& w, Request& r, Data& d) {
    auto& item = std::any_cast<SharedItem&>(d.raw);
    if (auto refused = refusedLook(w, r, d, item.link))
        return *refused;
    return serveThumbnail(w, r, d, item.file);
}

Status publicListHandler(ResponseWriter& w, Request& r, Data& d) {
    auto& item = std::any_cast<SharedItem&>(d.raw);
    if (auto refused = refusedLook(w, r, d, item.link))
        return *refused;
    if (!item.file.IsDir || !item.file.Listing)
        return {400, std::nullopt};
    json::Ordered items = json::Ordered::array();
    for (const auto& entry : item.file.Listing->Items) {
        json::Ordered one;
        one["name"] = entry.Name;
        one["isDir"] = entry.IsDir;
        one["size"] = entry.Size;
        one["modified"] = files::FormatTime(entry.ModTime);
        items.push_back(std::move(one));
    }
    json::Ordered answer;
    answer["items"] = std::move(items);
    return renderJSON(w, answer);
}

namespace {

// What a shared file is shown as in the browser: its own type where that
// cannot run script in this site, plain text otherwise.
struct ViewType {
    std::string contentType;
    bool sandbox = true;
};

ViewType viewType(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kShown[] = {
        {".mp4", "video/mp4"},   {".m4v", "video/mp4"},       {".webm", "video/webm"},
        {".ogv", "video/ogg"},   {".mov", "video/quicktime"}, {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"}, {".png", "image/png"},       {".gif", "image/gif"},
        {".webp", "image/webp"}, {".pdf", "application/pdf"},
    };
    std::string ext = files::ToLower(files::Ext(name));
    for (const auto& [shownExt, type] : kShown) {
        if (ext == shownExt)
            return {std::string(type), type != "application/pdf"};
    }
    return {"text/plain; charset=utf-8", true};
}

// A view ticket: a token signed with the sign-in key that names the link and
// when it stops being good. It has no "user", so it never signs anyone in.
std::string viewTicket(const Data& d, const share::Link& link, int64_t expires) {
    json::Ordered claims;
    claims["view"] = link.Hash;
    claims["exp"] = expires;
    return signToken(claims, d.settings->Key);
}

bool validViewTicket(const Data& d, const share::Link& link, std::string_view ticket) {
    auto claims = verifyToken(ticket, d.settings->Key, nowSeconds());
    if (!claims)
        return false;
    auto view = claims->find("view");
    return view != claims->end() && view->is_string() && view->get<std::string>() == link.Hash;
}

}  // namespace

Status publicViewTicketHandler(ResponseWriter& w, Request& r, Data& d) {
    auto& item = std::any_cast<SharedItem&>(d.raw);
    if (auto refused = refusedFile(w, r, d, item.link))
        return *refused;
    if (item.file.IsDir)
        return {400, std::nullopt};
    auto counted = d.store->Share->CountDownload(item.link.Hash, allowedDownloads(r));
    if (!counted) {
        int status = errors::is(counted.error(), errors::ErrNotExist) ? 404 : 500;
        return {status, counted.error()};
    }
    if (*counted == share::Download::UsedUp)
        return {410, std::nullopt};
    int64_t expires = nowSeconds() + kViewTicketSeconds;
    json::Ordered answer;
    answer["ticket"] = viewTicket(d, item.link, expires);
    answer["expires"] = expires;
    return renderJSON(w, answer);
}

Status publicViewHandler(ResponseWriter& w, Request& r, Data& d) {
    auto& item = std::any_cast<SharedItem&>(d.raw);
    if (auto refused = refusedFile(w, r, d, item.link))
        return *refused;
    if (!validViewTicket(d, item.link, r.query("ticket")))
        return {403, std::nullopt};
    if (item.file.IsDir)
        return {400, std::nullopt};
    auto opened = openRegular(item.file, 400);
    if (!opened)
        return opened.error();
    auto& [f, st] = *opened;
    ViewType type = viewType(item.file.Name);
    auto& h = w.header();
    h.set("Content-Type", type.contentType);
    h.set("X-Content-Type-Options", "nosniff");
    if (type.sandbox)
        h.set("Content-Security-Policy", "sandbox");
    h.set("Cross-Origin-Resource-Policy", "same-origin");
    h.set("Referrer-Policy", "no-referrer");
    h.set("Cache-Control", "private, no-store");
    h.set("Content-Disposition", r.query("download") == "true"
                                     ? attachmentDisposition(item.file.Name)
                                     : std::string("inline"));
    time_t modtime = std::chrono::system_clock::to_time_t(item.file.ModTime);
    // A failure here is the client going away or the file failing midway;
    // the answer is cut off either way.
    (void)serveContent(w, r, item.file.Name, modtime, static_cast<uint64_t>(st.st_size), f);
    return {};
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
