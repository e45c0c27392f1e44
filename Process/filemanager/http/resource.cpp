#include "Process/filemanager/http/resource.h"

#include <memory>

#include "Process/filemanager/errors/errors.h"
#include "Process/filemanager/files/files.h"
#include "Process/filemanager/fileutils/fileutils.h"
#include "Process/filemanager/http/compress.h"

namespace corvelle::fm::http {

namespace {

Status mapped(const Result<>& result) {
    if (result)
        return {200, std::nullopt};
    return {errToStatus(result.error()), result.error()};
}

Status forbidden() {
    return {403, std::nullopt};
}

// The scope root, in any spelling ("", "/", "//", "/.").
bool isScopeRoot(std::string_view path) {
    return scopedfs::cleanPath("/" + std::string(path)) == "/";
}

// The path a request names, cleaned the way the operation resolves it
// ("//x", "/./x", "/a/../x" and "/x/." all name "/x"), so that the access
// checks judge exactly what is then opened. Uploads and copies clean their
// paths as absolute paths ("/../x" is "/x"); every other operation resolves
// beneath the scope, where a path that climbs out of it names nothing. A
// trailing "/" (a folder to create) is kept.
Result<std::string> cleanRequestPath(std::string_view path, bool absolute) {
    size_t start = path.find_first_not_of('/');
    std::string rel =
        scopedfs::cleanPath(start == std::string_view::npos ? "" : path.substr(start));
    if (rel == ".." || rel.starts_with("../")) {
        if (!absolute) {
            return fail("stat " + std::string(path) + ": no such file or directory",
                        std::make_error_code(std::errc::no_such_file_or_directory));
        }
        rel = scopedfs::cleanPath("/" + rel).substr(1);
    }
    std::string clean = rel == "." || rel.empty() ? "/" : "/" + rel;
    if (path.ends_with('/') && clean != "/")
        clean += '/';
    return clean;
}

files::Checker checkerOf(const Data& d) {
    return [&d](std::string_view path) { return d.Check(path); };
}

// The request body; after a failed read it is not read again (the
// connection is broken then, and a further read could wait for nothing).
class BodyReader {
  public:
    explicit BodyReader(Request& r) : r_(r) {}

    Result<size_t> read(char* buffer, size_t size) {
        if (r_.body == nullptr || failed_)
            return size_t{0};
        auto n = r_.body->read(buffer, size);
        if (!n)
            failed_ = true;
        return n;
    }

    // Reads the rest and throws it away.
    void discard() {
        auto buffer = std::make_unique<char[]>(64 * 1024);
        for (;;) {
            auto n = read(buffer.get(), 64 * 1024);
            if (!n || *n == 0)
                return;
        }
    }

  private:
    Request& r_;
    bool failed_ = false;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes a query component: "+" is a space, "%XX" a byte; a malformed
// escape is an error.
Result<std::string> queryUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
                return fail("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
            }
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// "<modification time in nanoseconds><size>", both in lowercase hex, quoted.
std::string etagOf(const struct stat& st) {
    auto nanos = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "\"%llx%llx\"", static_cast<unsigned long long>(nanos),
                  static_cast<unsigned long long>(st.st_size));
    return buffer;
}

// The record as JSON, as renderJSON(w, files::ToJson(info)) would answer it,
// written as it is made: a listing of many thousands of entries is never held
// whole as text.
Status renderRecord(ResponseWriter& w, const files::FileInfo& info) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    if (auto written =
            files::WriteJson(info, [&w](std::string_view piece) { return w.write(piece); });
        !written)
        return {500, written.error()};
    return {};
}

// What a folder's answer depends on besides the folder: the view it is read
// in, the rules that hide entries, the order, and the path as asked (the
// answer repeats it). Every part goes with its length, so that no two
// different sets of parts make the same key.
std::string listingKey(const Data& d, std::string_view path) {
    std::string key;
    auto add = [&key](std::string_view part) {
        key += std::to_string(part.size());
        key += ':';
        key += part;
    };
    const users::User& user = *d.user;
    add(user.Fs->rootPath());
    add(user.Sorting.By);
    add(user.Sorting.Asc ? "asc" : "desc");
    for (const auto* rules : {&users::GetRules(user), &settings::GetRules(*d.settings)}) {
        add(std::to_string(rules->size()));
        for (const auto& rule : *rules) {
            add(rule.Regex ? "regex" : "prefix");
            add(rule.Allow ? "allow" : "deny");
            add(!rule.Regex ? rule.Path : rule.Regexp ? rule.Regexp->Raw : std::string());
        }
    }
    add(path);
    return key;
}

// A folder's record as renderRecord writes it, piece by piece; a copy of it,
// while it stays within what the cache keeps, is then kept for the requests
// after it.
Status renderKeeping(ResponseWriter& w, const Request& r, const Data& d,
                     const files::FileInfo& info, files::ListingCache::Ticket ticket) {
    files::ListingCache& cache = *d.env->listings;
    const size_t limit = cache.limits().answerBytes;
    w.header().set("Content-Type", "application/json; charset=utf-8");
    std::string held;
    bool within = cache.canKeep(*info.Listing);
    auto written = files::WriteJson(info, [&](std::string_view piece) -> Result<> {
        if (within && held.size() + piece.size() <= limit) {
            held.append(piece);
        } else if (within) {
            within = false;
            held = std::string();
        }
        return w.write(piece);
    });
    if (!written)
        return {500, written.error()};
    if (within) {
        // The gzip form is made for the clients that take it.
        std::string gzipped =
            takesGzip(r) && held.size() >= kCompressFrom ? gzipText(held) : std::string();
        cache.keep(std::move(ticket), listingKey(d, r.path), *info.Listing,
                   {std::move(held), std::move(gzipped)});
    }
    return {};
}

Status postPut(ResponseWriter& w, Request& r, Data& d, BodyReader& bodyReader, bool put) {
    const users::User& user = *d.user;
    if (!d.Check(r.path))
        return forbidden();
    if (r.path.ends_with('/')) {
        if (put)
            return {405, std::nullopt};
        return mapped(user.Fs->mkdirAll(r.path, 0777));
    }
    if (!put && r.query("override") != "true") {
        auto existing = user.Fs->stat(r.path);
        if (existing)
            return {409, std::nullopt};
        if (!existing.error().is(std::errc::no_such_file_or_directory))
            return {errToStatus(existing.error()), existing.error()};
    }
    auto upload = [&]() -> Result<> {
        fileutils::Source body = [&bodyReader](char* buffer, size_t size) {
            return bodyReader.read(buffer, size);
        };
        auto written = fileutils::WriteFile(*user.Fs, r.path, body);
        if (!written)
            return fail(written.error());
        w.header().set("ETag", etagOf(*written));
        return {};
    };
    return mapped(d.RunHook(upload, "upload", r.path, "", user));
}

}  // namespace

Status resourceGetHandler(ResponseWriter& w, Request& r, Data& d) {
    const users::User& user = *d.user;
    // What a folder's listing depends on is watched from before it is read,
    // so that its answer can be kept.
    auto ticket =
        d.env != nullptr && user.Fs ? d.env->listings->begin(user.Fs, r.path) : std::nullopt;
    auto info = files::NewFileInfo(files::FileOptions{.Fs = user.Fs,
                                                      .Path = r.path,
                                                      .Expand = true,
                                                      .Checker = checkerOf(d),
                                                      .Types = &files::listingTypes()});
    if (!info)
        return {errToStatus(info.error()), info.error()};
    if (info->IsDir) {
        if (info->Listing) {
            info->Listing->Sorting = user.Sorting;
            info->Listing->ApplySort();
            if (ticket)
                return renderKeeping(w, r, d, *info, std::move(*ticket));
        }
        return renderRecord(w, *info);
    }
    if (std::string algorithm = r.query("checksum"); !algorithm.empty()) {
        auto sum = info->Checksum(algorithm);
        if (!sum) {
            if (errors::is(sum.error(), errors::ErrInvalidOption))
                return {400, std::nullopt};
            return {500, sum.error()};
        }
        info->Content.clear();
    }
    return renderRecord(w, *info);
}

Status resourceDeleteHandler(ResponseWriter&, Request& r, Data& d) {
    const users::User& user = *d.user;
    if (isScopeRoot(r.path) || !user.Perm.Delete)
        return forbidden();
    if (!d.Check(r.path))
        return forbidden();
    auto remove = [&]() -> Result<> { return user.Fs->removeAll(r.path); };
    return mapped(d.RunHook(remove, "delete", r.path, "", user));
}

Status resourcePostPutHandler(ResponseWriter& w, Request& r, Data& d) {
    bool put = r.method == "PUT";
    const users::Permissions& perm = d.user->Perm;
    if (put ? !perm.Modify : !perm.Create)
        return forbidden();
    BodyReader body(r);
    Status status = postPut(w, r, d, body, put);
    // Whatever happened, the body is read to its end before the answer.
    body.discard();
    return status;
}

Status resourcePatchHandler(ResponseWriter&, Request& r, Data& d) {
    const users::User& user = *d.user;
    auto destination = queryUnescape(r.query("destination"));
    if (!destination)
        return {errToStatus(destination.error()), destination.error()};
    std::string action = r.query("action");
    bool copy = action == "copy";
    auto clean = cleanRequestPath(*destination, copy);
    if (!clean)
        return {404, clean.error()};
    *destination = std::move(*clean);
    if (isScopeRoot(r.path) || isScopeRoot(*destination))
        return forbidden();
    if (copy ? !user.Perm.Create : !user.Perm.Rename)
        return forbidden();
    if (!d.Check(r.path) || !d.Check(*destination))
        return forbidden();
    auto op = [&]() -> Result<> {
        if (copy)
            return fileutils::Copy(*user.Fs, r.path, *destination);
        return user.Fs->rename(r.path, *destination);
    };
    return mapped(d.RunHook(op, copy ? "copy" : "rename", r.path, *destination, user));
}

Status resourceKeptHandler(ResponseWriter& w, Request& r, Data& d) {
    if (r.method != "GET" || d.env == nullptr || !d.user->Fs)
        return {404, std::nullopt};
    auto clean = cleanRequestPath(r.path, false);
    if (!clean)
        return {404, clean.error()};
    auto answer = d.env->listings->find(listingKey(d, *clean));
    if (!answer)
        return {404, std::nullopt};
    // As the worker's gzip writer would answer it; without the gzip form
    // that the answer is worth, it is made again.
    bool gzip = takesGzip(r);
    if (gzip && answer->gzipped.empty() && answer->text.size() >= kCompressFrom)
        return {404, std::nullopt};
    const std::string& body = gzip && !answer->gzipped.empty() ? answer->gzipped : answer->text;
    w.header().set("Content-Type", "application/json; charset=utf-8");
    if (gzip)
        w.header().add("Vary", "Accept-Encoding");
    if (gzip && !answer->gzipped.empty())
        w.header().set("Content-Encoding", "gzip");
    // Its size is known: it goes out whole, not in chunks.
    w.header().set("Content-Length", std::to_string(body.size()));
    auto written = w.write(body);
    if (!written)
        return {500, written.error()};
    return {};
}

HandlerFunc withKeptListings(HandlerFunc fn) {
    return [fn = std::move(fn)](ResponseWriter& w, Request& r, Data& d) -> Status {
        Status kept = resourceKeptHandler(w, r, d);
        if (w.wroteHeader())
            return kept;
        return fn(w, r, d);
    };
}

Status resourceHandler(ResponseWriter& w, Request& r, Data& d) {
    bool upload = (r.method == "POST" || r.method == "PUT") && !r.path.ends_with('/');
    bool copy = r.method == "PATCH" && r.query("action") == "copy";
    auto clean = cleanRequestPath(r.path, upload || copy);
    if (!clean)
        return {404, clean.error()};
    r.path = std::move(*clean);
    if (r.method == "GET")
        return resourceGetHandler(w, r, d);
    if (r.method == "DELETE")
        return resourceDeleteHandler(w, r, d);
    if (r.method == "POST" || r.method == "PUT")
        return resourcePostPutHandler(w, r, d);
    if (r.method == "PATCH")
        return resourcePatchHandler(w, r, d);
    return {405, std::nullopt};
}

}  // namespace corvelle::fm::http
