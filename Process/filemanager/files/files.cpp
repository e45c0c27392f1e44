#include "Process/filemanager/files/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <unordered_map>

#include "Process/filemanager/errors/errors.h"
#include "Process/filemanager/files/detect.h"
#include "common/log.h"

namespace corvelle::fm::files {

namespace {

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

std::chrono::system_clock::time_point timeOf(const struct timespec& ts) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

void fillFrom(FileInfo& info, const struct stat& st) {
    info.Size = static_cast<int64_t>(st.st_size);
    info.ModTime = timeOf(st.st_mtim);
    info.Mode = ModeWord(st);
    info.IsDir = S_ISDIR(st.st_mode);
}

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

void detectSubtitles(FileInfo& info) {
    info.Subtitles.clear();
    std::string candidate = info.Path;
    if (candidate.ends_with(info.Extension))
        candidate.resize(candidate.size() - info.Extension.size());
    candidate += ".vtt";
    if (info.Fs->stat(candidate))
        info.Subtitles.push_back(std::move(candidate));
}

// Types the file from its extension, its registered MIME type or its first
// 512 bytes; with saveContent, loads the content of a text file. Only the
// content read can fail: an unreadable file is typed "blob".
//
// Content is loaded for text only (by extension or by sniffing) and only up
// to kMaxTextSize; a larger text file is typed "blob" like sniffed text over
// the bound, so that the front end never edits a truncated copy.
//
// Within a listing, `dir` is the listed directory and `entry` the file's name
// in it, so that the file is opened without resolving its path again.
Result<> detectType(FileInfo& info, bool saveContent, scopedfs::Directory* dir = nullptr,
                    std::string_view entry = {}) {
    // Pipes, sockets and devices are never opened: a pipe without a writer
    // would block the request.
    constexpr uint32_t kSpecial = ModeNamedPipe | ModeSocket | ModeDevice | ModeIrregular;
    if (info.Mode & kSpecial) {
        info.Type = "blob";
        return {};
    }
    auto file = dir ? dir->openEntry(entry, O_RDONLY) : info.Fs->open(info.Path, O_RDONLY);
    if (!file) {
        log::error("i.Fs.Open error", {log::errorField(file.error())});
        info.Type = "blob";
        return {};
    }
    char head[512];
    auto got = file->read(head, sizeof head);
    if (!got) {
        log::error("reader.Read error", {log::errorField(got.error())});
        info.Type = "blob";
        return {};
    }
    std::string_view bytes(head, *got);

    auto known = extensionTypes().find(ToLower(info.Extension));
    if (known != extensionTypes().end()) {
        info.Type = std::string(known->second);
        if (info.Type != "text")
            return {};
        if (info.Size > kMaxTextSize) {
            info.Type = "blob";
            return {};
        }
    } else {
        std::string mime = TypeByExtension(info.Extension);
        if (mime.empty())
            mime = DetectContentType(bytes);
        std::string_view cls = std::string_view(mime).substr(0, 5);
        if (cls == "video") {
            info.Type = "video";
            detectSubtitles(info);
            return {};
        }
        if (cls == "audio" || cls == "image") {
            info.Type = std::string(cls);
            return {};
        }
        if (isBinary(bytes) || info.Size > kMaxTextSize) {
            info.Type = "blob";
            return {};
        }
    }

    if (!saveContent)
        return {};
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
        if (content.size() + *n > static_cast<size_t>(kMaxTextSize)) {
            // Grew past the bound since it was stat'ed.
            info.Type = "blob";
            return {};
        }
        content.append(buffer, *n);
    }
    info.Content = std::move(content);
    return {};
}

Result<> readListing(FileInfo& info, const Checker& checker) {
    auto dir = info.Fs->openDir(info.Path);
    if (!dir)
        return fail(dir.error());
    auto entries = (*dir)->read();
    if (!entries)
        return fail(entries.error());
    files::Listing listing;
    listing.Items.reserve(entries->size());
    for (auto& entry : *entries) {
        // Children are named by absolute paths inside the scope, whatever
        // form the directory's own path was given in.
        std::string childPath = scopedfs::cleanPath("/" + info.Path + "/" + entry.name);
        if (checker && !checker(childPath))
            continue;
        // Made in its place: a record is large, and a listing can hold many.
        FileInfo& child = listing.Items.emplace_back();
        child.Fs = info.Fs;
        child.Path = std::move(childPath);
        child.Name = entry.name;
        child.Extension = Ext(child.Name);
        fillFrom(child, entry.info);
        if (S_ISLNK(entry.info.st_mode)) {
            if (auto target = info.Fs->stat(child.Path))
                fillFrom(child, *target);
        }
        if (child.IsDir) {
            ++listing.NumDirs;
        } else {
            ++listing.NumFiles;
            CORVELLE_TRY(detectType(child, false, dir->get(), entry.name));
        }
    }
    info.Listing = std::move(listing);
    return {};
}

// Appends text as a JSON string exactly as json::write writes it: printable
// ASCII without quotes, backslashes or the HTML-escaped characters as it
// is, anything else through json::write itself.
void appendJsonString(std::string& out, std::string_view text) {
    bool plain = std::all_of(text.begin(), text.end(), [](char c) {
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

// The keys of ToJson after the listing's, with the opening brace before them.
void appendRecord(std::string& out, const FileInfo& info) {
    out += "\"path\":";
    appendJsonString(out, info.Path);
    out += ",\"name\":";
    appendJsonString(out, info.Name);
    out += ",\"size\":";
    out += std::to_string(info.Size);
    out += ",\"extension\":";
    appendJsonString(out, info.Extension);
    out += ",\"modified\":";
    appendJsonString(out, FormatTime(info.ModTime));
    out += ",\"mode\":";
    out += std::to_string(info.Mode);
    out += info.IsDir ? ",\"isDir\":true" : ",\"isDir\":false";
    out += ",\"type\":";
    appendJsonString(out, info.Type);
    if (!info.Subtitles.empty()) {
        out += ",\"subtitles\":[";
        for (size_t i = 0; i < info.Subtitles.size(); ++i) {
            if (i > 0)
                out += ',';
            appendJsonString(out, info.Subtitles[i]);
        }
        out += ']';
    }
    if (!info.Content.empty()) {
        out += ",\"content\":";
        appendJsonString(out, info.Content);
    }
    if (!info.Checksums.empty()) {
        out += ",\"checksums\":{";
        bool first = true;
        for (const auto& [name, hex] : info.Checksums) {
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
    for (size_t i = name.size(); i > 0; --i) {
        char c = name[i - 1];
        if (c == '/')
            break;
        if (c == '.')
            return std::string(name.substr(i - 1));
    }
    return {};
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        std::string f = frac;
        while (f.ends_with('0'))
            f.pop_back();
        out += f;
    }
    long offset = tm.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
    } else {
        char zone[32];
        char sign = offset < 0 ? '-' : '+';
        offset = offset < 0 ? -offset : offset;
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
        out += zone;
    }
    return out;
}

Result<FileInfo> NewFileInfo(const FileOptions& options) {
    if (options.Checker && !options.Checker(options.Path))
        return fail(permissionDenied());
    auto st = options.Fs->stat(options.Path);
    if (!st)
        return fail(st.error());
    FileInfo info;
    info.Fs = options.Fs;
    info.Path = options.Path;
    info.Name =
        baseName(options.Fs->rootPath() + scopedfs::cleanPath("/" + std::string(options.Path)));
    info.Extension = Ext(info.Name);
    fillFrom(info, *st);
    if (!options.Expand)
        return info;
    if (info.IsDir) {
        CORVELLE_TRY(readListing(info, options.Checker));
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
    const EVP_MD* md = digestOf(algorithm);
    if (md == nullptr)
        return fail(errors::ErrInvalidOption);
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
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    Checksums[std::string(algorithm)] = std::move(hex);
    return {};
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
    if (order == Order::Name) {
        lowered.reserve(Items.size());
        for (const auto& item : Items)
            lowered.push_back(ToLower(item.Name));
    }
    auto less = [&](size_t i, size_t j) {
        const FileInfo& a = Items[i];
        const FileInfo& b = Items[j];
        switch (order) {
            case Order::Name:
                if (a.IsDir != b.IsDir)
                    return a.IsDir;
                return naturalLess(lowered[j], lowered[i]);
            case Order::Size: {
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
        std::stable_sort(index.begin(), index.end(),
                         [&](size_t i, size_t j) { return less(j, i); });
    }
    // Applied in place, one cycle of the permutation at a time: position k
    // receives the item at index[k].
    for (size_t start = 0; start < index.size(); ++start) {
        if (index[start] == start)
            continue;
        FileInfo held = std::move(Items[start]);
        size_t k = start;
        while (index[k] != start) {
            size_t from = index[k];
            Items[k] = std::move(Items[from]);
            index[k] = k;
            k = from;
        }
        Items[k] = std::move(held);
        index[k] = k;
    }
}

json::Ordered ToJson(const FileInfo& info) {
    json::Ordered j = json::Ordered::object();
    // The object keeps its keys in a vector whose growth copies the values:
    // room for every key first, so that the items are never copied.
    j.get_ptr<json::Ordered::object_t*>()->reserve(16);
    if (info.Listing) {
        json::Ordered items = json::Ordered::array();
        items.get_ptr<json::Ordered::array_t*>()->reserve(info.Listing->Items.size());
        for (const auto& item : info.Listing->Items)
            items.push_back(ToJson(item));
        j["items"] = std::move(items);
        j["numDirs"] = info.Listing->NumDirs;
        j["numFiles"] = info.Listing->NumFiles;
        j["sorting"] = users::ToJson(info.Listing->Sorting);
    }
    j["path"] = info.Path;
    j["name"] = info.Name;
    j["size"] = info.Size;
    j["extension"] = info.Extension;
    j["modified"] = FormatTime(info.ModTime);
    j["mode"] = info.Mode;
    j["isDir"] = info.IsDir;
    j["type"] = info.Type;
    if (!info.Subtitles.empty())
        j["subtitles"] = info.Subtitles;
    if (!info.Content.empty())
        j["content"] = info.Content;
    if (!info.Checksums.empty()) {
        json::Ordered sums = json::Ordered::object();
        for (const auto& [name, hex] : info.Checksums)
            sums[name] = hex;
        j["checksums"] = std::move(sums);
    }
    return j;
}

std::string ToJsonText(const FileInfo& info) {
    std::string out = "{";
    if (info.Listing) {
        const Listing& listing = *info.Listing;
        out.reserve(256 * (listing.Items.size() + 1));
        out += "\"items\":[";
        for (size_t i = 0; i < listing.Items.size(); ++i) {
            out += i > 0 ? ",{" : "{";
            appendRecord(out, listing.Items[i]);
        }
        out += "],\"numDirs\":";
        out += std::to_string(listing.NumDirs);
        out += ",\"numFiles\":";
        out += std::to_string(listing.NumFiles);
        out += ",\"sorting\":";
        out += json::write(users::ToJson(listing.Sorting));
        out += ',';
    }
    appendRecord(out, info);
    return out;
}

}  // namespace corvelle::fm::files
