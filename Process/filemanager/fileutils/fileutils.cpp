/*
 * Copies files and directory trees and writes streamed content inside a scoped filesystem. The
 * three public copy calls clean and check both paths first, then hand over to copyFileAt or
 * copyDirAt, which descends by calling itself. File content ends up in WriteFile, which pulls
 * chunks from a Source callback into a Writer and commits it as the last step. Errors travel back
 * as Result values: a file copy stops at the first one, while a directory copy gathers those of
 * its children.
 */
#include "Process/filemanager/fileutils/fileutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace corvelle::fm::fileutils {

namespace {

// Expects a cleaned absolute path. "/a/b" gives "/a"; "/a" gives "/", because cutting at index 0
// would leave an empty string. The root is its own parent, so a loop that climbs with this must
// stop at "/".
std::string parentOf(const std::string& clean) {
    auto slash = clean.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : clean.substr(0, slash);
}

// The root already ends in a slash; without the special case a child of it would become "//name".
std::string join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

Error invalidArgument(std::string_view op, std::string_view path) {
    return Error::fromErrno(std::string(op) + " " + std::string(path), EINVAL);
}

// Removes the directories made for a failed write, deepest first, as long
// as they are empty.
void removeMade(scopedfs::FileSystem& fs, const std::vector<std::string>& made) {
    // A directory that cannot be removed still sits in its parent, so the ones further up could
    // not be empty either and the loop ends.
    for (const auto& dir : made) {
        if (!fs.remove(dir))
            break;
    }
}

Result<> copyFileAt(scopedfs::FileSystem& fs, const std::string& from, const std::string& to) {
    // Non-blocking, so that a named pipe without a writer reads as empty.
    auto in = fs.open(from, O_RDONLY | O_NONBLOCK);
    if (!in)
        return fail(in.error());
    // The stat comes from the open file, not from the path, so the mode belongs to the very file
    // whose content is read.
    auto st = in->stat();
    if (!st)
        return fail(st.error().wrap("copy " + from));
    // The lambda holds `in` by reference, which works because WriteFile is done with the source
    // before it returns.
    Source source = [&](char* buffer, size_t size) { return in->read(buffer, size); };
    auto written = WriteFile(fs, to, source, static_cast<mode_t>(st->st_mode & 0777));
    if (!written)
        return fail(written.error());
    return {};
}

Result<> copyDirAt(scopedfs::FileSystem& fs, const std::string& from, const std::string& to) {
    auto st = fs.stat(from);
    if (!st)
        return fail(st.error());
    // The destination must exist before any child is written. A failure here or in readDir ends
    // this directory at once, unlike a failing child.
    CORVELLE_TRY(fs.mkdirAll(to, static_cast<mode_t>(st->st_mode & 0777)));
    auto entries = fs.readDir(from);
    if (!entries)
        return fail(entries.error());
    std::string collected;
    for (const auto& entry : *entries) {
        std::string childFrom = join(from, entry.name);
        std::string childTo = join(to, entry.name);
        Result<> done;
        if (S_ISDIR(entry.info.st_mode)) {
            done = copyDirAt(fs, childFrom, childTo);
        } else if (S_ISLNK(entry.info.st_mode)) {
            // Links are read through for files only; following links to
            // directories could copy a tree into itself without end.
            auto target = fs.stat(childFrom);
            if (!target) {
                done = fail(target.error());
            } else if (S_ISDIR(target->st_mode)) {
                done = fail("copy " + childFrom + ": symbolic link to a directory is not copied");
            } else {
                done = copyFileAt(fs, childFrom, childTo);
            }
        } else {
            done = copyFileAt(fs, childFrom, childTo);
        }
        if (!done)
            collected += done.error().message() + "\n";
    }
    if (!collected.empty())
        return fail(std::move(collected));
    return {};
}

// Both paths cleaned; refuses the root, the same path, and a destination
// inside the source.
Result<std::pair<std::string, std::string>> checkedPaths(std::string_view from,
                                                         std::string_view to) {
    std::string src = scopedfs::cleanPath("/" + std::string(from));
    std::string dst = scopedfs::cleanPath("/" + std::string(to));
    // The slash added to src keeps the test on whole names: for "/a", the destination "/a/b" is
    // refused while "/ab" passes.
    if (src == "/" || dst == "/" || src == dst || dst.starts_with(src + "/"))
        return fail(invalidArgument("copy", from));
    return std::pair{std::move(src), std::move(dst)};
}

}  // namespace

Result<struct stat> WriteFile(scopedfs::FileSystem& fs, std::string_view path, const Source& source,
                              std::optional<mode_t> perm) {
    // The added slash makes relative and absolute spellings the same path inside the scope.
    std::string clean = scopedfs::cleanPath("/" + std::string(path));
    if (clean == "/")
        return fail(Error::fromErrno("open " + std::string(path), EISDIR));
    std::string parent = parentOf(clean);

    std::vector<std::string> made;  // deepest first
    // Notes which ancestors are missing before mkdirAll hides the difference. For
    // "/keep/new/deeper/f.txt" with only "/keep" present, made becomes "/keep/new/deeper",
    // "/keep/new". lstat lets a dangling link count as present, so it is not listed for removal.
    for (std::string dir = parent; dir != "/"; dir = parentOf(dir)) {
        auto there = fs.lstat(dir);
        if (there)
            break;
        if (!there.error().is(std::errc::no_such_file_or_directory))
            return fail(there.error());
        made.push_back(dir);
    }
    if (auto dirs = fs.mkdirAll(parent, 0777); !dirs) {
        removeMade(fs, made);
        return fail(dirs.error());
    }

    std::optional<mode_t> chmodTo = perm;
    if (!chmodTo) {
        // stat follows a link, so a link to a regular file supplies its target's bits. A missing
        // target leaves chmodTo empty, and the mode from creation then stands.
        auto old = fs.stat(clean);
        if (old && S_ISREG(old->st_mode)) {
            chmodTo = static_cast<mode_t>(old->st_mode & 0777);
        } else if (!old && !old.error().is(std::errc::no_such_file_or_directory)) {
            removeMade(fs, made);
            return fail(old.error());
        }
    }

    auto writer = fs.createWriter(clean, 0666);
    if (!writer) {
        removeMade(fs, made);
        return fail(writer.error());
    }
    auto abandon = [&](Error err) -> Result<struct stat> {
        writer->reset();  // drops the content
        removeMade(fs, made);
        return fail(std::move(err));
    };
    scopedfs::Writer& out = **writer;
    // fchmod ignores the umask, unlike the creation mode. Setting the bits before commit means the
    // file never appears under its name with other ones.
    if (chmodTo && ::fchmod(out.file().fd(), *chmodTo) != 0)
        return abandon(Error::fromErrno("chmod " + clean, errno));
    auto buffer = std::make_unique<char[]>(kCopyBuffer);
    for (;;) {
        auto n = source(buffer.get(), kCopyBuffer);
        if (!n)
            return abandon(n.error());
        // Only zero ends the data; a chunk shorter than the buffer just leads to another read.
        if (*n == 0)
            break;
        if (auto w = out.write(std::string_view(buffer.get(), *n)); !w)
            return abandon(w.error().wrap("write " + clean));
    }
    // Taken before commit, since a stat that failed afterwards would report an error for a file
    // already replaced.
    auto st = out.file().stat();
    if (!st)
        return abandon(st.error());
    if (auto committed = out.commit(); !committed)
        return abandon(committed.error());
    return *st;
}

Result<> Copy(scopedfs::FileSystem& fs, std::string_view from, std::string_view to) {
    auto paths = checkedPaths(from, to);
    if (!paths)
        return fail(paths.error());
    // This stat follows links, so a source that is itself a link to a directory is copied as a
    // tree; only links met inside a tree are refused.
    auto st = fs.stat(paths->first);
    if (!st)
        return fail(st.error());
    if (S_ISDIR(st->st_mode))
        return copyDirAt(fs, paths->first, paths->second);
    return copyFileAt(fs, paths->first, paths->second);
}

Result<> CopyDir(scopedfs::FileSystem& fs, std::string_view from, std::string_view to) {
    auto paths = checkedPaths(from, to);
    if (!paths)
        return fail(paths.error());
    return copyDirAt(fs, paths->first, paths->second);
}

Result<> CopyFile(scopedfs::FileSystem& fs, std::string_view from, std::string_view to) {
    auto paths = checkedPaths(from, to);
    if (!paths)
        return fail(paths.error());
    return copyFileAt(fs, paths->first, paths->second);
}

}  // namespace corvelle::fm::fileutils
