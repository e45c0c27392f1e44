/*
 * Builds file descriptions from status data, extensions and leading bytes, and turns them into
 * JSON. NewFileInfo fills the basic fields and, with Expand, goes on to readListing for a
 * directory or detectType for a file; both of these end in typeOf, so a file is typed by the same
 * rules on its own and in a listing. A listing leaves here in plain name order, ApplySort reorders
 * it in place, and Checksum adds digests to an existing description. ToJson and WriteJson both
 * work from RecordView but spell out the keys separately, so a change of key, order or format has
 * to be made in both.
 */
#include "Process/filemanager/files/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <unordered_map>

#include "Process/filemanager/errors/errors.h"
#include "Process/filemanager/files/detect.h"
#include "common/log.h"

namespace corvelle::fm::files {

namespace {

// Keys are lower case and include the dot, so callers must lower the extension before the lookup.
// The views point at string literals, which lets typeOf return a value from the table without
// copying it.
const std::unordered_map<std::string_view, std::string_view>& extensionTypes() {
    static const std::unordered_map<std::string_view, std::string_view> table = {
        {".z", "compress"},   {".7z", "compress"},   {".gz", "compress"},  {".ace", "compress"},
        {".arj", "compress"}, {".bz2", "compress"},  {".lzh", "compress"}, {".rar", "compress"},
        {".tar", "compress"}, {".zip", "compress"},  {".bin", "mirror"},   {".cif", "mirror"},
        {".dmg", "mirror"},   {".fcd", "mirror"},    {".gho", "mirror"},   {".img", "mirror"},
        {".iso", "mirror"},   {".tao", "mirror"},    {".md", "text"},      {".ini", "text"},
        {".sql", "text"},     {".txt", "text"},      {".json", "text"},    {".yaml", "text"},
        {".doc", "word"},     {".docx", "word"},     {".pages", "word"},   {".xls", "excel"},
        {".xlsx", "excel"},   {".numbers", "excel"}, {".ppt", "ppt"},      {".pptx", "ppt"},
        {".key", "ppt"},      {".pdf", "pdf"},       {".exe", "exe"},
    };
    return table;
}

// Type stays empty here; it is set by detectType, and so stays empty for directories and for
// descriptions made without Expand.
void fillFrom(FileInfo& info, const struct stat& st) {
    info.Size = static_cast<int64_t>(st.st_size);
    info.ModTime = TimeOf(st.st_mtim);
    info.Mode = ModeWord(st);
    info.IsDir = S_ISDIR(st.st_mode);
}

// Trailing slashes are dropped first, but one character is always kept: "/a/b//" gives "b" and
// "//" gives "/". A path without a slash is returned whole, an empty one as empty.
std::string baseName(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    if (path == "/")
        return "/";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Error permissionDenied() {
    return Error("permission denied", std::make_error_code(std::errc::permission_denied));
}

// The subtitles of a video at path: the ".vtt" file beside it, when there is one.
std::vector<std::string> subtitlesOf(scopedfs::FileSystem& fs, std::string_view path,
                                     std::string_view extension) {
    std::string candidate(path);
    // "/a/film.mkv" with ".mkv" becomes "/a/film.vtt". With an empty extension nothing is cut off
    // and ".vtt" is simply added.
    if (candidate.ends_with(extension))
        candidate.resize(candidate.size() - extension.size());
    candidate += ".vtt";
    // A failed stat, for whatever reason, counts as no subtitles and is not reported.
    if (!fs.stat(candidate))
        return {};
    return {std::move(candidate)};
}

// Pipes, sockets and devices are never opened: a pipe without a writer
// would block the request.
bool isSpecial(uint32_t mode) {
    // Character devices are covered too, because ModeWord sets ModeDevice for them along with
    // ModeCharDevice.
    return (mode & (ModeNamedPipe | ModeSocket | ModeDevice | ModeIrregular)) != 0;
}

// What typing a file found.
struct Typing {
    // A view, so it must refer to static storage: a literal or a value of extensionTypes, never a
    // string local to typeOf.
    std::string_view type;
    bool text = false;  // its content may be loaded (text of at most kMaxTextSize)
    bool read = true;   // false: typed "blob" because it could not be opened or read
};

// Types an open file from its extension, its registered MIME type or its
// first 512 bytes (read from its start). A file that cannot be read is
// typed "blob".
//
// Text is accepted only up to kMaxTextSize: a larger text file is typed
// "blob" like sniffed text over the bound, so that the front end never edits
// a truncated copy.
Typing typeOf(scopedfs::File& file, int64_t size, std::string_view extension) {
    char head[512];
    // The read comes before the extension lookup, so even a file whose extension settles its type
    // is typed "blob" when it cannot be read. It also moves the file position, which detectType
    // has to undo before loading content.
    auto got = file.read(head, sizeof head);
    if (!got) {
        log::error("reader.Read error", {log::errorField(got.error())});
        return {"blob", false, false};
    }
    std::string_view bytes(head, *got);

    // The extension table wins over the registered MIME type, and that over the sniffed one.
    // "REPORT.PDF" is looked up as ".pdf" and typed "pdf" whatever its bytes say.
    auto known = extensionTypes().find(ToLower(extension));
    if (known != extensionTypes().end()) {
        if (known->second != "text")
            return {known->second};
        // The bound is inclusive: a file of exactly 10485760 bytes is still text, one byte more
        // makes it "blob".
        if (size > kMaxTextSize)
            return {"blob"};
        return {"text", true};
    }
    std::string mime = TypeByExtension(extension);
    if (mime.empty())
        mime = DetectContentType(bytes);
    // The first five characters are enough to tell the classes apart: "image/png" gives "image".
    // The view points into the local mime, so the returns below use literals instead of cls.
    std::string_view cls = std::string_view(mime).substr(0, 5);
    if (cls == "video")
        return {"video"};
    if (cls == "audio")
        return {"audio"};
    if (cls == "image")
        return {"image"};
    if (isBinary(bytes) || size > kMaxTextSize)
        return {"blob"};
    // Text recognised by its bytes alone has an empty type and text set, unlike the "text" of a
    // known extension. Callers must therefore test the flag, not the name, to decide on loading
    // content.
    return {"", true};
}

// Types a file described by itself and, with saveContent, loads the content
// of a text file. Only the content read can fail: an unreadable file is
// typed "blob".
Result<> detectType(FileInfo& info, bool saveContent) {
    // info.Mode must already be filled, since this test has to come before the open, which would
    // wait on a pipe.
    if (isSpecial(info.Mode)) {
        info.Type = "blob";
        return {};
    }
    auto file = info.Fs->open(info.Path, O_RDONLY);
    if (!file) {
        log::error("i.Fs.Open error", {log::errorField(file.error())});
        info.Type = "blob";
        return {};
    }
    Typing typing = typeOf(*file, info.Size, info.Extension);
    info.Type = std::string(typing.type);
    if (typing.type == "video")
        info.Subtitles = subtitlesOf(*info.Fs, info.Path, info.Extension);
    if (!saveContent || !typing.text)
        return {};
    // typeOf has already consumed up to 512 bytes; without going back to the start, the content
    // would lack its beginning.
    if (::lseek(file->fd(), 0, SEEK_SET) < 0)
        return failErrno("seek " + info.Path, errno);
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        auto n = file->read(buffer, sizeof buffer);
        if (!n)
            return fail(n.error());
        if (*n == 0)
            break;
        // Tested before appending, so the content never exceeds the bound. The size checked in
        // typeOf came from an earlier stat, which is why the bytes really read are counted again.
        // On overflow what was read is dropped and Content stays empty.
        if (content.size() + *n > static_cast<size_t>(kMaxTextSize)) {
            // Grew past the bound since it was stat'ed.
            info.Type = "blob";
            return {};
        }
        content.append(buffer, *n);
    }
    // Assigned only after the end of the file was reached, so a read error leaves no partial
    // content in info.
    info.Content = std::move(content);
    return {};
}

// Types a file of a listing, opened by its name in the listed directory.
// `own` is the entry's own status: only a file that is no symbolic link is
// found in, and kept in, the cache (a link's target can change without the
// link changing).
std::string listedType(scopedfs::Directory& dir, std::string_view name, const Entry& entry,
                       const struct stat& own, TypeCache* cache) {
    // entry.Mode is that of the target when the entry is a link, so a link to a pipe is also
    // caught before the open.
    if (isSpecial(entry.Mode))
        return "blob";
    // Without a cache, or for a link, both the lookup and the store below are skipped and the file
    // is opened each time.
    bool cached = cache != nullptr && !S_ISLNK(own.st_mode);
    std::string extension = Ext(name);
    if (cached) {
        // The extension goes into the lookup along with the status because typeOf depends on both:
        // two hard links "a.txt" and "a.pdf" share one status but have different types.
        if (auto type = cache->find(own, extension))
            return std::move(*type);
    }
    auto file = dir.openEntry(name, O_RDONLY);
    if (!file) {
        log::error("i.Fs.Open error", {log::errorField(file.error())});
        return "blob";
    }
    Typing typing = typeOf(*file, entry.Size, extension);
    // A "blob" that stems from a failed read is not remembered, so the next listing tries the file
    // again. A failed open has already returned above.
    if (cached && typing.read)
        cache->remember(own, extension, typing.type);
    return std::string(typing.type);
}

Result<> readListing(FileInfo& info, scopedfs::Directory& dir, const Checker& checker,
                     TypeCache* cache) {
    // Sorting keeps its default here; the listing is put into the order a user wants by a later
    // ApplySort.
    files::Listing listing;
    listing.Dir = scopedfs::cleanPath("/" + info.Path);
    std::string childPath = listing.Dir == "/" ? "/" : listing.Dir + "/";
    // One buffer serves all child paths: each entry cuts it back to the prefix and appends its
    // name. The root is its own prefix, so its children get "/x" and not "//x".
    const size_t prefix = childPath.size();
    CORVELLE_TRY(dir.scan([&](std::string_view name, const struct stat& st) -> Result<> {
        childPath.resize(prefix);
        childPath += name;
        // Evaluated before the access check, so an entry the checker hides still clears the flag.
        // Directories are exempt from the link count, which can exceed one for them without a
        // second name.
        if (S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && st.st_nlink > 1))
            listing.SelfContained = false;
        // A denied entry is left out of the items and of both counts, and the empty success lets
        // the scan go on.
        if (checker && !checker(childPath))
            return {};
        Entry& entry = listing.Items.emplace_back();
        entry.Name = name;
        entry.Size = static_cast<int64_t>(st.st_size);
        entry.ModTime = TimeOf(st.st_mtim);
        entry.Mode = ModeWord(st);
        entry.IsDir = S_ISDIR(st.st_mode);
        // st describes the entry itself, so a link is looked up once more to show its target. If
        // that fails, the link's own values stay and it counts as a file.
        if (S_ISLNK(st.st_mode)) {
            if (auto target = info.Fs->stat(childPath)) {
                entry.Size = static_cast<int64_t>(target->st_size);
                entry.ModTime = TimeOf(target->st_mtim);
                entry.Mode = ModeWord(*target);
                entry.IsDir = S_ISDIR(target->st_mode);
            }
        }
        // Decided after the link was followed, so a link to a directory counts as a directory and
        // is not typed.
        if (entry.IsDir) {
            ++listing.NumDirs;
            return {};
        }
        ++listing.NumFiles;
        entry.Type = listedType(dir, name, entry, st, cache);
        if (entry.Type == "video")
            entry.Subtitles = subtitlesOf(*info.Fs, childPath, Ext(name));
        return {};
    }));
    // The order of names, byte by byte, before any other.
    std::sort(listing.Items.begin(), listing.Items.end(),
              [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
    info.Listing = std::move(listing);
    return {};
}

// Appends text as a JSON string exactly as json::write writes it: printable
// ASCII without quotes, backslashes or the HTML-escaped characters as it
// is, anything else through json::write itself.
void appendJsonString(std::string& out, std::string_view text) {
    bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes from 0x80 on could be negative as char. As unsigned values they
        // fail the upper limit and send all non-ASCII text through json::write.
        auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    });
    if (!plain) {
        out += json::write(json::Ordered(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void appendNumber(std::string& out, uint64_t value, bool negative = false) {
    // The largest uint64_t has 20 digits, so to_chars cannot run out of room and its error code
    // needs no check.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    if (negative)
        out += '-';
    out.append(digits, end);
}

void appendNumber(std::string& out, int64_t value) {
    // Negated as unsigned, because the smallest int64_t has no positive counterpart: it becomes
    // 9223372036854775808 and is written with the minus sign in front.
    appendNumber(out, value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value),
                 value < 0);
}

// Writes exactly width digits, filled from the right: 7 with width 2 gives "07". Higher digits are
// lost if the value is too long, negative values do not work, and width may be at most 8.
void appendDigits(std::string& out, int value, int width) {
    char digits[8];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<size_t>(width));
}

// Appends FormatTime(t).
void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    // Rounding down keeps the fraction non-negative before 1970 as well: half a second before the
    // epoch becomes second -1 with 500000000 nanoseconds.
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&tt, &tm);
    int year = tm.tm_year + 1900;
    // The quick path needs a year of exactly four digits; appendDigits would turn 12024 into
    // "2024". Other years go through strftime.
    if (year >= 1000 && year <= 9999) {
        appendDigits(out, year, 4);
        out += '-';
        appendDigits(out, tm.tm_mon + 1, 2);
        out += '-';
        appendDigits(out, tm.tm_mday, 2);
        out += 'T';
        appendDigits(out, tm.tm_hour, 2);
        out += ':';
        appendDigits(out, tm.tm_min, 2);
        out += ':';
        appendDigits(out, tm.tm_sec, 2);
    } else {
        char buf[64];
        out.append(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
    }
    // The guard also ends the trimming loop below, which relies on at least one digit being
    // non-zero. 120000000 nanoseconds fill frac with "120000000" and leave ".12".
    if (nanos != 0) {
        char frac[10];
        int digits = 9;
        for (int i = 8; i >= 0; --i) {
            frac[i] = static_cast<char>('0' + nanos % 10);
            nanos /= 10;
        }
        while (frac[digits - 1] == '0')
            --digits;
        out += '.';
        out.append(frac, static_cast<size_t>(digits));
    }
    // The offset in force at t itself, so times in summer and in winter can carry different
    // offsets in the same zone.
    long offset = tm.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
    } else {
        out += offset < 0 ? '-' : '+';
        // The sign is already written, so hours and minutes are taken from the absolute value:
        // 19800 gives "+05:30" and -12600 gives "-03:30".
        offset = offset < 0 ? -offset : offset;
        appendDigits(out, static_cast<int>(offset / 3600), 2);
        out += ':';
        appendDigits(out, static_cast<int>((offset / 60) % 60), 2);
    }
}

// What a record shows, of a described file or of a listing's entry.
struct RecordView {
    // The views and pointers are borrowed, so what they refer to must outlive the record. The
    // struct is filled by position, and path, name and extension share a type, so reordering them
    // would swap values without a compile error.
    std::string_view path;
    std::string_view name;
    std::string_view extension;
    int64_t size = 0;
    std::chrono::system_clock::time_point modTime;
    uint32_t mode = 0;
    bool isDir = false;
    std::string_view type;
    // May be null, as may checksums; null and empty are both left out of the JSON. Listing entries
    // rely on this by leaving content and checksums at their defaults.
    const std::vector<std::string>* subtitles = nullptr;
    std::string_view content;
    const std::map<std::string, std::string>* checksums = nullptr;
};

// The keys of ToJson after the listing's, with the opening brace before them.
void appendRecord(std::string& out, const RecordView& r) {
    // Keys and their order must match the record lambda in ToJson, since WriteJson promises the
    // same text.
    out += "\"path\":";
    appendJsonString(out, r.path);
    out += ",\"name\":";
    appendJsonString(out, r.name);
    out += ",\"size\":";
    appendNumber(out, r.size);
    out += ",\"extension\":";
    appendJsonString(out, r.extension);
    out += ",\"modified\":\"";
    // Written between plain quotes without escaping, as appendTime produces nothing that JSON
    // would escape.
    appendTime(out, r.modTime);
    out += "\",\"mode\":";
    // A uint32_t converts equally well to both integer overloads, so the type is named to avoid an
    // ambiguous call.
    appendNumber(out, uint64_t{r.mode});
    out += r.isDir ? ",\"isDir\":true" : ",\"isDir\":false";
    out += ",\"type\":";
    appendJsonString(out, r.type);
    if (r.subtitles && !r.subtitles->empty()) {
        out += ",\"subtitles\":[";
        for (size_t i = 0; i < r.subtitles->size(); ++i) {
            if (i > 0)
                out += ',';
            appendJsonString(out, (*r.subtitles)[i]);
        }
        out += ']';
    }
    if (!r.content.empty()) {
        out += ",\"content\":";
        appendJsonString(out, r.content);
    }
    if (r.checksums && !r.checksums->empty()) {
        out += ",\"checksums\":{";
        bool first = true;
        for (const auto& [name, hex] : *r.checksums) {
            if (!first)
                out += ',';
            first = false;
            appendJsonString(out, name);
            out += ':';
            appendJsonString(out, hex);
        }
        out += '}';
    }
    out += '}';
}

RecordView viewOf(const FileInfo& info) {
    return RecordView{info.Path,       info.Name,    info.Extension, info.Size,
                      info.ModTime,    info.Mode,    info.IsDir,     info.Type,
                      &info.Subtitles, info.Content, &info.Checksums};
}

// Names are matched exactly, so "MD5" is unknown; a null result becomes ErrInvalidOption in
// Checksum.
const EVP_MD* digestOf(std::string_view algorithm) {
    if (algorithm == "md5")
        return EVP_md5();
    if (algorithm == "sha1")
        return EVP_sha1();
    if (algorithm == "sha256")
        return EVP_sha256();
    if (algorithm == "sha512")
        return EVP_sha512();
    return nullptr;
}

}  // namespace

uint32_t ModeWord(const struct stat& st) {
    // Just the nine permission bits carry over unchanged; type, setuid, setgid and sticky bits are
    // moved to positions of their own. A directory with permissions 01777 becomes ModeDir |
    // ModeSticky | 0777, while a regular file gets no type bit.
    uint32_t mode = static_cast<uint32_t>(st.st_mode) & ModePerm;
    switch (st.st_mode & S_IFMT) {
        case S_IFBLK:
            mode |= ModeDevice;
            break;
        case S_IFCHR:
            mode |= ModeDevice | ModeCharDevice;
            break;
        case S_IFDIR:
            mode |= ModeDir;
            break;
        case S_IFIFO:
            mode |= ModeNamedPipe;
            break;
        case S_IFLNK:
            mode |= ModeSymlink;
            break;
        case S_IFSOCK:
            mode |= ModeSocket;
            break;
        default:
            break;
    }
    if (st.st_mode & S_ISUID)
        mode |= ModeSetuid;
    if (st.st_mode & S_ISGID)
        mode |= ModeSetgid;
    if (st.st_mode & S_ISVTX)
        mode |= ModeSticky;
    return mode;
}

std::string Ext(std::string_view name) {
    // i is one past the character examined, which lets the unsigned counter stop at zero.
    // "a.tar.gz" gives ".gz", ".profile" gives ".profile" and "name." gives "."; a dot before the
    // last slash does not count.
    for (size_t i = name.size(); i > 0; --i) {
        char c = name[i - 1];
        if (c == '/')
            break;
        if (c == '.')
            return std::string(name.substr(i - 1));
    }
    return {};
}

std::chrono::system_clock::time_point TimeOf(const struct timespec& ts) {
    // The sum is in nanoseconds; the cast is needed where the system clock's own duration is
    // coarser, and cuts off the rest.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
    std::string out;
    appendTime(out, t);
    return out;
}

Result<FileInfo> NewFileInfo(const FileOptions& options) {
    if (options.Checker && !options.Checker(options.Path))
        return fail(permissionDenied());
    // A folder to list is opened once, and its status and entries taken from
    // that; anything else (a file, or a name that cannot be opened as a
    // folder) is described from its status as before, which also gives the
    // failures their usual form.
    std::unique_ptr<scopedfs::Directory> dir;
    // Empty until a status is known, which tells the stat below whether the folder could be
    // opened.
    std::optional<struct stat> st;
    if (options.Expand) {
        // A failure is not reported here, since the path may simply be a file; the stat below
        // decides what it is.
        if (auto opened = options.Fs->openDir(options.Path)) {
            auto own = (*opened)->stat();
            if (!own)
                return fail(own.error());
            dir = std::move(*opened);
            st = *own;
        }
    }
    if (!st) {
        auto status = options.Fs->stat(options.Path);
        if (!status)
            return fail(status.error());
        st = *status;
    }
    FileInfo info;
    info.Fs = options.Fs;
    info.Path = options.Path;
    // Taken from the path including the scope's root, so that the root itself has a name: with a
    // root of "/srv/data", the path "/" is named "data".
    info.Name =
        baseName(options.Fs->rootPath() + scopedfs::cleanPath("/" + std::string(options.Path)));
    info.Extension = Ext(info.Name);
    fillFrom(info, *st);
    if (!options.Expand)
        return info;
    if (info.IsDir) {
        // The status says directory although the first attempt failed, so a second one either
        // succeeds or supplies the error to return.
        if (!dir) {
            auto opened = info.Fs->openDir(info.Path);
            if (!opened)
                return fail(opened.error());
            dir = std::move(*opened);
        }
        CORVELLE_TRY(readListing(info, *dir, options.Checker, options.Types));
    } else {
        CORVELLE_TRY(detectType(info, true));
    }
    return info;
}

Result<> FileInfo::Checksum(std::string_view algorithm) {
    if (IsDir)
        return fail(errors::ErrIsDirectory);
    // Non-blocking, so that a named pipe without a writer reads as empty.
    auto file = Fs->open(Path, O_RDONLY | O_NONBLOCK);
    if (!file)
        return fail(file.error());
    // Looked up after the open, so a file that cannot be opened reports that error even when the
    // algorithm is unknown too.
    const EVP_MD* md = digestOf(algorithm);
    if (md == nullptr)
        return fail(errors::ErrInvalidOption);
    // The context is freed on every return path from here on.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return fail("checksum: digest unavailable");
    auto buffer = std::make_unique<char[]>(64 * 1024);
    for (;;) {
        auto n = file->read(buffer.get(), 64 * 1024);
        if (!n)
            return fail(n.error());
        if (*n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buffer.get(), *n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return fail("checksum: digest failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, two characters per byte: 0xA7 gives "a7".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    // Reached only on success, so a failed run leaves earlier digests alone. Repeating an
    // algorithm replaces its entry.
    Checksums[std::string(algorithm)] = std::move(hex);
    return {};
}

std::string Listing::PathOf(const Entry& entry) const {
    std::string path = Dir;
    if (path != "/")
        path += '/';
    path += entry.Name;
    return path;
}

void Listing::ApplySort() {
    const std::string& by = Sorting.By;
    bool asc = Sorting.Asc;
    enum class Order { Name, Size, Modified } order;
    if (by == "size") {
        order = Order::Size;
    } else if (by == "modified") {
        order = Order::Modified;
    } else if (by == "name" || asc) {
        order = Order::Name;
    } else {
        return;  // descending by an unknown field: directory-read order
    }

    // Sort keys once, then a permutation; a stable sort never reads outside
    // the range, whatever the comparison does.
    std::vector<std::string> lowered;
    // Lower-cased names are indexed by the items' original positions, which holds because Items is
    // not moved until the sort is done.
    if (order == Order::Name) {
        lowered.reserve(Items.size());
        for (const auto& item : Items)
            lowered.push_back(ToLower(item.Name));
    }
    auto less = [&](size_t i, size_t j) {
        const Entry& a = Items[i];
        const Entry& b = Items[j];
        switch (order) {
            case Order::Name:
                // Directories come first when ascending and, since the comparison is swapped as a
                // whole, last when descending.
                if (a.IsDir != b.IsDir)
                    return a.IsDir;
                return naturalLess(lowered[j], lowered[i]);
            case Order::Size: {
                // Puts directories ahead of files by pushing their sizes below zero: 4096 becomes
                // -2147479552. Among themselves they still compare by size.
                constexpr int64_t kDirShift = int64_t{1} << 31;
                int64_t sa = a.IsDir ? a.Size - kDirShift : a.Size;
                int64_t sb = b.IsDir ? b.Size - kDirShift : b.Size;
                return sa < sb;
            }
            case Order::Modified:
                return a.ModTime < b.ModTime;
        }
        return false;
    };
    std::vector<size_t> index(Items.size());
    std::iota(index.begin(), index.end(), size_t{0});
    if (asc) {
        std::stable_sort(index.begin(), index.end(), less);
    } else {
        // Swapping the arguments, rather than reversing the result, keeps entries with equal keys
        // in their previous order.
        std::stable_sort(index.begin(), index.end(),
                         [&](size_t i, size_t j) { return less(j, i); });
    }
    // Applied in place, one cycle of the permutation at a time: position k
    // receives the item at index[k].
    for (size_t start = 0; start < index.size(); ++start) {
        if (index[start] == start)
            continue;
        // With index {2, 0, 1} and items A, B, C, A is held, C moves to position 0, B to position
        // 2, and A ends at position 1, giving C, A, B.
        Entry held = std::move(Items[start]);
        size_t k = start;
        while (index[k] != start) {
            size_t from = index[k];
            Items[k] = std::move(Items[from]);
            // Marks the position as done, so the outer loop skips it and no cycle runs twice.
            index[k] = k;
            k = from;
        }
        Items[k] = std::move(held);
        index[k] = k;
    }
}

json::Ordered ToJson(const FileInfo& info) {
    // At most 15 keys are set: four for a listing, eight fixed ones and three optional ones. The
    // room reserved below must grow with them.
    json::Ordered j = json::Ordered::object();
    // The object keeps its keys in a vector whose growth copies the values:
    // room for every key first, so that the items are never copied.
    j.get_ptr<json::Ordered::object_t*>()->reserve(16);
    auto record = [](json::Ordered& r, const RecordView& v) {
        r["path"] = v.path;
        r["name"] = v.name;
        r["size"] = v.size;
        r["extension"] = v.extension;
        r["modified"] = FormatTime(v.modTime);
        r["mode"] = v.mode;
        r["isDir"] = v.isDir;
        r["type"] = v.type;
        if (v.subtitles && !v.subtitles->empty())
            r["subtitles"] = *v.subtitles;
        if (!v.content.empty())
            r["content"] = v.content;
        if (v.checksums && !v.checksums->empty()) {
            json::Ordered sums = json::Ordered::object();
            for (const auto& [name, hex] : *v.checksums)
                sums[name] = hex;
            r["checksums"] = std::move(sums);
        }
    };
    if (info.Listing) {
        const Listing& listing = *info.Listing;
        json::Ordered items = json::Ordered::array();
        items.get_ptr<json::Ordered::array_t*>()->reserve(listing.Items.size());
        for (const auto& entry : listing.Items) {
            // path and extension are named locals because the RecordView below only refers to
            // them.
            std::string path = listing.PathOf(entry);
            std::string extension = Ext(entry.Name);
            json::Ordered item = json::Ordered::object();
            record(item, RecordView{path, entry.Name, extension, entry.Size, entry.ModTime,
                                    entry.Mode, entry.IsDir, entry.Type, &entry.Subtitles});
            items.push_back(std::move(item));
        }
        j["items"] = std::move(items);
        j["numDirs"] = listing.NumDirs;
        j["numFiles"] = listing.NumFiles;
        j["sorting"] = users::ToJson(listing.Sorting);
    }
    // Comes after the listing's keys because the object keeps insertion order, and WriteJson
    // writes them in that order.
    record(j, viewOf(info));
    return j;
}

Result<> WriteJson(const FileInfo& info, const JsonSink& write) {
    std::string out = "{";
    if (info.Listing) {
        // The reserve below comes to 3584 bytes for ten entries and stays at 69632 from 268
        // entries on.
        const Listing& listing = *info.Listing;
        // Room for a piece, or for the whole text of a small listing: a
        // buffer of a piece's size for a few entries would cost more to
        // take and give back than the text costs to write.
        out.reserve(std::min(kJsonPiece + 4096, 1024 + listing.Items.size() * 256));
        out += "\"items\":[";
        std::string path = listing.Dir == "/" ? "/" : listing.Dir + "/";
        const size_t prefix = path.size();
        for (size_t i = 0; i < listing.Items.size(); ++i) {
            const Entry& entry = listing.Items[i];
            path.resize(prefix);
            path += entry.Name;
            out += i > 0 ? ",{" : "{";
            std::string extension = Ext(entry.Name);
            appendRecord(out, RecordView{path, entry.Name, extension, entry.Size, entry.ModTime,
                                         entry.Mode, entry.IsDir, entry.Type, &entry.Subtitles});
            // Checked between entries, so a piece may exceed kJsonPiece by the last one but does
            // not split it. The sink sees a view of out, which is cleared right afterwards, so it
            // must use or copy the text before returning.
            if (out.size() >= kJsonPiece) {
                CORVELLE_TRY(write(out));
                out.clear();
            }
        }
        out += "],\"numDirs\":";
        appendNumber(out, int64_t{listing.NumDirs});
        out += ",\"numFiles\":";
        appendNumber(out, int64_t{listing.NumFiles});
        out += ",\"sorting\":";
        out += json::write(users::ToJson(listing.Sorting));
        out += ',';
    }
    // Writes the closing brace as well, so the last piece is not empty and the sink is called even
    // for a single file.
    appendRecord(out, viewOf(info));
    return write(out);
}

}  // namespace corvelle::fm::files
