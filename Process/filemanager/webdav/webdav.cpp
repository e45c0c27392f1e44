/*
 * Serves one directory tree over WebDAV. NewHandler wraps a Dav in a handler; for each request
 * Dav::serve maps the URL to a tree path, parses the If header into a Call and passes that Call to
 * the handler of the method. Handlers that change the tree test for existence first, then the If
 * lists, then the lock rules, and only then touch the filesystem; an answer is final once its
 * status line is written. Uploads and copies are prepared apart from the target and put in place
 * in one step. Dead properties live in extended attributes of the files themselves, while locks
 * live in the LockSystem shared by all requests.
 */
#include "Process/filemanager/webdav/webdav.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "Process/filemanager/http/dav_options.h"
#include "Process/filemanager/webdav/xml.h"
#include "common/http_status.h"
#include "common/url.h"

namespace corvelle::fm::webdav {

namespace {

using http::Request;
using http::ResponseWriter;
using scopedfs::File;
using xml::Name;

// Size of the read buffer for GET, PUT and file copies. Each running transfer holds one on the
// heap, so raising it costs memory per request.
constexpr size_t kCopyBuffer = 256 * 1024;
constexpr std::string_view kAttrPrefix = "user.dav:";
// Used when the Timeout header is absent or has no item that can be read.
constexpr std::chrono::seconds kDefaultTimeout{3600};
// Upper bound for a granted lock. "Infinite" gets this too, so a lock left behind by a vanished
// client runs out within a day.
constexpr std::chrono::seconds kMaxTimeout{86400};

bool iequals(std::string_view a, std::string_view b) {
    // Sizes are compared first because the views need not be terminated and strncasecmp gets a
    // single length for both.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips spaces and tabs, not line breaks. Input made up of blanks gives an empty string.
std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// ---------------------------------------------------------------- text forms

std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::string isoDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// RFC 1123, RFC 850 and asctime forms.
std::optional<std::time_t> parseHttpDate(const std::string& text) {
    for (const char* form :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm tm{};
        const char* end = strptime(text.c_str(), form, &tm);
        // Accepts a form only when it used up the whole text, so trailing characters make the date
        // invalid.
        if (end != nullptr && *end == '\0')
            return timegm(&tm);
    }
    // Callers treat an unreadable date like an absent header. Empty text ends here too, since no
    // form matches it.
    return std::nullopt;
}

// Builds a strong tag from the modification time in nanoseconds and the size, both in hex. A file
// of 255 bytes changed exactly one second after the epoch gets "3b9aca00-ff", quotes included.
// Nothing is read from the content, so the tag is cheap enough for every member of a listing.
std::string etagOf(const struct stat& st) {
    char buf[64];
    auto ns = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
              static_cast<unsigned long long>(st.st_mtim.tv_nsec);
    std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", ns,
                  static_cast<unsigned long long>(st.st_size));
    return buf;
}

// Picks the type by the extension, ignoring case: "/x/PHOTO.JPG" gives image/jpeg. Unknown or
// missing extensions fall through to the generic binary type.
std::string contentType(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"xml", "text/xml; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"md", "text/markdown; charset=utf-8"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"tar", "application/x-tar"},
        {"7z", "application/x-7z-compressed"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
        {"wav", "audio/wav"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"mkv", "video/x-matroska"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"odt", "application/vnd.oasis.opendocument.text"},
    };
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // The dot must come after the last slash, or a directory name would supply the extension:
    // "/a.txt/readme" has none.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string_view ext = path.substr(dot + 1);
        for (const auto& [e, type] : kTypes) {
            if (iequals(e, ext))
                return std::string(type);
        }
    }
    return "application/octet-stream";
}

// Percent-encodes everything but unreserved characters and "/".
std::string encodePath(std::string_view path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up give a table index of 8 to 15 in
    // the high half instead of a negative one. The two UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Expects a path without a trailing slash: "/a/b" gives "/a" and "/a" gives "/". The root is its
// own parent, so callers can stat the result without a special case.
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos)
        return "/";
    return path.substr(0, slash);
}

// The root is treated apart because it already ends in a slash; otherwise its members would start
// with two.
std::string childOf(const std::string& dir, std::string_view name) {
    return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// The root has no name of its own and gives an empty string, which becomes an empty displayname.
std::string baseName(const std::string& path) {
    return path == "/" ? std::string() : path.substr(path.rfind('/') + 1);
}

std::string statusLine(int code) {
    return "HTTP/1.1 " + std::to_string(code) + " " + std::string(corvelle::http::statusText(code));
}

// The status for a failed filesystem operation.
int statusOf(const Error& err) {
    // The order of the tests does not matter, as each error code appears in one branch. Callers
    // for which a code means something else test it before coming here, as doMkcol does with
    // file_exists.
    if (err.is(std::errc::no_such_file_or_directory))
        return 404;
    if (err.is(std::errc::permission_denied) || err.is(std::errc::operation_not_permitted) ||
        err.is(std::errc::invalid_argument) || err.is(std::errc::read_only_file_system)) {
        return 403;
    }
    if (err.is(std::errc::file_exists) || err.is(std::errc::directory_not_empty))
        return 409;
    if (err.is(std::errc::not_a_directory) || err.is(std::errc::is_a_directory))
        return 409;
    // Full storage and a file beyond the size limit both tell the client that the content cannot
    // be kept.
    if (scopedfs::isNoSpace(err) || err.is(std::errc::file_too_large))
        return 507;
    if (err.is(std::errc::filename_too_long))
        return 400;
    return 500;
}

std::string attributeOf(const Name& name) {
    return propertyAttribute(name.ns, name.local);
}

// The reverse of propertyAttribute: "user.dav:{urn:x}color" gives the namespace "urn:x" and the
// local name "color". Attributes that do not have this shape give nullopt, so those set by other
// programs do not show up as properties.
std::optional<Name> nameOfAttribute(std::string_view attr) {
    if (!attr.starts_with(kAttrPrefix))
        return std::nullopt;
    attr.remove_prefix(kAttrPrefix.size());
    // Searches from the end because a namespace may contain a closing brace, while an XML local
    // name cannot.
    auto close = attr.rfind('}');
    // The last test refuses an empty local name, which could not be written as an element.
    if (!attr.starts_with('{') || close == std::string_view::npos || close + 1 >= attr.size())
        return std::nullopt;
    return Name{std::string(attr.substr(1, close - 1)), std::string(attr.substr(close + 1))};
}

// Properties the server computes itself. PROPFIND without a list of names writes them in this
// order, and PROPPATCH refuses to change them. A name added here needs a branch in liveValue, or
// it will be reported as missing.
const std::array<std::string_view, 9> kLive = {
    "resourcetype",   "getcontentlength", "getlastmodified", "creationdate", "displayname",
    "getcontenttype", "getetag",          "supportedlock",   "lockdiscovery"};

// The namespace counts as well: a client may keep its own "displayname" in another namespace as a
// dead property.
bool isLive(const Name& name) {
    return name.ns == xml::kDav && std::find(kLive.begin(), kLive.end(), name.local) != kLive.end();
}

// Writes a multi-status answer in pieces of bounded size.
class Stream {
  public:
    explicit Stream(ResponseWriter& w) : w_(w) {}
    // Gathers text and writes it out once 64 KiB are reached, so a long listing does not pile up
    // in memory. The result tells the caller whether going on is worthwhile.
    bool put(std::string_view text) {
        buffer_ += text;
        if (buffer_.size() >= 64 * 1024)
            return flush();
        return ok_;
    }
    // Must be called after the last put, since nothing else writes the remainder. After a failed
    // write ok_ stays false: later text is dropped and no further write is tried.
    bool flush() {
        if (ok_ && !buffer_.empty())
            ok_ = static_cast<bool>(w_.write(buffer_));
        buffer_.clear();
        return ok_;
    }

  private:
    ResponseWriter& w_;
    std::string buffer_;
    bool ok_ = true;
};

// One entry to report on. For a symbolic link, st describes the target, so the link appears as the
// file or directory it leads to.
struct Resource {
    std::string path;
    struct stat st;
    bool dir() const { return S_ISDIR(st.st_mode); }
};

// What a PROPFIND asks for: all properties with values, the names alone, or a given list. Only the
// list can lead to a 404 group in the answer.
enum class Find { All, Names, Some };

// Holds the options and the lock table for all requests. What belongs to a single request travels
// in Call, so no member function has to change o_ after construction.
class Dav {
  public:
    explicit Dav(Options o) : o_(std::move(o)) {
        // Without a lock table from the caller it makes its own, so the handlers can use o_.locks
        // without a null check.
        if (!o_.locks)
            o_.locks = std::make_shared<LockSystem>();
        // "/dav/" becomes "/dav" and "/" becomes empty. treePath and href rely on this, as the
        // tree path that follows the prefix brings its own slash.
        if (o_.prefix.ends_with('/'))
            o_.prefix.pop_back();
    }

    void serve(ResponseWriter& w, Request& r);

  private:
    // State of one request, passed by reference through the handlers. It refers to the writer and
    // the request and must not outlive serve.
    struct Call {
        ResponseWriter& w;
        Request& r;
        std::string path;
        // Parsed If header; empty when there was none. tokens holds the lock tokens taken from
        // these lists, which the lock rules accept as submitted.
        std::vector<IfList> ifLists;
        std::set<std::string> tokens;
        // Read once per request, so that a lock cannot run out between two checks of the same
        // request.
        Clock::time_point now;
    };

    // The path inside the tree for a decoded URL path, when it is below the prefix.
    std::optional<std::string> treePath(std::string_view urlPath) const {
        if (!urlPath.starts_with(o_.prefix))
            return std::nullopt;
        std::string_view rest = urlPath.substr(o_.prefix.size());
        // The prefix must end at a path segment: with "/dav", the URL "/dave" leaves "e" and is
        // not ours.
        if (!rest.empty() && rest.front() != '/')
            return std::nullopt;
        // A zero byte would cut the name short once it is handed to a system call as a C string.
        if (rest.find('\0') != std::string_view::npos)
            return std::nullopt;
        // The added slash turns an empty rest, the prefix itself, into the root of the tree.
        std::string cleaned = scopedfs::cleanPath("/" + std::string(rest));
        return cleaned;
    }

    // An absolute URI or absolute path naming a resource of this server.
    std::optional<std::string> pathOfUri(const Request& r, std::string_view uri,
                                         bool* foreign) const {
        // foreign separates a well-formed name of another server, or one outside the prefix, from
        // a broken one. doCopyMove answers 502 to the first and 400 to the second; callers that
        // need no distinction pass null.
        if (foreign)
            *foreign = false;
        if (auto scheme = uri.find("://"); scheme != std::string_view::npos && uri[0] != '/') {
            auto rest = uri.substr(scheme + 3);
            auto slash = rest.find('/');
            std::string_view host = rest.substr(0, slash);
            // Host and port are compared as text with the Host header of the request. The scheme
            // is not compared.
            if (!iequals(host, r.headers.get("Host"))) {
                if (foreign)
                    *foreign = true;
                return std::nullopt;
            }
            uri = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        }
        if (!uri.starts_with('/'))
            return std::nullopt;
        // Query and fragment are cut off before decoding, so an encoded "%3F" or "%23" stays part
        // of the file name.
        uri = uri.substr(0, uri.find_first_of("?#"));
        auto decoded = url::decodePath(uri);
        if (!decoded || decoded->find('\0') != std::string::npos)
            return std::nullopt;
        auto path = treePath(*decoded);
        if (!path && foreign)
            *foreign = true;
        return path;
    }

    // Takes a decoded tree path. With the prefix "/dav", the directory "/my dir" becomes
    // "/dav/my%20dir/"; the final slash marks a collection. The encoding leaves no character that
    // is special in XML, so callers insert the result unescaped.
    std::string href(const std::string& path, bool dir) const {
        std::string out = encodePath(o_.prefix + path);
        if (dir && !out.ends_with('/'))
            out += '/';
        return out;
    }

    // Sends a complete short answer; the caller has to return afterwards. It replaces a
    // Content-Type set earlier but keeps the other headers, such as the Allow or Content-Range
    // that some callers set first.
    static void answer(ResponseWriter& w, int code) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(code);
        (void)w.write(std::to_string(code) + " " + std::string(corvelle::http::statusText(code)) +
                      "\n");
    }

    // Evaluates the If header against the current state.
    bool ifHolds(Call& c);
    // A condition that cannot be checked counts as not holding before negation is applied.
    bool conditionHolds(const IfCondition& cond, const std::string& path, Call& c);

    void doOptions(Call& c);
    void doGet(Call& c, bool head);
    void doPut(Call& c);
    void doDelete(Call& c);
    void doMkcol(Call& c);
    void doCopyMove(Call& c, bool move);
    void doPropfind(Call& c);
    void doProppatch(Call& c);
    void doLock(Call& c);
    void doUnlock(Call& c);

    // Copies from over to, replacing whatever is there only once the copy is
    // complete.
    Result<> copyOver(const std::string& from, const std::string& to, bool recurse);
    // Builds a new tree at a path that does not exist yet. On failure it leaves what it has made
    // so far; copyOver removes it.
    Result<> copyTree(const std::string& from, const std::string& to, bool recurse);
    // Copies content, permission bits and dead properties. replaceDirectory says whether the final
    // commit may take the place of a directory.
    Result<> copyFile(const std::string& from, const std::string& to, bool replaceDirectory);
    // Done as far as possible: an attribute that cannot be read or stored is left out, and the
    // copy or upload still succeeds.
    void copyDeadProperties(File& from, File& to);

    // Returns false when the client can no longer be written to. A property that is missing or
    // unreadable does not count as a failure.
    bool writeResponse(Stream& out, const Resource& res, Find find, const std::vector<Name>& names,
                       Call& c);
    // depth is 0 for the resource alone, 1 for its members too, and negative for the whole tree.
    bool walk(Stream& out, const Resource& res, int depth, Find find,
              const std::vector<Name>& names, Call& c);
    std::optional<std::string> liveValue(const std::string& local, const Resource& res, Call& c);
    std::string activeLock(const Lock& lock) const;

    Options o_;
};

// ---------------------------------------------------------------- dispatch

void Dav::serve(ResponseWriter& w, Request& r) {
    auto path = treePath(r.path);
    if (!path) {
        answer(w, 404);
        return;
    }
    // The If lists and tokens are filled in below, after OPTIONS has been answered, so OPTIONS
    // works whatever the If header says.
    Call c{w, r, *path, {}, {}, Clock::now()};
    if (r.method == "OPTIONS") {
        doOptions(c);
        return;
    }
    std::string ifHeader = r.headers.get("If");
    if (!ifHeader.empty()) {
        auto lists = parseIf(ifHeader);
        // A header that cannot be parsed is refused, not ignored; otherwise a client would get an
        // unconditional write where it asked for a conditional one.
        if (!lists) {
            answer(w, 400);
            return;
        }
        c.ifLists = std::move(*lists);
        c.tokens = submittedTokens(c.ifLists);
    }
    const std::string& m = r.method;
    if (m == "GET" || m == "HEAD" || m == "PROPFIND") {
        // The reading methods have their If lists checked here. PUT, DELETE, MKCOL, COPY, MOVE and
        // PROPPATCH do it themselves, after their tests for existence, so that a missing parent
        // gives 409 and not 412.
        if (!c.ifLists.empty() && !ifHolds(c)) {
            answer(w, 412);
            return;
        }
        if (m == "PROPFIND")
            doPropfind(c);
        else
            doGet(c, m == "HEAD");
    } else if (m == "PUT") {
        doPut(c);
    } else if (m == "DELETE") {
        doDelete(c);
    } else if (m == "MKCOL") {
        doMkcol(c);
    } else if (m == "COPY" || m == "MOVE") {
        doCopyMove(c, m == "MOVE");
    } else if (m == "PROPPATCH") {
        doProppatch(c);
    } else if (m == "LOCK") {
        doLock(c);
    } else if (m == "UNLOCK") {
        doUnlock(c);
    } else {
        w.header().set("Allow", std::string(http::kDavAllow));
        answer(w, 405);
    }
}

// The If header first (412 when no list holds), then the lock rules (423
// when a lock is not unlocked by a submitted token).
#define DAV_REQUIRE(c, path, tree, member)                                      \
    do {                                                                        \
        if (!o_.locks->allows((path), (tree), (member), (c).tokens, (c).now)) { \
            answer((c).w, 423);                                                 \
            return;                                                             \
        }                                                                       \
    } while (0)

// Usable only in member functions that return void, since it returns from the handler after
// answering. The do/while (0) shape lets these macros stand as one statement under an unbraced if,
// as in doCopyMove.
#define DAV_REQUIRE_IF(c)                          \
    do {                                           \
        if (!(c).ifLists.empty() && !ifHolds(c)) { \
            answer((c).w, 412);                    \
            return;                                \
        }                                          \
    } while (0)

bool Dav::conditionHolds(const IfCondition& cond, const std::string& path, Call& c) {
    bool holds = false;
    if (!cond.token.empty()) {
        // Covering locks include those taken further up that reach down to this path, so the token
        // of a lock on a parent collection can fulfil the condition.
        for (const auto& lock : o_.locks->covering(path, c.now)) {
            if (lock.token == cond.token) {
                holds = true;
                break;
            }
        }
    } else {
        auto st = o_.fs->stat(path);
        // Directories have no entity tag here, so no tag condition matches one, in line with
        // liveValue, which offers no getetag for them.
        if (st && !S_ISDIR(st->st_mode)) {
            // A weak tag is compared by its quoted part.
            std::string want = cond.etag.starts_with("W/") ? cond.etag.substr(2) : cond.etag;
            holds = want == etagOf(*st);
        }
    }
    // Negation also turns a failed lookup into a match: "Not" with a token that no covering lock
    // carries holds.
    return cond.negated ? !holds : holds;
}

bool Dav::ifHolds(Call& c) {
    // The lists are alternatives and the conditions within a list must all hold. One good list is
    // enough.
    for (const auto& list : c.ifLists) {
        std::string path = c.path;
        if (!list.resource.empty()) {
            auto tagged = pathOfUri(c.r, list.resource, nullptr);
            // A list tagged with a resource that does not belong to this tree cannot hold, not
            // even with negated conditions. The other lists still get their chance.
            if (!tagged)
                continue;
            path = *tagged;
        }
        bool all = true;
        for (const auto& cond : list.conditions) {
            if (!conditionHolds(cond, path, c)) {
                all = false;
                break;
            }
        }
        if (all)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- OPTIONS, GET

void Dav::doOptions(Call& c) {
    http::writeDavOptions(c.w);
}

namespace {

// Used for If-Match and If-None-Match. Splitting at commas is enough because tags made by etagOf
// contain none. "*" matches any existing file, and a weak form matches its strong counterpart.
bool etagListMatches(const std::string& header, const std::string& etag) {
    size_t start = 0;
    while (start < header.size()) {
        size_t comma = header.find(',', start);
        if (comma == std::string::npos)
            comma = header.size();
        std::string item = trim(std::string_view(header).substr(start, comma - start));
        if (item == "*" || item == etag || (item.starts_with("W/") && item.substr(2) == etag))
            return true;
        start = comma + 1;
    }
    return false;
}

// A stretch of the file in bytes, given by its first offset and its length, not by its last
// offset.
struct Range {
    uint64_t start = 0;
    uint64_t length = 0;
};

// One "bytes=" range; nullopt to serve the whole file; an empty range is
// unsatisfiable.
std::optional<std::optional<Range>> parseRange(const std::string& header, uint64_t size) {
    // Several ranges in one header are not served in parts; the client gets the whole file
    // instead.
    if (!header.starts_with("bytes=") || header.find(',') != std::string::npos)
        return std::nullopt;
    std::string_view ranges = std::string_view(header).substr(6);
    auto dash = ranges.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto number = [](std::string_view s) -> std::optional<uint64_t> {
        uint64_t v = 0;
        if (s.empty())
            return std::nullopt;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole text must be a number. Signs, trailing characters and values beyond 64 bits
        // give nullopt.
        if (ec != std::errc() || p != s.data() + s.size())
            return std::nullopt;
        return v;
    };
    auto first = number(trim(ranges.substr(0, dash)));
    auto last = number(trim(ranges.substr(dash + 1)));
    if (!first) {
        if (!last)
            return std::nullopt;
        // The last zero bytes, or the last bytes of an empty file, select nothing and lead to 416.
        if (*last == 0 || size == 0)
            return std::optional<Range>();
        // A suffix range counts from the end: "bytes=-500" on 1200 bytes gives start 700 and
        // length 500. On 300 bytes it is cut to the whole file, which also keeps the subtraction
        // from going below zero.
        uint64_t n = std::min(*last, size);
        return std::optional<Range>(Range{size - n, n});
    }
    if (last && *last < *first)
        return std::nullopt;
    // This also catches an empty file, so size - 1 below cannot wrap around.
    if (*first >= size)
        return std::optional<Range>();
    // The last offset is inclusive and cut to the end of the file: "bytes=100-199" gives length
    // 100, and "bytes=1000-5000" on 1200 bytes gives start 1000 and length 200.
    uint64_t end = last ? std::min(*last, size - 1) : size - 1;
    return std::optional<Range>(Range{*first, end - *first + 1});
}

}  // namespace

void Dav::doGet(Call& c, bool head) {
    auto st = o_.fs->stat(c.path);
    if (!st) {
        answer(c.w, statusOf(st.error()));
        return;
    }
    if (S_ISDIR(st->st_mode)) {
        auto entries = o_.fs->readDir(c.path);
        if (!entries) {
            answer(c.w, statusOf(entries.error()));
            return;
        }
        c.w.header().set("Content-Type", "text/html; charset=utf-8");
        c.w.writeHeader(200);
        // HEAD on a directory still reads the entries, so it reports the same errors as GET, but
        // it sends no listing.
        if (head)
            return;
        Stream out(c.w);
        out.put("<!DOCTYPE html>\n<html><body><pre>\n");
        for (const auto& e : *entries) {
            // Names made for copies in progress are hidden here and in walk, so clients do not see
            // half-finished trees.
            if (scopedfs::isTemporaryName(e.name))
                continue;
            // Encoding the name also encodes a colon, so a file called "a:b" is not taken for a
            // link with a scheme.
            std::string name = e.name + (S_ISDIR(e.info.st_mode) ? "/" : "");
            out.put("<a href=\"" + xml::escape(encodePath(name)) + "\">" + xml::escape(name) +
                    "</a>\n");
        }
        out.put("</pre></body></html>\n");
        out.flush();
        return;
    }
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. The regular-file
    // test below then turns such files away.
    auto file = o_.fs->open(c.path, O_RDONLY | O_NONBLOCK);
    if (!file) {
        answer(c.w, statusOf(file.error()));
        return;
    }
    // Read from the open file, not from the path, so that tag, length and content belong to the
    // same file even if the path is replaced meanwhile.
    auto fst = file->stat();
    if (!fst || !S_ISREG(fst->st_mode)) {
        answer(c.w, fst ? 403 : 500);
        return;
    }
    std::string etag = etagOf(*fst);
    std::time_t mtime = fst->st_mtim.tv_sec;
    auto& h = c.r.headers;
    // The preconditions that can fail with 412 come before those that lead to 304.
    if (std::string im = h.get("If-Match"); !im.empty() && !etagListMatches(im, etag)) {
        answer(c.w, 412);
        return;
    }
    if (auto ius = parseHttpDate(h.get("If-Unmodified-Since")); ius && mtime > *ius) {
        answer(c.w, 412);
        return;
    }
    bool notModified = false;
    // If-Modified-Since counts only without If-None-Match, because its whole seconds are coarser
    // than the tag.
    if (std::string inm = h.get("If-None-Match"); !inm.empty()) {
        notModified = etagListMatches(inm, etag);
    } else if (auto ims = parseHttpDate(h.get("If-Modified-Since")); ims) {
        notModified = mtime <= *ims;
    }
    // Set before the 304 branch so that a client can refresh what it has stored about the file.
    c.w.header().set("ETag", etag);
    c.w.header().set("Last-Modified", httpDate(mtime));
    if (notModified) {
        c.w.writeHeader(304);
        return;
    }
    uint64_t size = static_cast<uint64_t>(fst->st_size);
    c.w.header().set("Content-Type", contentType(c.path));
    c.w.header().set("Accept-Ranges", "bytes");
    Range range{0, size};
    int status = 200;
    if (std::string rh = h.get("Range"); !rh.empty()) {
        bool useRange = true;
        if (std::string ir = h.get("If-Range"); !ir.empty()) {
            auto date = parseHttpDate(ir);
            // A range applies only while the file is still the one the client has a part of.
            // Otherwise the whole file is sent with 200, so that no two versions get joined.
            useRange = ir == etag || (date && *date == mtime);
        }
        // Two levels of optional: an empty outer one ignores the header and serves everything, an
        // empty inner one means the range lies outside the file.
        if (auto parsed = parseRange(rh, size); useRange && parsed) {
            if (!*parsed) {
                c.w.header().set("Content-Range", "bytes */" + std::to_string(size));
                answer(c.w, 416);
                return;
            }
            range = **parsed;
            status = 206;
            // The header names the last byte inclusively: start 0 and length 100 of 1000 bytes
            // give "bytes 0-99/1000".
            c.w.header().set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                  std::to_string(range.start + range.length - 1) +
                                                  "/" + std::to_string(size));
        }
    }
    c.w.header().set("Content-Length", std::to_string(range.length));
    c.w.writeHeader(status);
    // From here on the status is sent, so later errors can only end the body early.
    if (head || range.length == 0)
        return;
    if (range.start > 0 && ::lseek(file->fd(), static_cast<off_t>(range.start), SEEK_SET) < 0)
        return;
    std::string buffer(kCopyBuffer, '\0');
    uint64_t left = range.length;
    while (left > 0) {
        // Reads no more than is left, so a file that grows meanwhile does not send more than
        // Content-Length announced.
        auto n = file->read(buffer.data(), std::min<uint64_t>(left, buffer.size()));
        if (!n || *n == 0)
            return;  // the connection is closed short of Content-Length
        if (!c.w.write(std::string_view(buffer.data(), *n)))
            return;
        left -= *n;
    }
}

// ---------------------------------------------------------------- PUT

void Dav::copyDeadProperties(File& from, File& to) {
    // Reads the names from the source and copies only the attributes under the property prefix.
    // Others, which may have a meaning to the system, stay behind.
    auto names = from.listXattr();
    if (!names)
        return;
    for (const auto& n : *names) {
        if (!n.starts_with(kAttrPrefix))
            continue;
        if (auto value = from.getXattr(n))
            (void)to.setXattr(n, *value);
    }
}

void Dav::doPut(Call& c) {
    if (c.r.headers.has("Content-Range")) {
        answer(c.w, 400);  // partial uploads would otherwise replace the whole file
        return;
    }
    if (c.path == "/") {
        answer(c.w, 405);
        return;
    }
    auto old = o_.fs->stat(c.path);
    if (old && S_ISDIR(old->st_mode)) {
        answer(c.w, 405);
        return;
    }
    // Only a plain "not found" may go on as a new file. With any other error it is unknown whether
    // something would be overwritten.
    if (!old && !old.error().is(std::errc::no_such_file_or_directory)) {
        answer(c.w, statusOf(old.error()));
        return;
    }
    std::string parent = parentOf(c.path);
    auto pst = o_.fs->stat(parent);
    if (!pst || !S_ISDIR(pst->st_mode)) {
        // A missing parent, or one that is not a directory, is a conflict: PUT does not create
        // collections. Other errors keep their own status.
        answer(c.w, pst || pst.error().is(std::errc::no_such_file_or_directory)
                        ? 409
                        : statusOf(pst.error()));
        return;
    }
    DAV_REQUIRE_IF(c);
    // The last flag is set where a name is added to or taken from the parent. Overwriting an
    // existing file leaves the parent's members alone.
    DAV_REQUIRE(c, c.path, false, !old);
    std::string etag = old ? etagOf(*old) : std::string();
    if (std::string im = c.r.headers.get("If-Match");
        !im.empty() && (!old || !etagListMatches(im, etag))) {
        answer(c.w, 412);
        return;
    }
    // With "If-None-Match: *" a client asks to create only; the test fails as soon as there is an
    // old file.
    if (std::string inm = c.r.headers.get("If-None-Match");
        !inm.empty() && old && etagListMatches(inm, etag)) {
        answer(c.w, 412);
        return;
    }

    // The old file stays in place while the body comes in. Returning anywhere before the commit
    // leaves the path as it was.
    auto writer = o_.fs->createWriter(c.path, 0666);
    if (!writer) {
        answer(c.w, statusOf(writer.error()));
        return;
    }
    scopedfs::Writer& out = **writer;
    // The buffer is filled before it is written: the body arrives in pieces
    // of a few kilobytes.
    std::string buffer(kCopyBuffer, '\0');
    size_t filled = 0;
    // A request without a body skips the loop and stores an empty file.
    bool done = !c.r.body;
    while (!done) {
        // The room passed is at least one byte, because a full buffer is written out at once; so
        // zero bytes read means the end of the body. A body of 600 KiB is written as 256, 256 and
        // 88 KiB.
        auto n = c.r.body->read(buffer.data() + filled, buffer.size() - filled);
        if (!n) {
            answer(c.w, 400);  // the client went away or sent a broken body
            return;
        }
        filled += *n;
        done = *n == 0;
        if (filled == buffer.size() || (done && filled > 0)) {
            if (auto written = out.write(std::string_view(buffer.data(), filled)); !written) {
                answer(c.w, statusOf(written.error()));
                return;
            }
            filled = 0;
        }
    }
    // The upload is a new file, so properties and permission bits of the one it replaces have to
    // be carried over by hand before the commit.
    if (old) {
        if (auto previous = o_.fs->open(c.path, O_RDONLY | O_NONBLOCK)) {
            copyDeadProperties(*previous, out.file());
            (void)::fchmod(out.file().fd(), old->st_mode & 07777);
        }
    }
    // Taken before the commit from the written file itself; afterwards the path could already hold
    // someone else's upload, and the client would get the wrong tag.
    auto fst = out.file().stat();
    if (auto committed = out.commit(); !committed) {
        answer(c.w, statusOf(committed.error()));
        return;
    }
    if (fst)
        c.w.header().set("ETag", etagOf(*fst));
    // A new file answers 201, a replaced one 204.
    c.w.header().set("Content-Length", "0");
    c.w.writeHeader(old ? 204 : 201);
}

// ---------------------------------------------------------------- DELETE, MKCOL

void Dav::doDelete(Call& c) {
    // lstat looks at the link itself, so a dangling link can be deleted too.
    auto st = o_.fs->lstat(c.path);
    if (!st) {
        answer(c.w, statusOf(st.error()));
        return;
    }
    // A collection is deleted with all its members, so a Depth that asks for less is refused
    // rather than exceeded.
    if (std::string depth = c.r.headers.get("Depth");
        S_ISDIR(st->st_mode) && !depth.empty() && !iequals(depth, "infinity")) {
        answer(c.w, 400);
        return;
    }
    DAV_REQUIRE_IF(c);
    // The tree flag covers locks on members, as they vanish too; the member flag is set because
    // the parent loses a name.
    DAV_REQUIRE(c, c.path, true, true);
    if (auto removed = o_.fs->removeAll(c.path); !removed) {
        answer(c.w, statusOf(removed.error()));
        return;
    }
    // Locks go after the removal has succeeded. Were they dropped first, a failed delete would
    // leave the resource unprotected.
    o_.locks->removeTree(c.path);
    c.w.writeHeader(204);
}

void Dav::doMkcol(Call& c) {
    char probe[1];
    // No request body is supported. If the length is unknown, one byte is read to learn whether
    // there is a body at all.
    if ((c.r.contentLength && *c.r.contentLength > 0) ||
        (!c.r.contentLength && c.r.body && c.r.body->read(probe, 1).value_or(0) > 0)) {
        answer(c.w, 415);
        return;
    }
    // With lstat a dangling link counts as existing, as it also occupies the name.
    if (auto st = o_.fs->lstat(c.path); st) {
        c.w.header().set("Allow", std::string(http::kDavAllow));
        answer(c.w, 405);
        return;
    }
    auto pst = o_.fs->stat(parentOf(c.path));
    if (!pst || !S_ISDIR(pst->st_mode)) {
        answer(c.w, 409);
        return;
    }
    DAV_REQUIRE_IF(c);
    DAV_REQUIRE(c, c.path, false, true);
    if (auto made = o_.fs->mkdir(c.path, 0777); !made) {
        // The name may have been taken since the lstat above; it gets the same 405 as there, where
        // statusOf would say 409.
        answer(c.w, made.error().is(std::errc::file_exists) ? 405 : statusOf(made.error()));
        return;
    }
    c.w.header().set("Content-Length", "0");
    c.w.writeHeader(201);
}

// ---------------------------------------------------------------- COPY, MOVE

Result<> Dav::copyFile(const std::string& from, const std::string& to, bool replaceDirectory) {
    auto in = o_.fs->open(from, O_RDONLY | O_NONBLOCK);
    if (!in)
        return fail(in.error());
    auto ist = in->stat();
    if (!ist)
        return fail(ist.error());
    // The copy is written apart from the destination and takes its name at the commit. An error
    // before that leaves the destination as it was.
    auto writer = o_.fs->createWriter(to, ist->st_mode & 07777);
    if (!writer)
        return fail(writer.error());
    scopedfs::Writer& out = **writer;
    std::string buffer(kCopyBuffer, '\0');
    for (;;) {
        auto n = in->read(buffer.data(), buffer.size());
        if (!n)
            return fail(n.error());
        if (*n == 0)
            break;
        CORVELLE_TRY(out.write(std::string_view(buffer.data(), *n)));
    }
    copyDeadProperties(*in, out.file());
    // Comes last, so that the properties are already there when the copy becomes visible.
    return out.commit(replaceDirectory);
}

// Recursive copy by entry type. Links are resolved and become files or empty directories, not
// links, so a link pointing back up the tree cannot cause endless recursion.
Result<> Dav::copyTree(const std::string& from, const std::string& to, bool recurse) {
    auto st = o_.fs->lstat(from);
    if (!st)
        return fail(st.error());
    if (S_ISLNK(st->st_mode)) {
        st = o_.fs->stat(from);
        if (!st)
            return fail(st.error());
        recurse = false;  // a link to a directory is copied as an empty collection
    }
    if (!S_ISDIR(st->st_mode))
        return copyFile(from, to, false);
    CORVELLE_TRY(o_.fs->mkdir(to, st->st_mode & 07777));
    {
        // Opened for their attributes only. If either open fails, the copy goes on without the
        // properties.
        auto in = o_.fs->open(from, O_RDONLY | O_DIRECTORY);
        auto out = o_.fs->open(to, O_RDONLY | O_DIRECTORY);
        if (in && out)
            copyDeadProperties(*in, *out);
    }
    // A COPY with Depth 0 ends here, with the directory and its properties but no members.
    if (!recurse)
        return {};
    auto entries = o_.fs->readDir(from);
    if (!entries)
        return fail(entries.error());
    // The first error ends the whole copy; nothing is skipped silently.
    for (const auto& e : *entries)
        CORVELLE_TRY(copyTree(childOf(from, e.name), childOf(to, e.name), true));
    return {};
}

// A single file can rely on the writer for its one-step replacement. A directory has no such help
// and takes the way through a temporary tree.
Result<> Dav::copyOver(const std::string& from, const std::string& to, bool recurse) {
    auto st = o_.fs->stat(from);
    if (!st)
        return fail(st.error());
    if (!S_ISDIR(st->st_mode))
        return copyFile(from, to, true);
    // A tree is copied beside the destination under a temporary name and
    // then takes its place.
    std::string temp = childOf(parentOf(to), scopedfs::temporaryName());
    // The temporary name is in the same parent as the destination, so the finished tree only has
    // to change its name within one directory. A failure of the copy or the replacement removes
    // the temporary tree and returns the first error, not that of the cleanup.
    Result<> done = copyTree(from, temp, recurse);
    if (done)
        done = o_.fs->replace(temp, to);
    if (!done)
        (void)o_.fs->removeAll(temp);
    return done;
}

void Dav::doCopyMove(Call& c, bool move) {
    std::string destHeader = c.r.headers.get("Destination");
    if (destHeader.empty()) {
        answer(c.w, 400);
        return;
    }
    bool foreign = false;
    auto dest = pathOfUri(c.r, destHeader, &foreign);
    if (!dest) {
        answer(c.w, foreign ? 502 : 400);
        return;
    }
    std::string overwriteHeader = c.r.headers.get("Overwrite");
    // Only the two exact letters are valid. An absent header means overwriting is allowed.
    if (!overwriteHeader.empty() && overwriteHeader != "T" && overwriteHeader != "F") {
        answer(c.w, 400);
        return;
    }
    bool overwrite = overwriteHeader != "F";
    std::string depth = c.r.headers.get("Depth");
    bool recurse = true;
    if (!depth.empty() && !iequals(depth, "infinity")) {
        // MOVE takes a collection as a whole. COPY also knows "0"; a Depth of "1" is valid for
        // neither.
        if (move || depth != "0") {
            answer(c.w, 400);
            return;
        }
        recurse = false;
    }
    auto st = o_.fs->lstat(c.path);
    if (!st) {
        answer(c.w, statusOf(st.error()));
        return;
    }
    // Refused before anything is touched, since replacing a resource with itself would put its
    // only copy at stake.
    if (*dest == c.path) {
        answer(c.w, 403);
        return;
    }
    // Into itself, or over a collection that holds the source.
    if (isWithin(*dest, c.path) || isWithin(c.path, *dest)) {
        answer(c.w, 403);
        return;
    }
    auto pst = o_.fs->stat(parentOf(*dest));
    if (!pst || !S_ISDIR(pst->st_mode)) {
        answer(c.w, 409);
        return;
    }
    // lstat, so that a dangling link at the destination counts as existing and needs permission to
    // be overwritten.
    auto dst = o_.fs->lstat(*dest);
    if (!dst && !dst.error().is(std::errc::no_such_file_or_directory)) {
        answer(c.w, statusOf(dst.error()));  // whether it exists is not known
        return;
    }
    bool existed = static_cast<bool>(dst);
    if (existed && !overwrite) {
        answer(c.w, 412);
        return;
    }
    DAV_REQUIRE_IF(c);
    if (move)
        DAV_REQUIRE(c, c.path, true, true);
    // A move needs the right to change both ends, a copy only this one. The tree flag matters
    // because a whole collection may be replaced here.
    DAV_REQUIRE(c, *dest, true, true);
    // The destination is replaced in one step: until then it stays as it was.
    if (move) {
        if (auto moved = o_.fs->replace(c.path, *dest); !moved) {
            answer(c.w, statusOf(moved.error()));
            return;
        }
        // Locks do not travel with a moved resource; those under the old path are dropped once the
        // move has succeeded.
        o_.locks->removeTree(c.path);
    } else if (auto copied = copyOver(c.path, *dest, recurse); !copied) {
        answer(c.w, statusOf(copied.error()));
        return;
    }
    // Locks on what stood at the destination end with it. The check above has already made sure
    // that the client may change it.
    if (existed)
        o_.locks->removeTree(*dest);
    c.w.header().set("Content-Length", "0");
    c.w.writeHeader(existed ? 204 : 201);
}

// ---------------------------------------------------------------- PROPFIND

std::string Dav::activeLock(const Lock& lock) const {
    std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
    out += lock.exclusive ? "<D:exclusive/>" : "<D:shared/>";
    out += "</D:lockscope><D:depth>";
    out += lock.infinite ? "infinity" : "0";
    out += "</D:depth>";
    // Inserted without escaping, because doLock stored it as a complete owner element.
    out += lock.owner;
    out += "<D:timeout>Second-" + std::to_string(lock.timeout.count()) + "</D:timeout>";
    out += "<D:locktoken><D:href>" + xml::escape(lock.token) + "</D:href></D:locktoken>";
    out += "<D:lockroot><D:href>" + href(lock.root, false) + "</D:href></D:lockroot>";
    out += "</D:activelock>";
    return out;
}

// Returns the inner XML of a live property, already escaped. nullopt means the resource does not
// have it, which is different from an empty value: resourcetype of a plain file exists but is
// empty.
std::optional<std::string> Dav::liveValue(const std::string& local, const Resource& res, Call& c) {
    bool dir = res.dir();
    if (local == "resourcetype")
        return dir ? "<D:collection/>" : "";
    if (local == "getlastmodified")
        return httpDate(res.st.st_mtim.tv_sec);
    // struct stat carries no creation time, so the older of the modification and status change
    // times is used.
    if (local == "creationdate")
        return isoDate(std::min(res.st.st_mtim.tv_sec, res.st.st_ctim.tv_sec));
    if (local == "displayname")
        return xml::escape(baseName(res.path));
    if (local == "supportedlock") {
        return "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
               "</D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope>"
               "<D:locktype><D:write/></D:locktype></D:lockentry>";
    }
    if (local == "lockdiscovery") {
        std::string out;
        // Includes locks taken on a collection above that reach this resource.
        for (const auto& lock : o_.locks->covering(res.path, c.now))
            out += activeLock(lock);
        return out;
    }
    // Length, type and tag exist only for files. Asked for by name on a directory, they end up in
    // the 404 group.
    if (dir)
        return std::nullopt;
    if (local == "getcontentlength")
        return std::to_string(res.st.st_size);
    if (local == "getcontenttype")
        return xml::escape(contentType(res.path));
    if (local == "getetag")
        return xml::escape(etagOf(res.st));
    return std::nullopt;
}

bool Dav::writeResponse(Stream& out, const Resource& res, Find find, const std::vector<Name>& names,
                        Call& c) {
    // Collects the properties in two groups, present and missing, and then writes one propstat for
    // each group that is needed.
    std::string found;
    std::string missing;
    // Dead properties: only regular files and directories are opened.
    std::optional<File> file;
    bool opened = false;
    // Opens the file at the first dead property and remembers the attempt, even a failed one. A
    // request for live properties alone opens nothing, which keeps large listings cheap.
    auto open = [&]() -> File* {
        if (!opened) {
            opened = true;
            if (S_ISREG(res.st.st_mode) || S_ISDIR(res.st.st_mode)) {
                if (auto f = o_.fs->open(res.path, O_RDONLY | O_NONBLOCK))
                    file = std::move(*f);
            }
        }
        return file ? &*file : nullptr;
    };
    if (find == Find::Some) {
        for (const auto& name : names) {
            std::optional<std::string> value;
            if (name.ns == xml::kDav && isLive(name)) {
                if (auto v = liveValue(name.local, res, c))
                    value = "<D:" + name.local + ">" + *v + "</D:" + name.local + ">";
            } else if (File* f = open()) {
                // The stored value is the complete element as PROPPATCH received it, so it is
                // added without a wrapper.
                if (auto v = f->getXattr(attributeOf(name)))
                    value = std::move(*v);
            }
            if (value)
                found += *value;
            else
                missing += xml::emptyElement(name);
        }
    } else {
        for (auto local : kLive) {
            std::string l(local);
            if (auto v = liveValue(l, res, c)) {
                found += find == Find::Names ? "<D:" + l + "/>"
                                             : "<D:" + l + ">" + *v + "</D:" + l + ">";
            }
        }
        if (File* f = open()) {
            if (auto attrs = f->listXattr()) {
                for (const auto& attr : *attrs) {
                    auto name = nameOfAttribute(attr);
                    if (!name)
                        continue;
                    if (find == Find::Names) {
                        found += xml::emptyElement(*name);
                    } else if (auto v = f->getXattr(attr)) {
                        found += *v;
                    }
                }
            }
        }
    }
    std::string text = "<D:response><D:href>" + href(res.path, res.dir()) + "</D:href>";
    // An empty request list leaves both groups empty; the 200 group is then written anyway, so
    // that the response has at least one propstat. If all asked names are missing, it is left out.
    if (!found.empty() || missing.empty()) {
        text += "<D:propstat><D:prop>" + found + "</D:prop><D:status>" + statusLine(200) +
                "</D:status></D:propstat>";
    }
    if (!missing.empty()) {
        text += "<D:propstat><D:prop>" + missing + "</D:prop><D:status>" + statusLine(404) +
                "</D:status></D:propstat>";
    }
    text += "</D:response>\n";
    return out.put(text);
}

// Writes the resource before its members. It returns false only when writing failed, and the false
// is passed up through all levels, so the tree is not walked for a client that has gone.
bool Dav::walk(Stream& out, const Resource& res, int depth, Find find,
               const std::vector<Name>& names, Call& c) {
    if (!writeResponse(out, res, find, names, c))
        return false;
    if (depth == 0 || !res.dir())
        return true;
    auto entries = o_.fs->readDir(res.path);
    if (!entries)
        return true;  // vanished or unreadable: listed without members
    for (const auto& e : *entries) {
        if (scopedfs::isTemporaryName(e.name))
            continue;
        Resource child{childOf(res.path, e.name), e.info};
        // Taken from the entry itself, before the link is resolved below. Links to directories are
        // listed as collections but not entered, so a link to a parent cannot make the walk
        // endless.
        bool realDir = S_ISDIR(e.info.st_mode);
        if (S_ISLNK(e.info.st_mode)) {
            auto target = o_.fs->stat(child.path);
            if (!target)
                continue;  // dangling or leading out of the tree
            child.st = *target;
        }
        // Only the unlimited depth goes further down. With depth 1 the members of the start are
        // written and that is all.
        if (realDir && depth < 0) {
            if (!walk(out, child, depth, find, names, c))
                return false;
        } else if (!writeResponse(out, child, find, names, c)) {
            return false;
        }
    }
    return true;
}

void Dav::doPropfind(Call& c) {
    std::string depthHeader = c.r.headers.get("Depth");
    // An absent Depth means the whole tree, as does "infinity".
    int depth = -1;
    if (depthHeader == "0") {
        depth = 0;
    } else if (depthHeader == "1") {
        depth = 1;
    } else if (!depthHeader.empty() && !iequals(depthHeader, "infinity")) {
        answer(c.w, 400);
        return;
    }
    auto doc = xml::parseBody(c.r, kXmlBodyLimit);
    if (!doc) {
        answer(c.w, doc.error().is(std::errc::message_size) ? 413 : 400);
        return;
    }
    Find find = Find::All;
    std::vector<Name> names;
    // Without a body the request stands for all properties, so find keeps its initial value.
    if (*doc) {
        auto root = (*doc)->document_element();
        if (!xml::isDav(root, "propfind")) {
            answer(c.w, 400);
            return;
        }
        if (auto prop = xml::davChild(root, "prop")) {
            find = Find::Some;
            for (auto child : prop.children()) {
                if (child.type() != pugi::node_element)
                    continue;
                auto name = xml::nameOf(child);
                if (!name) {
                    answer(c.w, 400);
                    return;
                }
                names.push_back(std::move(*name));
            }
        } else if (xml::davChild(root, "propname")) {
            find = Find::Names;
        } else if (!xml::davChild(root, "allprop")) {
            answer(c.w, 400);
            return;
        }
    }
    // The last step that can still answer with an error status; after the 207 below, trouble with
    // single members can only shorten the listing.
    auto st = o_.fs->stat(c.path);
    if (!st) {
        answer(c.w, statusOf(st.error()));
        return;
    }
    c.w.header().set("Content-Type", "application/xml; charset=utf-8");
    c.w.writeHeader(207);
    Stream out(c.w);
    out.put("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n");
    // If the walk fails, the connection can no longer be written to, so the closing tag is not
    // tried.
    if (walk(out, Resource{c.path, *st}, depth, find, names, c)) {
        out.put("</D:multistatus>\n");
        out.flush();
    }
}

// ---------------------------------------------------------------- PROPPATCH

void Dav::doProppatch(Call& c) {
    auto st = o_.fs->stat(c.path);
    if (!st) {
        answer(c.w, statusOf(st.error()));
        return;
    }
    DAV_REQUIRE_IF(c);
    DAV_REQUIRE(c, c.path, false, false);
    auto doc = xml::parseBody(c.r, kXmlBodyLimit);
    if (!doc) {
        answer(c.w, doc.error().is(std::errc::message_size) ? 413 : 400);
        return;
    }
    if (!*doc || !xml::isDav((*doc)->document_element(), "propertyupdate")) {
        answer(c.w, 400);
        return;
    }
    // One change to one property. value is the whole element for a set and empty for a remove.
    struct Op {
        bool set;
        Name name;
        std::string value;
    };
    std::vector<Op> ops;
    // The changes keep document order, because the later of two changes to the same property has
    // to win. Elements other than set and remove are passed over.
    for (auto instruction : (*doc)->document_element().children()) {
        bool set = xml::isDav(instruction, "set");
        if (!set && !xml::isDav(instruction, "remove"))
            continue;
        for (auto prop : instruction.children()) {
            if (!xml::isDav(prop, "prop"))
                continue;
            for (auto element : prop.children()) {
                if (element.type() != pugi::node_element)
                    continue;
                auto name = xml::nameOf(element);
                if (!name) {
                    answer(c.w, 400);
                    return;
                }
                ops.push_back({set, *name, set ? xml::standalone(element) : std::string()});
            }
        }
    }
    if (ops.empty()) {
        answer(c.w, 400);
        return;
    }
    // Every property gets one status: the failing ones theirs, the others 424
    // (nothing is changed) or 200.
    std::vector<std::pair<Name, int>> results;
    // Keeps one entry per name: the first status stays unless it was 200. For a request with
    // getetag and X, getetag is recorded as 403 first; the final pass then gives X 424 and leaves
    // the 403 alone.
    auto record = [&](const Name& n, int code) {
        for (auto& [name, status] : results) {
            if (name == n) {
                if (status == 200)
                    status = code;
                return;
            }
        }
        results.emplace_back(n, code);
    };
    bool failed = false;
    // Live properties are looked for before anything is written, so this kind of failure needs
    // nothing undone.
    for (const auto& op : ops) {
        if (isLive(op.name)) {
            record(op.name, 403);
            failed = true;
        }
    }
    if (!failed) {
        std::optional<File> file;
        if (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)) {
            if (auto f = o_.fs->open(c.path, O_RDONLY | O_NONBLOCK))
                file = std::move(*f);
        }
        if (!file) {
            answer(c.w, 403);
            return;
        }
        // Old values, to put back when a later change fails.
        std::vector<std::pair<std::string, std::optional<std::string>>> undo;
        for (const auto& op : ops) {
            std::string attr = attributeOf(op.name);
            // The old value is saved once per attribute, before its first change. A second change
            // to the same property would otherwise save the value just written, and the undo would
            // restore that.
            if (std::none_of(undo.begin(), undo.end(), [&](auto& u) { return u.first == attr; })) {
                auto old = file->getXattr(attr);
                undo.emplace_back(attr, old ? std::optional<std::string>(*old) : std::nullopt);
            }
            Result<> done = op.set ? file->setXattr(attr, op.value) : file->removeXattr(attr);
            // Removing a property that is not there counts as done.
            if (!done && !op.set && done.error().is(std::errc::no_message_available))
                done = {};
            if (!done) {
                const Error& e = done.error();
                // No room or too large a value gives 507. A filesystem without attributes, or a
                // name too long for one, gives 403.
                int code =
                    e.is(std::errc::no_space_on_device) || e.is(std::errc::argument_list_too_long)
                        ? 507
                    : e.is(std::errc::not_supported) || e.is(std::errc::result_out_of_range) ? 403
                                                                                             : 500;
                record(op.name, code);
                failed = true;
                break;
            }
        }
        if (failed) {
            // Puts back saved values and removes attributes that did not exist before, so the
            // request takes effect as a whole or not at all.
            for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
                if (it->second)
                    (void)file->setXattr(it->first, *it->second);
                else
                    (void)file->removeXattr(it->first);
            }
        }
    }
    for (const auto& op : ops)
        record(op.name, failed ? 424 : 200);
    std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response>"
        "<D:href>" +
        href(c.path, S_ISDIR(st->st_mode)) + "</D:href>";
    // Has to list each status that record can be given. A code missing here would drop its
    // properties from the answer without notice.
    for (int code : {200, 403, 424, 500, 507}) {
        std::string props;
        for (const auto& [name, status] : results) {
            if (status == code)
                props += xml::emptyElement(name);
        }
        if (!props.empty()) {
            text += "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + statusLine(code) +
                    "</D:status></D:propstat>";
        }
    }
    text += "</D:response></D:multistatus>\n";
    c.w.header().set("Content-Type", "application/xml; charset=utf-8");
    c.w.writeHeader(207);
    (void)c.w.write(text);
}

// ---------------------------------------------------------------- LOCK, UNLOCK

namespace {

// Takes the first usable item of a list in order of preference: "Second-600" gives 600 seconds and
// "Second-100000" is cut to 86400. Items that are malformed, unknown or zero are passed over.
std::chrono::seconds parseTimeout(const std::string& header) {
    size_t start = 0;
    while (start < header.size()) {
        size_t comma = header.find(',', start);
        if (comma == std::string::npos)
            comma = header.size();
        std::string item = trim(std::string_view(header).substr(start, comma - start));
        start = comma + 1;
        if (iequals(item, "Infinite"))
            return kMaxTimeout;
        if (item.size() > 7 && iequals(item.substr(0, 7), "Second-")) {
            uint64_t n = 0;
            auto [p, ec] = std::from_chars(item.data() + 7, item.data() + item.size(), n);
            // A number too large for 64 bits is still a clear wish for a long lock, so it gets the
            // maximum instead of being ignored.
            if (ec == std::errc::result_out_of_range)
                return kMaxTimeout;
            if (ec == std::errc() && p == item.data() + item.size() && n > 0) {
                // The inner minimum is taken on the unsigned number, so that the conversion to a
                // signed count cannot turn negative.
                return std::min(std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(
                                    n, static_cast<uint64_t>(kMaxTimeout.count())))),
                                kMaxTimeout);
            }
        }
    }
    return kDefaultTimeout;
}

}  // namespace

void Dav::doLock(Call& c) {
    auto doc = xml::parseBody(c.r, kXmlBodyLimit);
    if (!doc) {
        answer(c.w, doc.error().is(std::errc::message_size) ? 413 : 400);
        return;
    }
    auto timeout = parseTimeout(c.r.headers.get("Timeout"));
    // Answers with the lock as it was granted. The Lock-Token header is for new locks; a refresh
    // leaves it out, as the client already knows the token.
    auto reply = [&](const Lock& lock, int code, bool sendToken) {
        if (sendToken)
            c.w.header().set("Lock-Token", "<" + lock.token + ">");
        c.w.header().set("Content-Type", "application/xml; charset=utf-8");
        c.w.writeHeader(code);
        (void)c.w.write(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop "
            "xmlns:D=\"DAV:\"><D:lockdiscovery>" +
            activeLock(lock) + "</D:lockdiscovery></D:prop>\n");
    };
    if (!*doc) {
        // A refresh: the If header names the lock.
        if (c.tokens.empty()) {
            answer(c.w, 400);
            return;
        }
        // Searching the covering locks lets a client refresh the lock of a collection through the
        // URL of a member. The first one whose token was submitted is renewed.
        for (const auto& lock : o_.locks->covering(c.path, c.now)) {
            if (c.tokens.contains(lock.token)) {
                if (auto refreshed = o_.locks->refresh(lock.token, timeout, c.now)) {
                    reply(*refreshed, 200, false);
                    return;
                }
            }
        }
        answer(c.w, 412);
        return;
    }
    auto info = (*doc)->document_element();
    if (!xml::isDav(info, "lockinfo")) {
        answer(c.w, 400);
        return;
    }
    auto scope = xml::davChild(info, "lockscope");
    auto type = xml::davChild(info, "locktype");
    if (!scope || !type || !xml::davChild(type, "write")) {
        answer(c.w, 400);
        return;
    }
    Lock lock;
    if (xml::davChild(scope, "exclusive")) {
        lock.exclusive = true;
    } else if (xml::davChild(scope, "shared")) {
        lock.exclusive = false;
    } else {
        answer(c.w, 400);
        return;
    }
    // The owner element is kept whole, with its own tags, and later returned unchanged by
    // activeLock.
    if (auto owner = xml::davChild(info, "owner"))
        lock.owner = xml::standalone(owner);
    std::string depth = c.r.headers.get("Depth");
    // An absent Depth means the lock reaches the whole tree below; "1" is not valid for a lock.
    if (depth.empty() || iequals(depth, "infinity")) {
        lock.infinite = true;
    } else if (depth != "0") {
        answer(c.w, 400);
        return;
    }
    lock.root = c.path;
    lock.timeout = timeout;
    auto st = o_.fs->stat(c.path);
    if (!st && !st.error().is(std::errc::no_such_file_or_directory)) {
        answer(c.w, statusOf(st.error()));
        return;
    }
    // A name that does not exist yet can be locked, but only in an existing directory, because a
    // file will be made there.
    if (!st) {
        auto pst = o_.fs->stat(parentOf(c.path));
        if (!pst || !S_ISDIR(pst->st_mode)) {
            answer(c.w, 409);
            return;
        }
    }
    DAV_REQUIRE_IF(c);
    // Creating the file changes the parent's members, so its locks have to allow that. For an
    // existing resource, conflicts with other locks are left to create, which then leads to 423.
    if (!st)
        DAV_REQUIRE(c, c.path, false, true);
    // The lock is taken before the file is made, so the new name is guarded from the start. If the
    // file cannot be made, the lock is given back below.
    auto made = o_.locks->create(lock, c.now);
    if (!made) {
        answer(c.w, 423);
        return;
    }
    if (!st) {
        // A lock on an unmapped URL makes an empty file.
        auto file = o_.fs->open(c.path, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (!file) {
            (void)o_.locks->unlock(made->token, c.path, c.now);
            answer(c.w, statusOf(file.error()));
            return;
        }
    }
    reply(*made, st ? 200 : 201, true);
}

void Dav::doUnlock(Call& c) {
    std::string header = trim(c.r.headers.get("Lock-Token"));
    // The token must stand in angle brackets with at least one character between them: "<>" is
    // refused.
    if (header.size() < 3 || header.front() != '<' || header.back() != '>') {
        answer(c.w, 400);
        return;
    }
    std::string token = header.substr(1, header.size() - 2);
    // The path is passed along with the token, so that a lock is released through a URL it belongs
    // to and not through just any.
    if (!o_.locks->unlock(token, c.path, c.now)) {
        answer(c.w, 409);
        return;
    }
    c.w.writeHeader(204);
}

}  // namespace

// Makes the attribute name for a property: "urn:x" and "color" give "user.dav:{urn:x}color".
// PROPPATCH and PROPFIND both use it, and nameOfAttribute reads it back, so a change of the form
// would hide properties already stored. On Linux the "user." part is the class of attributes that
// ordinary processes may set.
std::string propertyAttribute(std::string_view ns, std::string_view local) {
    std::string out(kAttrPrefix);
    out += '{';
    out += ns;
    out += '}';
    out += local;
    return out;
}

http::Handler NewHandler(Options options) {
    // Shared, so that copies of the handler work with the same Dav and thus the same locks. It
    // lives as long as the last copy.
    auto dav = std::make_shared<Dav>(std::move(options));
    return [dav](ResponseWriter& w, Request& r) { dav->serve(w, r); };
}

}  // namespace corvelle::fm::webdav
