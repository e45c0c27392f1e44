// The scoped filesystem: a view of the local filesystem confined to one root
// directory. It is the only way the file manager touches files.
//
// Every name is a slash path inside the view ("/docs/a.txt"). It is joined to
// the root and cleaned lexically; a result that is neither the root nor below
// it ("/../a2/x" with root /srv/a gives /srv/a2/x) is refused with ENOENT. The
// remaining path is then resolved by the kernel beneath the root
// (openat2 with RESOLVE_BENEATH), so a symbolic link can lead anywhere inside
// the root but never out of it; a link that would leave the root is refused
// with ENOENT too. Absolute symbolic links are refused the same way.
//
// Failures are errors with the errno code (std::errc) and the view's name in
// the text, never the root.
//
// New content is never written under its final name: a Writer fills an
// unnamed file (O_TMPFILE) in the target's directory and links it in place
// only when it is complete. Where the filesystem has no unnamed files, and
// for the moment between linking and renaming over the target, the content
// has a temporary name (isTemporaryName): it starts with ".syncthing.", so the
// sync engine never shares it, and listings leave it out. What a stopped
// process leaves under such names is cleared by SweepTemporaries.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"

namespace corvelle::fm::scopedfs {

// An open file (or directory); closes its descriptor when destroyed.
class File {
  public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const { return fd_; }
    // Up to size bytes; 0 at the end of the file.
    Result<size_t> read(char* buffer, size_t size);
    // All of data.
    Result<> write(std::string_view data);
    Result<struct stat> stat() const;
    Result<> close();

    // Extended attributes of the open file ("user.*" names). A missing
    // attribute is ENODATA; a filesystem without them gives ENOTSUP.
    Result<std::string> getXattr(const std::string& name) const;
    Result<> setXattr(const std::string& name, std::string_view value);
    Result<> removeXattr(const std::string& name);
    Result<std::vector<std::string>> listXattr() const;

  private:
    int fd_ = -1;
};

struct DirEntry {
    std::string name;
    struct stat info;  // of the entry itself (a symbolic link is not followed)
};

// One entry of a directory by name and kind only, without a status query.
struct DirName {
    std::string name;
    mode_t type;  // the S_IFMT bits of the entry itself (a symbolic link is not followed)
};

// A directory opened for listing, whose entries can then be opened by name
// without resolving the directory's path again. It must not outlive the
// filesystem it was opened from.
class Directory {
  public:
    // Receives one entry: its name and its own status (a symbolic link is not
    // followed). A failure ends the scan with it.
    using Visit = std::function<Result<>(std::string_view name, const struct stat& info)>;

    virtual ~Directory() = default;
    // The status of the directory itself, as FileSystem::stat gives it for
    // the directory's name (an open directory answers without resolving
    // that name again).
    virtual Result<struct stat> stat() = 0;
    // Visits the entries FileSystem::readDir would give, in the order the
    // directory keeps them (not sorted), without holding them all at once.
    // Each scan starts at the beginning.
    virtual Result<> scan(const Visit& visit) = 0;
    // Opens the entry `name` (one path element, as read() reports it) as
    // FileSystem::open does with the joined path: a symbolic link is
    // followed within the root.
    virtual Result<File> openEntry(std::string_view name, int flags) = 0;
};

// New content for one file, invisible to listings until it is committed. An
// uncommitted writer drops its content when destroyed. It must not outlive
// the filesystem it was made by.
class Writer {
  public:
    virtual ~Writer() = default;
    // Appends all of data.
    virtual Result<> write(std::string_view data) = 0;
    // The file being written, for its status, permission bits and extended
    // attributes.
    virtual File& file() = 0;
    // Puts the content in place under the name the writer was made for, in
    // one step: a file or symbolic link there is replaced. A directory there
    // fails with EISDIR unless replaceDirectory, which replaces it as
    // FileSystem::replace does. At most once.
    virtual Result<> commit(bool replaceDirectory = false) = 0;
};

// A folder watched by FileSystem::watchEntries.
struct WatchedEntry {
    int watch = -1;
    struct stat status {};  // of the folder, when it was watched
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // The local directory the view is rooted at (absolute).
    virtual const std::string& rootPath() const = 0;

    // flags as for open(2) (O_CLOEXEC is always added); mode for O_CREAT.
    virtual Result<File> open(std::string_view name, int flags, mode_t mode = 0) = 0;
    // Follows a final symbolic link (within the root).
    virtual Result<struct stat> stat(std::string_view name) = 0;
    // Describes a final symbolic link itself.
    virtual Result<struct stat> lstat(std::string_view name) = 0;
    // The entries of a directory sorted by name, without "." and "..".
    virtual Result<std::vector<DirEntry>> readDir(std::string_view name) = 0;
    // The entries of a directory sorted by name, without "." and "..", by
    // kind only. Unless a filesystem knows better, its readDir tells them.
    virtual Result<std::vector<DirName>> readDirNames(std::string_view name);
    // The directory for listing and opening its entries. Unless a filesystem
    // knows better, the directory reads and opens through readDir and open.
    virtual Result<std::unique_ptr<Directory>> openDir(std::string_view name);
    virtual Result<> mkdir(std::string_view name, mode_t mode) = 0;
    // Creates the directory and every missing parent; an existing directory
    // is success.
    virtual Result<> mkdirAll(std::string_view name, mode_t mode) = 0;
    // Renaming or removing the root itself fails with EINVAL.
    virtual Result<> rename(std::string_view from, std::string_view to) = 0;
    // Renames from to to in one step, whatever to is: a file or symbolic
    // link there is replaced by the rename itself; a directory there (or any
    // entry where from is a directory that cannot simply take its place) is
    // first renamed aside to a temporary name and removed once from is in
    // place. A stop between the two renames leaves the aside copy under a
    // name that SweepTemporaries gives back to it.
    virtual Result<> replace(std::string_view from, std::string_view to) = 0;
    // A writer for new content of the file name (see Writer), created with
    // mode; the directory holding name must exist.
    virtual Result<std::unique_ptr<Writer>> createWriter(std::string_view name, mode_t mode) = 0;
    // A file, a symbolic link or an empty directory.
    virtual Result<> remove(std::string_view name) = 0;
    // A file or a whole tree; a missing name is success. Symbolic links are
    // removed, never followed.
    virtual Result<> removeAll(std::string_view name) = 0;
    // Watches every folder from the root down to the folder name with
    // inotify_add_watch(inotifyFd, folder, mask | IN_ONLYDIR), appending the
    // watch descriptors to `watches` as they are added (the root's first;
    // also those added before a failure). An element below the root that is
    // a symbolic link or no folder fails with ENOTDIR: what is watched is
    // then exactly what the names lead to. A folder on a filesystem whose
    // changes need not pass through this machine's kernel (network, FUSE,
    // overlay) fails with ENOTSUP, as does a view that does not know how.
    virtual Result<> watchFolders(int inotifyFd, std::string_view name, uint32_t mask,
                                  std::vector<int>& watches);
    // Watches the folders `names` (path elements) of the folder `folder` as
    // watchFolders does, appending each one's descriptor and own status as it
    // is added; an entry that is a symbolic link or no folder fails with
    // ENOTDIR.
    virtual Result<> watchEntries(int inotifyFd, std::string_view folder,
                                  const std::vector<std::string>& names, uint32_t mask,
                                  std::vector<WatchedEntry>& watched);
};

// The local filesystem below root. A relative root is made absolute against
// the current directory when the view is made. The root need not exist yet.
std::shared_ptr<FileSystem> NewOsFs(std::string root);

// A fresh temporary name for new content (".syncthing.corvelle-<16 hex>.tmp").
std::string temporaryName();
// Whether a name (one path element) is one of the temporary names made here,
// for new content or for an entry set aside.
bool isTemporaryName(std::string_view name);

// Whether an error is a full disk or an exhausted quota.
bool isNoSpace(const Error& err);

struct SweepResult {
    size_t removed = 0;    // temporaries removed
    size_t restored = 0;   // entries set aside and given back their name
    size_t visited = 0;    // directory entries looked at
    bool complete = true;  // false when the entry budget ran out first
};

// Clears what stopped writers left below root: temporaries whose status
// changed before `before` (those of writers still running are younger; take
// it from CLOCK_REALTIME_COARSE, the clock of file times) are
// removed, and an entry set aside by replace gets its name back when that
// name is free. Also removes the temporaries of earlier versions
// (".davput-<16 hex>.tmp", ".<name>.part-<16 hex>"). Symbolic links are not
// followed; the walk stops after entryBudget entries.
Result<SweepResult> SweepTemporaries(const std::string& root, const struct timespec& before,
                                     size_t entryBudget);

// Lexical cleaning of a slash path: repeated separators, "." and ".."
// elements resolved; ".." at the top of an absolute path stays at the top. An
// empty path gives ".".
std::string cleanPath(std::string_view path);

// Wraps another filesystem and fails chosen operations, for tests of error
// paths. Operations are counted from 1 across all methods; the failAt-th one
// (and, when sticky, every later one) fails with err without reaching the
// wrapped filesystem.
class FaultyFs : public FileSystem {
  public:
    FaultyFs(std::shared_ptr<FileSystem> inner, int failAt,
             std::error_code err = std::make_error_code(std::errc::io_error), bool sticky = false)
        : inner_(std::move(inner)), failAt_(failAt), err_(err), sticky_(sticky) {}

    // Operations attempted so far (failed ones included).
    int operations() const { return count_; }

    const std::string& rootPath() const override { return inner_->rootPath(); }
    Result<File> open(std::string_view name, int flags, mode_t mode = 0) override;
    Result<struct stat> stat(std::string_view name) override;
    Result<struct stat> lstat(std::string_view name) override;
    Result<std::vector<DirEntry>> readDir(std::string_view name) override;
    Result<> mkdir(std::string_view name, mode_t mode) override;
    Result<> mkdirAll(std::string_view name, mode_t mode) override;
    Result<> rename(std::string_view from, std::string_view to) override;
    Result<> replace(std::string_view from, std::string_view to) override;
    // Making the writer, each of its writes and its commit count as
    // operations.
    Result<std::unique_ptr<Writer>> createWriter(std::string_view name, mode_t mode) override;
    Result<> remove(std::string_view name) override;
    Result<> removeAll(std::string_view name) override;

    // The injected error for this operation, or success to go on.
    Result<> next(std::string_view op, std::string_view name);

  private:
    std::shared_ptr<FileSystem> inner_;
    int failAt_;
    std::error_code err_;
    bool sticky_;
    int count_ = 0;
};

}  // namespace corvelle::fm::scopedfs
