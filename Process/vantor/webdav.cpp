/*
 * Serves a directory over WebDAV behind a switch and a Basic sign-in. webdavHandler reads the
 * settings for each request, checks the switch and then the credentials, and passes accepted
 * requests to the WebDAV handler. That handler works on a Dir, which checks each name before it
 * hands the call to an inner file system: hidden names look missing, and the root cannot be
 * renamed or removed. One lock system and one sign-in limiter are shared by all requests of a
 * handler.
 */
#include "Process/vantor/webdav.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <strings.h>

#include <array>

#include "Process/filemanager/webdav/webdav.h"

namespace corvelle::vantor {

namespace fs = fm::scopedfs;

// Matches anywhere in the path, not just a whole last element: "/a/.stfolder/x" is hidden, and so
// is "/a/my.stignore.txt". The comparison is case-sensitive.
bool isSkipFile(std::string_view path) {
    static constexpr std::array<std::string_view, 5> kHidden = {
        ".stfolder", ".DS_Store", ".stignore", "Desktop.ini", "Icon\r"};
    for (auto hidden : kHidden) {
        if (path.find(hidden) != std::string_view::npos)
            return true;
    }
    return false;
}

// The name is made absolute and cleaned before the root is put in front: root "/srv/files" and
// name "docs/a" give "/srv/files/docs/a". An empty root stands for the current directory.
std::optional<std::string> resolve(std::string_view root, std::string_view name) {
    // System calls end a path at a NUL byte, so such a name would reach a different file than the
    // one checked.
    if (name.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string path(name);
    if (!path.starts_with('/'))
        path.insert(path.begin(), '/');
    std::string cleaned = fs::cleanPath(path);
    std::string base = root.empty() ? std::string(".") : std::string(root);
    // Without this case the root itself would be joined with a trailing slash.
    if (cleaned == "/")
        return fs::cleanPath(base);
    return fs::cleanPath(base + cleaned);
}

// The error code is the one for a missing file, so callers that test the code treat a hidden name
// as absent.
Error skipDirError() {
    return Error("skip this directory", std::make_error_code(std::errc::no_such_file_or_directory));
}

// servePath is used for both arguments and therefore copied, not moved, as the order in which they
// are evaluated is not fixed.
Dir::Dir(std::string servePath) : Dir(servePath, fs::NewOsFs(servePath)) {}

Dir::Dir(std::string servePath, std::shared_ptr<fs::FileSystem> inner)
    : root_(std::move(servePath)), inner_(std::move(inner)) {}

// Gives the path to pass to inner_, or an error that starts with op. The resolved local path
// serves only to refuse bad names and to recognise the root; it is not what is returned. With
// notRoot set, the root itself is an invalid argument.
Result<std::string> Dir::check(std::string_view op, std::string_view name, bool notRoot) const {
    if (isSkipFile(name))
        return fail(skipDirError());
    auto local = resolve(root_, name);
    if (!local) {
        return fail(std::string(op) + ": no such file or directory",
                    std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // Both sides are cleaned, so different spellings of the root, such as "" and "/", are caught
    // alike.
    if (notRoot && *local == fs::cleanPath(root_.empty() ? "." : root_)) {
        return fail(std::string(op) + ": invalid argument",
                    std::make_error_code(std::errc::invalid_argument));
    }
    // inner_ is rooted at the serve path already, so it gets "/docs/a" and not
    // "/srv/files/docs/a".
    return fs::cleanPath("/" + std::string(name));
}

Result<fs::File> Dir::open(std::string_view name, int flags, mode_t mode) {
    auto path = check("open", name, false);
    if (!path)
        return fail(path.error());
    return inner_->open(*path, flags, mode);
}

Result<struct stat> Dir::stat(std::string_view name) {
    auto path = check("stat", name, false);
    if (!path)
        return fail(path.error());
    return inner_->stat(*path);
}

Result<struct stat> Dir::lstat(std::string_view name) {
    auto path = check("stat", name, false);
    if (!path)
        return fail(path.error());
    return inner_->lstat(*path);
}

Result<std::vector<fs::DirEntry>> Dir::readDir(std::string_view name) {
    auto path = check("open", name, false);
    if (!path)
        return fail(path.error());
    auto entries = inner_->readDir(*path);
    if (!entries)
        return entries;
    // Listings leave out the names that check would refuse, so a client is not shown entries it
    // cannot open. The whole path is tested, and the root is joined separately to avoid "//name".
    std::erase_if(*entries, [&](const fs::DirEntry& e) {
        return isSkipFile(*path == "/" ? "/" + e.name : *path + "/" + e.name);
    });
    return entries;
}

Result<> Dir::mkdir(std::string_view name, mode_t mode) {
    auto path = check("mkdir", name, false);
    if (!path)
        return fail(path.error());
    return inner_->mkdir(*path, mode);
}

Result<> Dir::mkdirAll(std::string_view name, mode_t mode) {
    auto path = check("mkdir", name, false);
    if (!path)
        return fail(path.error());
    return inner_->mkdirAll(*path, mode);
}

Result<std::pair<std::string, std::string>> Dir::checkBoth(std::string_view from,
                                                           std::string_view to) const {
    // Both names are tested before either goes through check. Otherwise a root source with a
    // hidden target would be reported as an invalid argument instead of as missing.
    if (isSkipFile(from) || isSkipFile(to))
        return fail(skipDirError());
    auto source = check("rename", from, true);
    if (!source)
        return fail(source.error());
    auto target = check("rename", to, true);
    if (!target)
        return fail(target.error());
    return std::pair{std::move(*source), std::move(*target)};
}

Result<> Dir::rename(std::string_view from, std::string_view to) {
    auto ends = checkBoth(from, to);
    if (!ends)
        return fail(ends.error());
    return inner_->rename(ends->first, ends->second);
}

Result<> Dir::replace(std::string_view from, std::string_view to) {
    auto ends = checkBoth(from, to);
    if (!ends)
        return fail(ends.error());
    return inner_->replace(ends->first, ends->second);
}

Result<std::unique_ptr<fs::Writer>> Dir::createWriter(std::string_view name, mode_t mode) {
    auto path = check("open", name, false);
    if (!path)
        return fail(path.error());
    return inner_->createWriter(*path, mode);
}

// The root is refused here and in removeAll, so a client can empty the served directory but not
// delete it.
Result<> Dir::remove(std::string_view name) {
    auto path = check("remove", name, true);
    if (!path)
        return fail(path.error());
    return inner_->remove(*path);
}

Result<> Dir::removeAll(std::string_view name) {
    auto path = check("remove", name, true);
    if (!path)
        return fail(path.error());
    return inner_->removeAll(*path);
}

namespace {

// The headers must be set before writeHeader sends them. A failed write is ignored, as the status
// can no longer be changed by then.
void plain(fm::http::ResponseWriter& w, int status, std::string_view text) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    (void)w.write(std::string(text) + "\n");
}

// The username and password of a Basic Authorization header.
std::optional<std::pair<std::string, std::string>> basicCredentials(const std::string& header) {
    // The scheme name is matched without regard to case.
    if (header.size() < 6 || strncasecmp(header.c_str(), "Basic ", 6) != 0)
        return std::nullopt;
    std::string encoded = header.substr(6);
    while (!encoded.empty() && encoded.front() == ' ')
        encoded.erase(0, 1);
    while (!encoded.empty() && encoded.back() == ' ')
        encoded.pop_back();
    // EVP_DecodeBlock takes whole groups of four characters, so the padding must be present. The
    // upper bound limits the decoded text to 6144 bytes.
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 8192)
        return std::nullopt;
    std::string decoded(encoded.size() / 4 * 3, '\0');
    // The returned length counts padding as decoded zero bytes, which the steps below take off
    // again. "dTpwdw==" has 8 characters and gives 6 bytes; less 2 for "==" that leaves the 4
    // bytes "u:pw".
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<const unsigned char*>(encoded.data()),
                            static_cast<int>(encoded.size()));
    if (n < 0)
        return std::nullopt;
    size_t size = static_cast<size_t>(n);
    if (encoded.ends_with("=="))
        size -= 2;
    else if (encoded.ends_with("="))
        size -= 1;
    decoded.resize(size);
    // Splits at the first colon, so a password may contain colons: "u:a:b" gives "u" and "a:b".
    auto colon = decoded.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return std::pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

// Compares in time independent of where the texts differ.
bool sameText(std::string_view a, std::string_view b) {
    // Hashing brings both texts to the same length, which CRYPTO_memcmp needs, so texts of
    // different length take the same path.
    unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

}  // namespace

fm::http::Handler webdavHandler(std::shared_ptr<Storage> store,
                                std::shared_ptr<fm::scopedfs::FileSystem> fs,
                                std::shared_ptr<fm::http::LoginLimiter> logins) {
    // Built once per handler and not per request, because a lock taken by one request has to be
    // seen by the later ones.
    auto dav = fm::webdav::NewHandler(fm::webdav::Options{
        .prefix = std::string(kWebdavPrefix),
        .fs = std::move(fs),
        .locks = std::make_shared<fm::webdav::LockSystem>(),
    });
    return [store = std::move(store), dav = std::move(dav), logins = std::move(logins)](
               fm::http::ResponseWriter& w, fm::http::Request& r) {
        // Read anew each time, so a changed account or switch takes effect with the next request,
        // without a restart.
        auto settings = store->Get();
        if (!settings) {
            plain(w, 500, settings.error().message());
            return;
        }
        if (!settings->EnableWebdav) {
            plain(w, 403, "Forbidden");
            return;
        }
        // OPTIONS passes without a sign-in, so clients can ask what the server supports before
        // they send credentials. It is still refused while WebDAV is switched off.
        if (r.method != "OPTIONS") {
            auto credentials = basicCredentials(r.headers.get("Authorization"));
            // Credentials count as sign-in tries; a request without them
            // (the usual first one) does not.
            std::string name = credentials ? "dav:" + credentials->first : std::string();
            std::string address = fm::http::clientAddress(r);
            if (credentials) {
                // Asked before the credentials are compared, so during the waiting time even the
                // right password gets 429.
                if (auto wait = logins->retryAfter(name, address); wait > 0) {
                    w.header().set("Retry-After", std::to_string(wait));
                    plain(w, 429, "Too Many Requests");
                    return;
                }
            }
            // Both comparisons are made before the decision, so a wrong username does not skip the
            // password check, and the answer does not tell which of the two was wrong.
            bool userOk = credentials && sameText(credentials->first, settings->WebdavUsername);
            bool passwordOk =
                credentials && sameText(credentials->second, settings->WebdavPassword);
            // An empty stored username refuses everybody. A freshly created record has an empty
            // username and password, which the credentials ":" would otherwise match.
            if (settings->WebdavUsername.empty() || !userOk || !passwordOk) {
                if (credentials)
                    logins->failed(name, address);
                w.header().set("WWW-Authenticate", "Basic realm=\"server\"");
                plain(w, 401, "Unauthorized");
                return;
            }
            // Reached only after a full match; requests that skip the sign-in do not touch the
            // limiter.
            logins->succeeded(name);
        }
        dav(w, r);
    };
}

// Wraps the path in a Dir, which brings in the rules for hidden names and the root. The other
// overload uses the file system it is given as it is.
fm::http::Handler webdavHandler(std::shared_ptr<Storage> store, std::string servePath,
                                std::shared_ptr<fm::http::LoginLimiter> logins) {
    return webdavHandler(std::move(store), std::make_shared<Dir>(std::move(servePath)),
                         std::move(logins));
}

}  // namespace corvelle::vantor
