/*
 * Serves the web front end from its directory on disk, opened through a scoped view. Pictures
 * under img/ go out unchanged, build output under assets/ goes out with year-long caching and in
 * compressed form where possible, and other names are read whole and rendered as templates with
 * the values of templateData. A handler that returns an empty Status has already written its
 * answer; one with a code leaves the error answer to its caller. Responses set their headers
 * before the first write or writeHeader, and new code has to keep that order.
 */
#include "Process/filemanager/http/static.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/sha.h>

#include <ctime>

#include "Process/filemanager/http/compress.h"
#include "Process/filemanager/http/serve_content.h"
#include "Process/filemanager/scopedfs/scopedfs.h"
#include "common/log.h"

namespace corvelle::fm::http {

namespace {

// Templates are pages and bundles; anything larger is refused rather than
// held in memory.
constexpr size_t kMaxTemplate = 32 << 20;

// Broken down with gmtime_r, not in local time, because the format ends in a literal "GMT". Zero
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpTime(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::string imageType(std::string_view name) {
    static const std::map<std::string, std::string, std::less<>> kTypes = {
        {".avif", "image/avif"},
        {".bmp", "image/bmp"},
        {".gif", "image/gif"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
    };
    auto slash = name.rfind('/');
    auto dot = name.rfind('.');
    // A dot before the last slash belongs to a directory: "img/v1.2/logo" has no extension, and
    // without this check its extension would be ".2/logo".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(name.substr(dot));
    for (auto& ch : ext)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto it = kTypes.find(ext);
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Goes through the input once, so the ampersands of the entities it writes are not escaped again.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Works on bytes and keeps "/": a space becomes "%20" and the two UTF-8 bytes of "é" become
// "%C3%A9". A colon is escaped too, so a file called "a:b" is not read as a link with a scheme.
// The bytes must be unsigned, or those above 127 would give a negative index into kHex.
std::string pathEscape(std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Status plainStatus(int code) {
    return {code, std::nullopt};
}

// The front-end directory as a scoped view, so no name can leave it.
std::shared_ptr<scopedfs::FileSystem> distFs(const Data& d) {
    return scopedfs::NewOsFs(d.env ? d.env->frontendDir : std::string("frontend/dist"));
}

// An image (or the listing of a directory of images), unchanged.
Status serveUnchanged(ResponseWriter& w, const Request& r, scopedfs::FileSystem& fs,
                      const std::string& name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
        // The links in the listing are relative. Without the final slash a browser on "img/icons"
        // would look for "a.png" in "img/", so it is first sent to "icons/".
        if (!r.path.ends_with("/")) {
            std::string last = name.substr(name.rfind('/') + 1);
            w.header().set("Location", pathEscape(last) + "/");
            w.writeHeader(301);
            return {};
        }
        auto entries = fs.readDir(name);
        if (!entries)
            return {500, entries.error()};
        std::string body = "<pre>\n";
        for (const auto& e : *entries) {
            std::string shown = e.name + (S_ISDIR(e.info.st_mode) ? "/" : "");
            body += "<a href=\"" + pathEscape(shown) + "\">" + htmlEscape(shown) + "</a>\n";
        }
        body += "</pre>\n";
        w.header().set("Content-Type", "text/html; charset=utf-8");
        (void)w.write(body);
        return {};
    }
    w.header().set("Last-Modified", httpTime(st.st_mtime));
    if (auto since = r.headers.get("If-Modified-Since"); !since.empty()) {
        // Zeroed because strptime fills in just the fields it parses. A date it cannot read is
        // ignored and the whole file is sent; a date equal to the file's own time counts as
        // unchanged.
        std::tm tm{};
        if (strptime(since.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) &&
            timegm(&tm) >= st.st_mtime) {
            w.writeHeader(304);
            return {};
        }
    }
    auto file = fs.open(name, O_RDONLY);
    if (!file)
        return {500, file.error()};
    w.header().set("Content-Type", imageType(name));
    w.header().set("Content-Length", std::to_string(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        auto n = file->read(buf, sizeof buf);
        if (!n || *n == 0 || !w.write(std::string_view(buf, *n)))
            break;
    }
    return {};
}

// The server's start: pages carry values of the running server, so none is
// older than that.
const time_t kStarted = std::time(nullptr);

// A strong entity tag of a rendered page: the first 128 bits of its SHA-256.
std::string contentTag(std::string_view body) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string tag = "\"";
    // 16 bytes give 32 hex digits, or 34 characters with the quotes, which are part of an entity
    // tag.
    for (size_t i = 0; i < 16; ++i) {
        tag += kHex[digest[i] >> 4];
        tag += kHex[digest[i] & 15];
    }
    return tag + "\"";
}

// Empty for other names, so callers choose their own default: serveAsset turns to imageType,
// staticHandler to HTML. Unlike imageType it respects case.
std::string scriptOrStyleType(std::string_view name) {
    if (name.ends_with(".js"))
        return "application/javascript; charset=utf-8";
    if (name.ends_with(".css"))
        return "text/css; charset=utf-8";
    return {};
}

// A file of the front end's build below assets/: its name carries a hash of
// its content, so it never changes and browsers keep it for a year without
// asking again. It is served unchanged (the build leaves no template actions
// in it), as the gzip or Brotli file the build put beside it when the client
// takes that coding. Ranges are served from the file itself.
Status serveAsset(ResponseWriter& w, const Request& r, scopedfs::FileSystem& fs,
                  const std::string& p) {
    std::string name = scopedfs::cleanPath("/" + p);
    if (!name.starts_with("/assets/"))  // "assets/../index.html" is no asset
        return {404, std::nullopt};
    // O_NONBLOCK keeps the open from waiting if the name is a FIFO without a writer. The
    // regular-file check then runs on the opened file, not on the name, so the two cannot differ.
    auto file = fs.open(name, O_RDONLY | O_NONBLOCK);
    if (!file)
        return {file.error().is(std::errc::no_such_file_or_directory) ? 404 : 500, file.error()};
    auto st = file->stat();
    if (!st)
        return {500, st.error()};
    if (!S_ISREG(st->st_mode))
        return {404, std::nullopt};
    std::string type = scriptOrStyleType(name);
    // Taken from the plain name before a variant is chosen; "app.js.br" would give
    // application/octet-stream.
    w.header().set("Content-Type", type.empty() ? imageType(name) : type);
    w.header().set("Cache-Control", "public, max-age=31536000, immutable");
    // Set for the plain file as well, so a shared cache does not hand a compressed copy to a
    // client that cannot read it, or the other way round.
    w.header().set("Vary", "Accept-Encoding");
    uint64_t size = static_cast<uint64_t>(st->st_size);
    if (!r.headers.has("Range")) {
        std::string accept = r.headers.get("Accept-Encoding");
        // Asked one coding at a time, so Brotli wins whenever the client accepts it and a usable
        // file exists, even if the client prefers gzip. A variant that is missing or unusable just
        // leads to the next, and in the end to the plain file.
        for (auto [coding, suffix] : {std::pair{"br", ".br"}, std::pair{"gzip", ".gz"}}) {
            if (chooseEncoding(accept, {coding}).empty())
                continue;
            auto variant = fs.open(name + suffix, O_RDONLY | O_NONBLOCK);
            if (!variant)
                continue;
            auto vst = variant->stat();
            // One older than the file is left over from other content.
            if (!vst || !S_ISREG(vst->st_mode) || vst->st_mtime < st->st_mtime)
                continue;
            *file = std::move(*variant);
            // The size has to follow the file that was swapped in. The name and modification time
            // passed on stay those of the plain file, whichever coding is sent.
            size = static_cast<uint64_t>(vst->st_size);
            w.header().set("Content-Encoding", coding);
            // (serveContent leaves the length of an encoded body to its caller.)
            w.header().set("Content-Length", std::to_string(size));
            break;
        }
    }
    (void)serveContent(w, r, name, st->st_mtime, size, *file);
    return {};
}

// Reads the template whole, fills it in and only then looks at the client's validators, because
// the entity tag depends on the rendered text. A 304 therefore saves the transfer, not the
// rendering.
Status render(ResponseWriter& w, const Request& r, std::string name, const std::string& contentType,
              Data& d) {
    w.header().set("Content-Type", contentType);
    auto data = templateData(*d.server);
    // Drops the 7 characters of "/static", so "/static/x.js" becomes "/x.js" inside the front-end
    // directory.
    if (name.starts_with("/static"))
        name.erase(0, 7);
    auto fs = distFs(d);
    std::string inside = scopedfs::cleanPath("/" + name);
    std::string abs = fs->rootPath() + inside;
    log::debug("handleWithStaticData absFile=" + abs);
    log::debug("handleWithStaticData name=" + inside.substr(inside.rfind('/') + 1));
    auto file = fs->open(name, O_RDONLY);
    if (!file)
        return {file.error().is(std::errc::no_such_file_or_directory) ? 404 : 500, file.error()};
    auto st = file->stat();
    if (!st)
        return {500, st.error()};
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        // A directory can be opened for reading and fails only here, which is why "is a directory"
        // is turned into 404 at this point and not at the open.
        auto n = file->read(buf, sizeof buf);
        if (!n)
            return {n.error().is(std::errc::is_a_directory) ? 404 : 500, n.error()};
        if (*n == 0)
            break;
        // Checked before appending, so text stays within 32 MiB and a file of exactly that size
        // still passes.
        if (text.size() + *n > kMaxTemplate)
            return {500, Error(name + ": template too large")};
        text.append(buf, *n);
    }
    auto out = renderTemplate(text, data);
    if (!out)
        return {500, out.error()};
    // Asked again on every use; an unchanged page answers 304.
    time_t modtime = std::max(st->st_mtime, kStarted);
    w.header().set("Cache-Control", "no-cache");
    // The tag covers the rendered text, so a changed BaseURL gives a new one even if the file is
    // the same.
    w.header().set("Etag", contentTag(*out));
    w.header().set("Last-Modified", formatHttpDate(modtime));
    if (answerNotModified(w, r, modtime))
        return {};
    (void)w.write(*out);
    return {};
}

}  // namespace

std::map<std::string, std::string> templateData(const settings::Server& server) {
    std::map<std::string, std::string> data = {
        {"BaseURL", server.BaseURL},
        {"Name", "Tavlo"},
        {"StaticURL", "/static"},
        {"Version", "1.0.0"},
    };
    // Built before "Json" is added, so the object holds the four plain values and not itself.
    nlohmann::json obj(data);  // std::map: keys in sorted order
    std::string text = obj.dump(2);
    // Safe inside a <script> element.
    std::string escaped;
    for (char c : text) {
        if (c == '<')
            escaped += "\\u003c";
        else if (c == '>')
            escaped += "\\u003e";
        else if (c == '&')
            escaped += "\\u0026";
        else
            escaped += c;
    }
    data["Json"] = std::move(escaped);
    return data;
}

// Copies the text and replaces actions by their values: with Name set to "X", "a[{[ .Name ]}]b"
// gives "aXb". Values go in as they are, neither escaped nor searched for further actions. An
// unknown key, or an action other than a dot and a name, fails the whole rendering.
Result<std::string> renderTemplate(std::string_view text,
                                   const std::map<std::string, std::string>& data) {
    static constexpr std::string_view kOpen = "[{[", kClose = "]}]";
    std::string out;
    out.reserve(text.size());
    size_t line = 1;
    while (!text.empty()) {
        auto open = text.find(kOpen);
        // When no action is left, open is npos and this takes the rest of the text, which is
        // appended before the loop ends.
        auto literal = text.substr(0, open);
        line += std::count(literal.begin(), literal.end(), '\n');
        out.append(literal);
        if (open == std::string_view::npos)
            break;
        text.remove_prefix(open + kOpen.size());
        auto close = text.find(kClose);
        if (close == std::string_view::npos)
            return fail("template: " + std::to_string(line) + ": unclosed action");
        std::string_view action = text.substr(0, close);
        text.remove_prefix(close + kClose.size());
        auto first = action.find_first_not_of(" \t\r\n");
        auto last = action.find_last_not_of(" \t\r\n");
        std::string_view key =
            first == std::string_view::npos ? "" : action.substr(first, last - first + 1);
        if (!key.starts_with(".") || key.size() < 2)
            return fail("template: " + std::to_string(line) + ": unsupported action \"" +
                        std::string(action) + "\"");
        auto it = data.find(std::string(key.substr(1)));
        if (it == data.end())
            return fail("template: " + std::to_string(line) + ": no value for " + std::string(key));
        out += it->second;
        // Added after the lookup, so an error names the line on which the action starts.
        line += std::count(action.begin(), action.end(), '\n');
    }
    return out;
}

Status indexHandler(ResponseWriter& w, Request& r, Data& d) {
    if (r.method != "GET")
        return plainStatus(404);
    w.header().set("X-Xss-Protection", "1; mode=block");
    return render(w, r, "index.html", "text/html; charset=utf-8", d);
}

Status staticHandler(ResponseWriter& w, Request& r, Data& d) {
    if (r.method != "GET")
        return plainStatus(404);
    const std::string& p = r.path;
    if (p.starts_with("img/")) {
        // A name that leaves the directory fails here like a missing file,
        // and rendering below refuses it the same way.
        auto fs = distFs(d);
        if (auto st = fs->stat(p); st)
            return serveUnchanged(w, r, *fs, scopedfs::cleanPath("/" + p), *st);
    }
    // Must come before the rendering below, which would read a bundle as a template and have
    // browsers ask for it again on every use.
    if (p.starts_with("assets/"))
        return serveAsset(w, r, *distFs(d), p);
    std::string type = scriptOrStyleType(p);
    // Names without a .js or .css ending are sent as HTML, whatever their extension says.
    return render(w, r, p, type.empty() ? "text/html; charset=utf-8" : type, d);
}

}  // namespace corvelle::fm::http
