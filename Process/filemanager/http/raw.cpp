/*
 * Serves downloads from the request user's filesystem: a regular file goes out through
 * serveContent, a directory or a selection in it as an archive written straight to the response.
 * rawHandler gets the target from rawTarget, which applies the permission and the access check,
 * and picks one of the two handlers. For an archive, parseQueryFiles yields the paths and addFile
 * walks each with addTree, which repeats the access check on each path it meets. Once archive
 * bytes are out, a failure can only cut the transfer off.
 */
#include "Process/filemanager/http/raw.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "Process/filemanager/http/serve_content.h"
#include "common/url.h"

namespace corvelle::fm::http {

namespace {

// The checker keeps a reference to `d`, so it must not be called after `d` is gone.
files::Checker checkerOf(const Data& d) {
    return [&d](std::string_view path) { return d.Check(path); };
}

std::string baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

using DirId = std::pair<dev_t, ino_t>;

// Writes one entry and then, for a directory, recurses into its children. `entered` works as a
// stack of the directories between the starting path and the current one, and each return leaves
// it as it was found. An error stops the whole walk.
Result<> addTree(archive::Writer& writer, Data& d, scopedfs::FileSystem& fs, std::string path,
                 std::vector<DirId>& entered) {
    std::replace(path.begin(), path.end(), '\\', '/');
    // A denied path counts as success, so its siblings are still archived; checking before the
    // stat means nothing is looked up for it.
    if (!d.Check(path))
        return {};
    auto info = fs.stat(path);
    if (!info)
        return fail(info.error());
    std::string name = path.starts_with('/') ? path.substr(1) : path;
    if (name.empty())
        name = baseName(fs.rootPath());
    bool isDir = S_ISDIR(info->st_mode);
    scopedfs::File content;
    if (S_ISREG(info->st_mode)) {
        // Non-blocking: a file swapped for a pipe since the stat must not
        // hang the download.
        auto opened = fs.open(path, O_RDONLY | O_NONBLOCK);
        if (!opened)
            return fail(opened.error());
        content = std::move(*opened);
        auto now = content.stat();
        if (!now)
            return fail(now.error());
        if (!S_ISREG(now->st_mode))
            return fail(name + ": copying contents: not a regular file");
        // From here the entry is described by the opened file, so its size belongs to the content
        // that is read, even if the path was replaced after the first stat.
        info = *now;
    }
    CORVELLE_TRY(writer.Add(name, *info, S_ISREG(info->st_mode) ? &content : nullptr));
    if (!isDir)
        return {};
    // Device and inode identify a directory whatever path led to it. Only ancestors are compared,
    // so a directory reached by two separate branches is archived under both names.
    DirId id{info->st_dev, info->st_ino};
    if (std::find(entered.begin(), entered.end(), id) != entered.end())
        return {};  // a link back to a directory being archived
    auto entries = fs.readDir(path);
    if (!entries)
        return fail(entries.error());
    entered.push_back(id);
    std::string prefix = path == "/" ? "" : path;
    for (const auto& entry : *entries) {
        auto added = addTree(writer, d, fs, prefix + "/" + entry.name, entered);
        if (!added) {
            entered.pop_back();
            return added;
        }
    }
    entered.pop_back();
    return {};
}

}  // namespace

std::string pathEscape(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a byte of 0x80 or more could be negative as a plain char, and c >> 4 would
    // then index outside kHex. The bytes C3 A9 become "%C3%A9".
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string attachmentDisposition(std::string_view name) {
    return "attachment; filename*=utf-8''" + pathEscape(name);
}

// "/abc/report.txt" gives "abc"; "/report.txt" has nothing before its only slash and gives an
// empty string.
std::string ifPathWithName(const Request& r) {
    std::string_view path = r.path;
    auto last = path.rfind('/');
    if (last == std::string_view::npos)
        return std::string(path);
    std::string_view before = path.substr(0, last);
    auto slash = before.rfind('/');
    return std::string(slash == std::string_view::npos ? before : before.substr(slash + 1));
}

Result<std::vector<std::string>> parseQueryFiles(const Request& r, const files::FileInfo& file) {
    std::string value = r.query("files");
    std::vector<std::string> out;
    size_t start = 0;
    // Splitting comes before decoding, so a comma inside a name survives if it is still escaped as
    // "%2C" here. The loop runs at least once, so an empty value yields one path.
    while (true) {
        size_t comma = value.find(',', start);
        std::string element =
            value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string escaped;
        // Escaped by hand, so that a plus sign in a name comes back as a plus whatever decodePath
        // makes of a bare one.
        for (char c : element) {
            if (c == '+') {
                escaped += "%2B";
            } else {
                escaped.push_back(c);
            }
        }
        auto decoded = url::decodePath(escaped);
        if (!decoded)
            return fail(decoded.error());
        std::string name = decoded->starts_with('/') ? *decoded : "/" + *decoded;
        // Cleaned as an absolute path before the join, so leading dot segments cannot climb out of
        // the directory: for "/docs", "../a" becomes "/a" and then "/docs/a".
        name = scopedfs::cleanPath(name);
        out.push_back(scopedfs::cleanPath(file.Path + "/" + name));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

Result<archive::Format> parseQueryAlgorithm(const Request& r) {
    return archive::ParseFormat(r.query("algo"));
}

// Each call starts with an empty ancestor list, so overlapping selections are each archived in
// full.
Result<> addFile(archive::Writer& writer, Data& d, std::string path) {
    std::vector<DirId> entered;
    return addTree(writer, d, *d.user->Fs, std::move(path), entered);
}

std::expected<files::FileInfo, Status> rawTarget(const Request& r, Data& d) {
    if (!d.user->Perm.Download)
        return std::unexpected(Status{202, std::nullopt});
    auto file = files::NewFileInfo({.Fs = d.user->Fs,
                                    .Path = scopedfs::cleanPath("/" + r.path),
                                    .Expand = false,
                                    .Checker = checkerOf(d)});
    if (!file)
        return std::unexpected(Status{errToStatus(file.error()), file.error()});
    return std::move(*file);
}

// Only the directory handler gets `d`: a single file has passed the access check already, while
// the paths below a directory have not.
Status rawHandler(ResponseWriter& w, Request& r, Data& d) {
    auto file = rawTarget(r, d);
    if (!file)
        return file.error();
    if (file->IsDir)
        return rawDirHandler(w, r, d, *file);
    return rawFileHandler(w, r, *file);
}

std::expected<OpenedFile, Status> openRegular(const files::FileInfo& file, int notRegular) {
    auto f = file.Fs->open(file.Path, O_RDONLY | O_NONBLOCK);
    if (!f)
        return std::unexpected(Status{errToStatus(f.error()), f.error()});
    // The type is read from the opened file, not the path, so what is checked is what the caller
    // will read.
    auto st = f->stat();
    if (!st)
        return std::unexpected(Status{500, st.error()});
    if (!S_ISREG(st->st_mode))
        return std::unexpected(Status{notRegular, std::nullopt});
    return OpenedFile{std::move(*f), *st};
}

Status rawFileHandler(ResponseWriter& w, Request& r, const files::FileInfo& file) {
    // Non-blocking, so that a named pipe cannot hang the request.
    auto f = file.Fs->open(file.Path, O_RDONLY | O_NONBLOCK);
    if (!f)
        return {500, f.error()};
    auto st = f->stat();
    if (!st)
        return {500, st.error()};
    if (!S_ISREG(st->st_mode))
        return {500, Error(file.Path + ": not a regular file")};
    if (r.query("inline") == "true") {
        w.header().set("Content-Disposition", "inline");
        // Shown in the browser, a user's file must not run as a page of this
        // site (an uploaded HTML or SVG file would act with the viewer's
        // session): no sniffing, and a sandbox for everything but PDF, which
        // the browser's own viewer shows apart from the site.
        w.header().set("X-Content-Type-Options", "nosniff");
        if (files::ToLower(files::Ext(file.Name)) != ".pdf")
            w.header().set("Content-Security-Policy", "sandbox");
    } else {
        w.header().set("Content-Disposition", attachmentDisposition(file.Name));
    }
    time_t modtime = std::chrono::system_clock::to_time_t(file.ModTime);
    // A failure here is the client going away or the file failing midway;
    // the answer is cut off either way and there is nothing left to tell.
    (void)serveContent(w, r, file.Name, modtime, static_cast<uint64_t>(st->st_size), *f);
    return {};
}

Status rawDirHandler(ResponseWriter& w, Request& r, Data& d, const files::FileInfo& file) {
    auto names = parseQueryFiles(r, file);
    if (!names)
        return {500, names.error()};
    auto format = parseQueryAlgorithm(r);
    if (!format)
        return {500, format.error()};
    std::string name = file.Name;
    if (name.empty() || name == ".")
        name = "archive";
    name += archive::Extension(*format);
    w.header().set("Content-Disposition", attachmentDisposition(name));
    // The type that sniffing the archive's first bytes gives.
    w.header().set("Content-Type", std::string(archive::ContentType(*format)));
    // The headers above must be set before the writer exists, since its output goes directly to
    // `w` and headers cannot follow the body.
    auto writer =
        archive::Writer::Open(*format, [&w](std::string_view data) { return w.write(data); });
    if (!writer)
        return {500, writer.error()};
    auto cutOff = [&](const Error& err) -> Status {
        // Part of the archive may be out: end the transfer incomplete so that
        // the client cannot take it for a whole archive.
        if (w.wroteHeader())
            w.abort();
        return {500, err};
    };
    for (const auto& path : *names) {
        if (auto added = addFile(**writer, d, path); !added)
            return cutOff(added.error());
    }
    // Close is checked as well, because an archive whose ending could not be written is
    // incomplete.
    if (auto closed = (*writer)->Close(); !closed)
        return cutOff(closed.error());
    return {};
}

}  // namespace corvelle::fm::http
