/*
 * Answers a request for one open file in a fixed order: preconditions, content type, ranges,
 * header, body. The check functions only return a verdict, and serveContent turns it into 304,
 * 412, or a dropped Range header. Entity tags are compared with the Etag already on the writer, so
 * a caller sets it before calling. Sizes come from the caller and are not measured here; lengths
 * and ranges all derive from them.
 */
#include "Process/filemanager/http/serve_content.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "Process/filemanager/files/files.h"
#include "Process/filemanager/http/range.h"

namespace corvelle::fm::http {

namespace {

// Indexed by tm_wday, where Sunday is 0, so the order matters.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
// The position is tm_mon: formatHttpDate indexes the table and monthIndex searches it.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Matches exactly and case-sensitively; "Nov" gives 10, the zero-based month that struct tm wants.
std::optional<int> monthIndex(std::string_view name) {
    for (size_t i = 0; i < kMonths.size(); ++i) {
        if (name == kMonths[i])
            return static_cast<int>(i);
    }
    return std::nullopt;
}

template <size_t N>
bool oneOf(std::string_view name, const std::array<const char*, N>& names) {
    for (const char* n : names) {
        if (name == n)
            return true;
    }
    return false;
}

// ---- entity tags ----

// The first entity tag of s and what follows it; empty when s does not start
// with a well-formed tag.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
    // The returned views point into the caller's string, which must outlive them. For "v1", "v2"
    // the result is the tag "v1" with its quotes, and the rest starting at the comma.
    s = trimSpace(s);
    // The W/ prefix stays part of the returned tag, so strongMatch can tell a weak tag by its
    // first character.
    size_t start = s.starts_with("W/") ? 2 : 0;
    // The subtraction cannot wrap, since start is 2 only when s holds those two characters. The
    // shortest tag is a pair of quotes.
    if (s.size() - start < 2 || s[start] != '"')
        return {};
    for (size_t i = start + 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The gap at 0x22 is the closing quote; a space, a control character or DEL makes the tag
        // malformed.
        if (c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)
            continue;
        if (c == '"')
            return {s.substr(0, i + 1), s.substr(i + 1)};
        return {};
    }
    return {};
}

// Equality makes one look at the first character enough for both sides. A weak tag does not even
// match itself, and an empty tag matches nothing.
bool strongMatch(std::string_view a, std::string_view b) {
    return a == b && !a.empty() && a[0] == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/"))
        a.remove_prefix(2);
    if (b.starts_with("W/"))
        b.remove_prefix(2);
    return a == b;
}

// None means the header is absent, unreadable or does not apply, so the caller may consult the
// next one. True and False are verdicts that end that choice.
enum class Cond { None, True, False };

// With no ETag on the answer, "*" still passes but a listed tag fails. A malformed tag ends the
// scan, and only matches found before it count.
Cond checkIfMatch(const std::string& etag, const Request& r) {
    std::string header = r.headers.get("If-Match");
    if (header.empty())
        return Cond::None;
    std::string_view buf = header;
    for (;;) {
        buf = trimSpace(buf);
        if (buf.empty())
            break;
        if (buf[0] == ',') {
            buf.remove_prefix(1);
            continue;
        }
        if (buf[0] == '*')
            return Cond::True;
        auto [tag, rest] = scanETag(buf);
        if (tag.empty())
            break;
        if (strongMatch(tag, etag))
            return Cond::True;
        buf = rest;
    }
    return Cond::False;
}

// A malformed list without an earlier match gives True, not None, so the date check is still
// skipped.
Cond checkIfNoneMatch(const std::string& etag, const Request& r) {
    std::string header = r.headers.get("If-None-Match");
    if (header.empty())
        return Cond::None;
    std::string_view buf = header;
    for (;;) {
        buf = trimSpace(buf);
        if (buf.empty())
            break;
        if (buf[0] == ',') {
            buf.remove_prefix(1);
            continue;
        }
        if (buf[0] == '*')
            return Cond::False;
        auto [tag, rest] = scanETag(buf);
        if (tag.empty())
            break;
        if (weakMatch(tag, etag))
            return Cond::False;
        buf = rest;
    }
    return Cond::True;
}

bool isGetOrHead(const Request& r) {
    return r.method == "GET" || r.method == "HEAD";
}

// An unknown modification time or an unreadable date yields None, and equal times pass.
Cond checkIfUnmodifiedSince(const Request& r, time_t modtime) {
    std::string header = r.headers.get("If-Unmodified-Since");
    if (header.empty() || modtime <= 0)
        return Cond::None;
    auto t = parseHttpDate(header);
    if (!t)
        return Cond::None;
    return modtime <= *t ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const Request& r, time_t modtime) {
    if (!isGetOrHead(r))
        return Cond::None;
    std::string header = r.headers.get("If-Modified-Since");
    if (header.empty() || modtime <= 0)
        return Cond::None;
    auto t = parseHttpDate(header);
    if (!t)
        return Cond::None;
    return modtime <= *t ? Cond::False : Cond::True;
}

// False means that the Range header is to be ignored, not that the request fails. A date has to
// equal modtime exactly; a later one is not enough, unlike in the other date checks.
Cond checkIfRange(const std::string& etag, const Request& r, time_t modtime) {
    if (!isGetOrHead(r))
        return Cond::None;
    std::string header = r.headers.get("If-Range");
    if (header.empty())
        return Cond::None;
    auto [tag, rest] = scanETag(header);
    if (!tag.empty())
        return strongMatch(tag, etag) ? Cond::True : Cond::False;
    if (modtime <= 0)
        return Cond::False;
    auto t = parseHttpDate(header);
    return t && *t == modtime ? Cond::True : Cond::False;
}

// A 304 carries no body, so the headers describing one are removed before the status is written.
// Last-Modified stays only when there is no Etag to validate with.
void writeNotModified(ResponseWriter& w) {
    Headers& h = w.header();
    h.del("Content-Type");
    h.del("Content-Length");
    h.del("Content-Encoding");
    if (h.has("Etag"))
        h.del("Last-Modified");
    w.writeHeader(304);
}

// A Content-Length set earlier would describe other content than this message, so it is dropped
// first.
void plainError(ResponseWriter& w, int status, std::string_view text) {
    Headers& h = w.header();
    h.del("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    (void)w.write(std::string(text) + "\n");
}

// Thirty random bytes become 60 hex digits. The file is not searched for the boundary; its length
// and randomness are what keep it from turning up in the data.
std::string randomBoundary() {
    std::random_device rd;
    static const char kHex[] = "0123456789abcdef";
    std::string b;
    for (int i = 0; i < 30; ++i) {
        unsigned v = rd() & 0xff;
        b.push_back(kHex[v >> 4]);
        b.push_back(kHex[v & 15]);
    }
    return b;
}

// The leading line break ends the previous part's data, so the first part has none. serveContent
// calls this once to count and once to send, so equal arguments must give equal text.
std::string partHeader(const std::string& boundary, bool first, const ByteRange& range,
                       uint64_t size, const std::string& contentType) {
    return std::string(first ? "" : "\r\n") + "--" + boundary +
           "\r\nContent-Range: " + range.contentRange(size) + "\r\nContent-Type: " + contentType +
           "\r\n\r\n";
}

}  // namespace

// The names come from the tables above, so the process locale has no influence.
std::string formatHttpDate(time_t t) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

// The %n count is not among the seven conversions, and it is stored only once the whole format has
// matched. Comparing it with the length therefore rejects both a wrong zone ("UTC" leaves used at
// 0) and trailing text. The weekday must be a known name but is not checked against the date.
std::optional<time_t> parseHttpDate(std::string_view text) {
    std::string s(text);
    char day[16] = {}, month[4] = {};
    int mday = 0, year = 0, hour = 0, min = 0, sec = 0, used = 0;
    bool parsed = false;
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day, &mday,
                    month, &year, &hour, &min, &sec, &used) == 7 &&
        static_cast<size_t>(used) == s.size() && oneOf(day, kDays)) {
        parsed = true;
    }
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    if (!parsed &&
        std::sscanf(s.c_str(), "%9[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", day, &mday,
                    month, &year, &hour, &min, &sec, &used) == 7 &&
        static_cast<size_t>(used) == s.size() && oneOf(day, kLongDays)) {
        // Two-digit years pivot at 69: 94 becomes 1994, 69 becomes 1969 and 68 becomes 2068.
        year += year < 69 ? 2000 : 1900;
        parsed = true;
    }
    // asctime: Sun Nov  6 08:49:37 1994
    if (!parsed &&
        std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", day, month, &mday,
                    &hour, &min, &sec, &year, &used) == 7 &&
        static_cast<size_t>(used) == s.size() && oneOf(day, kDays)) {
        parsed = true;
    }
    if (!parsed)
        return std::nullopt;
    auto mon = monthIndex(month);
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (!mon || mday < 1 || mday > 31 || hour > 23 || min > 59 || sec > 60 || year < 1 ||
        hour < 0 || min < 0 || sec < 0) {
        return std::nullopt;
    }
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = *mon;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // Reads the fields as UTC, where mktime would apply the local time zone.
    return timegm(&tm);
}

// Uses the same precedence as serveContent: the date counts only without If-None-Match. On false
// nothing has been written, so the caller can still build a full answer.
bool answerNotModified(ResponseWriter& w, const Request& r, time_t modtime) {
    if (!isGetOrHead(r))
        return false;
    Cond none = checkIfNoneMatch(w.header().get("Etag"), r);
    if (none == Cond::False ||
        (none == Cond::None && checkIfModifiedSince(r, modtime) == Cond::False)) {
        writeNotModified(w);
        return true;
    }
    return false;
}

// 304, 412 and 416 are complete answers and return success; only failed reads and writes are
// errors.
Result<> serveContent(ResponseWriter& w, const Request& r, std::string_view name, time_t modtime,
                      uint64_t size, scopedfs::File& file) {
    Headers& h = w.header();
    if (modtime > 0)
        h.set("Last-Modified", formatHttpDate(modtime));

    // Preconditions.
    std::string etag = h.get("Etag");
    // If-Unmodified-Since is consulted only without If-Match, so a matching tag wins over an older
    // date.
    Cond match = checkIfMatch(etag, r);
    if (match == Cond::None)
        match = checkIfUnmodifiedSince(r, modtime);
    if (match == Cond::False) {
        w.writeHeader(412);
        return {};
    }
    switch (checkIfNoneMatch(etag, r)) {
        case Cond::False:
            // 304 makes sense only for GET and HEAD; for another method a matching tag is a failed
            // precondition.
            if (isGetOrHead(r)) {
                writeNotModified(w);
            } else {
                w.writeHeader(412);
            }
            return {};
        case Cond::None:
            if (checkIfModifiedSince(r, modtime) == Cond::False) {
                writeNotModified(w);
                return {};
            }
            break;
        case Cond::True:
            break;
    }
    std::string rangeHeader = r.headers.get("Range");
    if (!rangeHeader.empty() && checkIfRange(etag, r, modtime) == Cond::False)
        rangeHeader.clear();
    // Only byte ranges are understood; another unit is ignored.
    if (!rangeHeader.starts_with("bytes="))
        rangeHeader.clear();

    // The type has to be settled before the ranges, because each part of a multipart body repeats
    // it.
    if (!h.has("Content-Type")) {
        char head[512];
        std::string type = files::TypeByExtension(files::Ext(name));
        if (type.empty()) {
            ssize_t n;
            do {
                n = ::pread(file.fd(), head, sizeof head, 0);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                // Saved first, since writing the error answer may overwrite errno.
                int err = errno;
                plainError(w, 500, "seeker can't seek");
                return failErrno("read", err);
            }
            type = files::DetectContentType(std::string_view(head, size_t(n)));
        }
        h.set("Content-Type", type);
    }
    // Copied because a multipart answer replaces the header below while its parts keep the file's
    // own type.
    std::string contentType = h.get("Content-Type");

    int code = 200;
    uint64_t sendSize = size;
    std::vector<ByteRange> ranges;
    std::string boundary;
    if (!rangeHeader.empty()) {
        RangeError error;
        // No error and no ranges is possible too, as for "bytes=", and then the whole file goes
        // out with 200.
        ranges = parseRange(rangeHeader, size, error);
        if (error != RangeError::None) {
            if (error == RangeError::NoOverlap)
                h.set("Content-Range", "bytes */" + std::to_string(size));
            plainError(w, 416,
                       error == RangeError::NoOverlap ? "invalid range: failed to overlap"
                                                      : "invalid range");
            return {};
        }
        // Overlapping ranges asking for more than the file holds are served
        // as the whole file instead.
        uint64_t total = 0;
        for (const auto& range : ranges)
            total += range.length;
        // For 100 bytes, 0-60 and 40-99 ask for 61 + 60 = 121, so the whole file is sent; 0-49 and
        // 50-99 sum to 100 and stay multipart.
        if (total > size)
            ranges.clear();
        if (ranges.size() == 1) {
            sendSize = ranges[0].length;
            code = 206;
            h.set("Content-Range", ranges[0].contentRange(size));
        } else if (ranges.size() > 1) {
            boundary = randomBoundary();
            // Content-Length goes out before the body, so the part headers, the data and the
            // closing boundary are added up here. This sum must mirror the sending loop below,
            // byte for byte.
            sendSize = 0;
            for (size_t i = 0; i < ranges.size(); ++i) {
                sendSize += partHeader(boundary, i == 0, ranges[i], size, contentType).size() +
                            ranges[i].length;
            }
            sendSize += std::string("\r\n--" + boundary + "--\r\n").size();
            code = 206;
            h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        }
    }
    h.set("Accept-Ranges", "bytes");
    // With a Content-Encoding already set no length is declared, and the writer chooses the
    // framing.
    if (!h.has("Content-Encoding"))
        h.set("Content-Length", std::to_string(sendSize));
    w.writeHeader(code);
    if (r.method == "HEAD")
        return {};
    if (ranges.size() > 1) {
        for (size_t i = 0; i < ranges.size(); ++i) {
            CORVELLE_TRY(w.write(partHeader(boundary, i == 0, ranges[i], size, contentType)));
            CORVELLE_TRY(w.sendFile(file.fd(), ranges[i].start, ranges[i].length));
        }
        return w.write("\r\n--" + boundary + "--\r\n");
    }
    // Range 10-19 gives offset 10 and sendSize 10; without ranges it is offset 0 and the full
    // size.
    uint64_t offset = ranges.empty() ? 0 : ranges[0].start;
    return w.sendFile(file.fd(), offset, sendSize);
}

}  // namespace corvelle::fm::http
