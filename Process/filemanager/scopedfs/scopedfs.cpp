/*
 * Gives file access below a root folder that names cannot leave. OsFs turns a name into a path
 * relative to the root with resolve, opens it or its parent through beneath, where the kernel
 * refuses escapes, and then works with descriptors and last elements. New content goes through
 * OsWriter, which gives it its final name only at commit. replaceAt and removeTree serve
 * overwriting and deletion, and SweepTemporaries later gives back or clears temporary names left
 * behind. FaultyFs wraps another filesystem and makes chosen operations fail.
 */
#include "Process/filemanager/scopedfs/scopedfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <optional>

namespace corvelle::fm::scopedfs {

namespace {

// Whether every change to a filesystem passes through this kernel, and so
// reaches inotify: disk and memory filesystems. Network and FUSE filesystems
// can change elsewhere unseen; an overlay's layers can change beneath it.
bool changesAreLocal(const struct statfs& fs) {
    // Narrowed to 32 bits first, because f_type can be signed: a value with the top bit set, such
    // as BTRFS_SUPER_MAGIC, could otherwise be sign-extended and match no case.
    switch (static_cast<uint64_t>(static_cast<uint32_t>(fs.f_type))) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case MSDOS_SUPER_MAGIC:
        case EXFAT_SUPER_MAGIC:
        case 0x2FC12FC1:  // ZFS
        case 0x7366746E:  // ntfs3
        case 0x3153464A:  // JFS
        case 0x52654973:  // ReiserFS
        case 0x482B:      // HFS+
            return true;
        // An unknown type counts as not local: addWatch then reports ENOTSUP instead of setting a
        // watch that might miss changes.
        default:
            return false;
    }
}

// Callers pass the name as seen from inside the root, so the text does not carry the real location
// of the folder.
Error pathError(std::string_view op, std::string_view name, int err) {
    std::string context(op);
    context += ' ';
    context += name;
    return Error::fromErrno(context, err);
}

// A descriptor closed on destruction (directories used for resolution).
class Fd {
  public:
    // -1 stands for no descriptor. A move leaves it in the source, so one object alone closes the
    // descriptor.
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // An assignment would first have to close the descriptor already held. Where one is replaced,
    // as in watchFolders, an optional is emplaced anew, which destroys the old one.
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Ends the ownership: from here on the caller has to close the descriptor.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// A relative root is bound to the working directory of this moment, so a later chdir does not move
// it: "data" in /srv becomes /srv/data. If the working directory cannot be read, "/" takes its
// place.
std::string absoluteRoot(std::string root) {
    if (!root.starts_with('/')) {
        char buffer[4096];
        std::string cwd = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        root = cwd + "/" + root;
    }
    return cleanPath(root);
}

// Calls visit(dirFd, entry) for every entry but "." and ".." of the directory
// open at dirFd, read from its start (the descriptor stays open: nothing is
// opened or closed for a scan); a nonzero errno from visit ends the scan.
// Returns an errno or 0.
template <class Visit>
int scanDir(int dirFd, Visit visit) {
    // An earlier scan leaves the position at the end, and a second one would find nothing without
    // this. The position belongs to the open directory, so two scans of one descriptor must not
    // overlap.
    if (::lseek(dirFd, 0, SEEK_SET) < 0)
        return errno;
    constexpr size_t kBuffer = 32 * 1024;
    auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
    for (;;) {
        ssize_t n = ::getdents64(dirFd, buffer.get(), kBuffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : 0;
        // Records differ in length, and d_reclen leads to the next. ent points into the buffer,
        // which is refilled only after all its records were visited, so visit must copy what it
        // wants to keep.
        for (ssize_t at = 0; at < n;) {
            const auto& ent = *reinterpret_cast<const struct dirent64*>(buffer.get() + at);
            at += ent.d_reclen;
            std::string_view entryName = ent.d_name;
            if (entryName == "." || entryName == "..")
                continue;
            if (int err = visit(dirFd, ent); err != 0)
                return err;
        }
    }
}

// Sorts by bytes, so capital letters come before small ones. Positions have 32 bits, which limits
// the list to fewer than 2^32 entries.
template <class Entry>
void sortByName(std::vector<Entry>& entries) {
    // Sorted through their positions, so that the sort moves 4 bytes at a
    // time instead of whole entries, then moved into that order once.
    std::vector<uint32_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return entries[a].name < entries[b].name; });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    // order holds each position once, so no entry is moved from twice.
    for (uint32_t i : order)
        sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

// Visits the entries of the directory open at dirFd, from its start, each with
// its own status; an entry removed since it was listed is left out.
Result<> visitEntries(int dirFd, std::string_view name, const Directory::Visit& visit) {
    // scanDir can carry only an errno. An error from visit is therefore kept here and ECANCELED
    // merely stops the scan; failed is looked at first below, so that the visitor's own error
    // comes back unchanged.
    std::optional<Error> failed;
    int err = scanDir(dirFd, [&](int fd, const struct dirent64& ent) {
        struct stat st;
        // A symbolic link is described as itself, so a dangling link still appears in the listing.
        if (::fstatat(fd, ent.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : errno;
        if (auto visited = visit(ent.d_name, st); !visited) {
            failed = std::move(visited.error());
            return ECANCELED;
        }
        return 0;
    });
    if (failed)
        return fail(std::move(*failed));
    if (err != 0)
        return fail(pathError("readdir", name, err));
    return {};
}

// The entries of the directory open at fd (closed here), each with its own
// status, sorted by name; an entry removed since it was listed is left out.
Result<std::vector<DirEntry>> readEntries(Fd fd, std::string_view name) {
    std::vector<DirEntry> entries;
    CORVELLE_TRY(visitEntries(fd.get(), name, [&](std::string_view entry, const struct stat& st) {
        entries.push_back(DirEntry{std::string(entry), st});
        return Result<>();
    }));
    sortByName(entries);
    return entries;
}

// Removes base inside dirFd and everything below it; returns an errno or 0.
int removeTree(int dirFd, const std::string& base) {
    // Tried as a file first: files and symbolic links go with one call, and a link's target is not
    // touched. EISDIR, or EPERM as POSIX has it, then suggests a directory.
    if (::unlinkat(dirFd, base.c_str(), 0) == 0)
        return 0;
    int err = errno;
    // An entry that is already gone is the wanted result, here and at the later steps.
    if (err == ENOENT)
        return 0;
    if (err != EISDIR && err != EPERM)
        return err;
    // If a link has taken the directory's place since the first call, O_NOFOLLOW makes this fail
    // instead of emptying the link's target.
    Fd sub(::openat(dirFd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0)
        return errno == ENOENT ? 0 : errno;
    DIR* dir = ::fdopendir(sub.get());
    if (dir == nullptr)
        return errno;
    // After fdopendir succeeds, the stream owns the descriptor and closedir closes it. Without the
    // release, sub would close the same number a second time.
    int subFd = sub.release();
    // Names are collected before anything is removed, so deletions cannot disturb the reading
    // position. The stream stays open during the recursion, which costs one descriptor per level.
    std::vector<std::string> names;
    while (struct dirent* ent = ::readdir(dir)) {
        std::string_view entryName = ent->d_name;
        if (entryName != "." && entryName != "..")
            names.emplace_back(entryName);
    }
    for (const auto& child : names) {
        if (int childErr = removeTree(subFd, child); childErr != 0) {
            ::closedir(dir);
            return childErr;
        }
    }
    ::closedir(dir);
    // Entries created after the listing make this fail with ENOTEMPTY; they are not looked for
    // again.
    if (::unlinkat(dirFd, base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

// A temporary name is this prefix, 16 hex digits and the suffix, 40 bytes in all. An aside name
// has "~" and the old name between the digits and the suffix.
constexpr std::string_view kTempPrefix = ".syncthing.corvelle-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kTempHex = 16;
// Longest name that an aside name can carry (a name has at most 255 bytes).
constexpr size_t kAsideNameMax = 255 - kTempPrefix.size() - kTempHex - 1 - kTempSuffix.size();

// Small letters only, as randomHex prints them. An empty text passes, so callers hand in a piece
// of fixed length.
bool isHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string randomHex() {
    uint64_t n = 0;
    // Without random bytes, a counter, the clock and the process id are mixed, which makes a
    // repeat unlikely but not impossible. The places that create entries under such names refuse
    // one that exists, through O_EXCL, linkat or RENAME_NOREPLACE.
    if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
        static std::atomic<uint64_t> counter{0};
        n = counter.fetch_add(1) ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<uint64_t>(::getpid()) << 40);
    }
    char text[kTempHex + 1];
    // The zero padding matters, because isTemporaryName looks at fixed offsets: 255 must give
    // 00000000000000ff.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(n));
    return text;
}

// The name that an entry `base` is set aside under while another takes its
// place: it carries base, so that a sweep can give it back.
std::string asideName(const std::string& base) {
    // Of 255 bytes, 20 go to the prefix, 16 to the digits, 1 to "~" and 4 to the suffix, which
    // leaves 214 for base. A longer one gets a plain temporary name, which a sweep can only
    // remove.
    if (base.size() > kAsideNameMax)
        return temporaryName();
    return std::string(kTempPrefix) + randomHex() + "~" + base + std::string(kTempSuffix);
}

// The name an aside entry had, if name is one that carries it.
std::optional<std::string> asideOriginal(std::string_view name) {
    // A plain temporary name has exactly 40 bytes and carries no original. In a longer one
    // isTemporaryName has already checked the "~" that is cut off below together with the digits.
    if (!isTemporaryName(name) || name.size() <= kTempPrefix.size() + kTempHex + kTempSuffix.size())
        return std::nullopt;
    name.remove_prefix(kTempPrefix.size() + kTempHex + 1);
    name.remove_suffix(kTempSuffix.size());
    std::string original(name);
    // These stand for directories and cannot be the target of a rename.
    if (original == "." || original == "..")
        return std::nullopt;
    return original;
}

// Temporaries of earlier versions: ".davput-<16 hex>.tmp" and
// ".<name>.part-<16 hex>".
bool isLegacyTemporary(std::string_view name) {
    constexpr std::string_view kDav = ".davput-";
    if (name.size() == kDav.size() + kTempHex + kTempSuffix.size() && name.starts_with(kDav) &&
        name.ends_with(kTempSuffix)) {
        return isHex(name.substr(kDav.size(), kTempHex));
    }
    constexpr std::string_view kPart = ".part-";
    // At least 24 bytes: the dot, one character of the name, ".part-" and 16 digits.
    if (name.size() > 1 + kPart.size() + kTempHex && name.starts_with('.')) {
        std::string_view tail = name.substr(name.size() - kTempHex - kPart.size());
        return tail.starts_with(kPart) && isHex(tail.substr(kPart.size()));
    }
    return false;
}

// Renames fromBase in fromDir to toBase in toDir, replacing whatever is
// there as FileSystem::replace describes; returns an errno or 0.
int replaceAt(int fromDir, const std::string& fromBase, int toDir, const std::string& toBase) {
    // The common case, done in one atomic step: a file over a file, or a directory over an empty
    // one.
    if (::renameat(fromDir, fromBase.c_str(), toDir, toBase.c_str()) == 0)
        return 0;
    int err = errno;
    // These tell that a directory stands in the way, or that a directory is to replace something
    // else. Other errors would not go away by moving the target aside.
    if (err != EISDIR && err != ENOTDIR && err != ENOTEMPTY && err != EEXIST)
        return err;
    std::string aside = asideName(toBase);
    // From here until the next rename succeeds, toBase does not exist. If the process ends in
    // between, the old entry survives under its aside name, and SweepTemporaries can give it back.
    if (::renameat2(toDir, toBase.c_str(), toDir, aside.c_str(), RENAME_NOREPLACE) != 0)
        return errno;
    if (::renameat(fromDir, fromBase.c_str(), toDir, toBase.c_str()) != 0) {
        // Saved before the way back, which may overwrite errno. The old entry returns to its name
        // only if that is still free.
        err = errno;
        (void)::renameat2(toDir, aside.c_str(), toDir, toBase.c_str(), RENAME_NOREPLACE);
        return err;
    }
    // What cannot be removed now is left to the next sweep.
    (void)removeTree(toDir, aside);
    return 0;
}

// New content in the directory dir: an unnamed file, or (where the
// filesystem has none) a file under a temporary name.
class OsWriter : public Writer {
  public:
    // named is empty for an unnamed file. The directory is held by descriptor, so commit acts on
    // the same directory even if it was renamed or moved in the meantime.
    OsWriter(Fd dir, std::string view, std::string base, File file, std::string named)
        : dir_(std::move(dir)),
          view_(std::move(view)),
          base_(std::move(base)),
          file_(std::move(file)),
          named_(std::move(named)) {}

    // Without a commit nothing stays: an unnamed file disappears when its descriptor closes, and a
    // named one is unlinked here, while dir_ is still open. commit clears named_, so the finished
    // file is kept.
    ~OsWriter() override {
        if (!named_.empty())
            (void)::unlinkat(dir_.get(), named_.c_str(), 0);
    }

    Result<> write(std::string_view data) override { return file_.write(data); }

    File& file() override { return file_; }

    // Works once; after success a further call gives EINVAL. After a failed rename named_ is still
    // set, so the content can be committed again or goes with the writer.
    Result<> commit(bool replaceDirectory) override {
        if (committed_)
            return fail(pathError("commit", view_, EINVAL));
        // linkat cannot replace an existing entry, so the content gets a temporary name first and
        // is then renamed over base.
        if (named_.empty())
            CORVELLE_TRY(linkUnnamed());
        // The plain rename refuses to put the file in place of a directory; replaceAt moves the
        // directory aside and removes it.
        int err = replaceDirectory ? replaceAt(dir_.get(), named_, dir_.get(), base_)
                  : ::renameat(dir_.get(), named_.c_str(), dir_.get(), base_.c_str()) == 0 ? 0
                                                                                           : errno;
        if (err != 0)
            return fail(pathError("rename", view_, err));  // the name goes with the writer
        named_.clear();
        committed_ = true;
        return {};
    }

  private:
    // Gives the unnamed file a temporary name in its directory.
    Result<> linkUnnamed() {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", file_.fd());
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = temporaryName();
            // AT_EMPTY_PATH needs a capability that a service started by
            // root has; elsewhere the descriptor's entry in /proc does it.
            if (::linkat(file_.fd(), "", dir_.get(), name.c_str(), AT_EMPTY_PATH) == 0 ||
                ::linkat(AT_FDCWD, proc, dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                named_ = std::move(name);
                return {};
            }
            // Only a name already in use is worth another try with fresh digits.
            if (errno != EEXIST)
                return fail(pathError("link", view_, errno));
        }
        return fail(pathError("link", view_, EEXIST));
    }

    Fd dir_;
    std::string view_;
    std::string base_;
    File file_;
    std::string named_;  // the temporary name, while the content has one
    bool committed_ = false;
};

// "/dir/name", cleaned: the view name of a directory's entry.
std::string entryPath(std::string_view dir, std::string_view name) {
    std::string joined = "/";
    joined += dir;
    joined += '/';
    joined += name;
    return cleanPath(joined);
}

// Reads and opens through the filesystem's operations on paths.
class PathDirectory : public Directory {
  public:
    // Keeps a name and no descriptor, so if the directory is renamed between two calls, the later
    // one meets whatever has the name then. fs must outlive the object.
    PathDirectory(FileSystem& fs, std::string name) : fs_(fs), name_(std::move(name)) {}

    Result<struct stat> stat() override { return fs_.stat(name_); }

    // The whole listing is read before the first visit, unlike in OsDirectory, where entries are
    // visited while the directory is read.
    Result<> scan(const Visit& visit) override {
        auto entries = fs_.readDir(name_);
        if (!entries)
            return fail(entries.error());
        for (const auto& entry : *entries)
            CORVELLE_TRY(visit(entry.name, entry.info));
        return {};
    }

    Result<File> openEntry(std::string_view entry, int flags) override {
        return fs_.open(entryPath(name_, entry), flags);
    }

  private:
    FileSystem& fs_;
    std::string name_;
};

// A directory held open: its entries are opened relative to it, and only a
// symbolic link among them is resolved again from the root.
class OsDirectory : public Directory {
  public:
    // fs is kept by reference for links and unusual flags, so it must outlive the object.
    OsDirectory(FileSystem& fs, std::string name, Fd fd)
        : fs_(fs), name_(std::move(name)), fd_(std::move(fd)) {}

    Result<struct stat> stat() override {
        struct stat st;
        if (::fstat(fd_.get(), &st) != 0)
            return fail(pathError("stat", name_, errno));
        return st;
    }

    Result<> scan(const Visit& visit) override { return visitEntries(fd_.get(), name_, visit); }

    Result<File> openEntry(std::string_view entry, int flags) override {
        // openat below is not confined to the root, so only one plain element may reach it; ".."
        // or a path with slashes could lead outside. The length 2 makes the NUL part of the
        // searched set.
        bool element = !entry.empty() && entry != "." && entry != ".." &&
                       entry.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
        // Creating needs a mode, which is not at hand here. With O_PATH and O_NOFOLLOW, a link
        // would be opened itself instead of failing with ELOOP, so it would not be followed.
        if (!element || (flags & (O_CREAT | O_PATH)) != 0)
            return fs_.open(entryPath(name_, entry), flags);
        std::string base(entry);
        while (true) {
            int fd = ::openat(fd_.get(), base.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0)
                return File(fd);
            const int err = errno;
            if (err == EINTR)
                continue;
            // The view path is made only off the common path.
            if (err == ELOOP)  // a symbolic link: followed within the root
                return fs_.open(entryPath(name_, entry), flags);
            return fail(pathError("open", entryPath(name_, entry), err));
        }
    }

  private:
    FileSystem& fs_;
    std::string name_;
    Fd fd_;
};

class OsFs : public FileSystem {
  public:
    explicit OsFs(std::string root) : root_(absoluteRoot(std::move(root))) {}

    const std::string& rootPath() const override { return root_; }

    Result<File> open(std::string_view name, int flags, mode_t mode) override {
        // This step judges the name by its text alone. Symbolic links show only in beneath, where
        // the kernel walks the real path, so both steps are needed.
        auto rel = resolve("open", name);
        if (!rel)
            return fail(rel.error());
        auto fd = beneath("open", name, *rel, flags, mode);
        if (!fd)
            return fail(fd.error());
        return File(fd->release());
    }

    Result<struct stat> stat(std::string_view name) override {
        auto rel = resolve("stat", name);
        if (!rel)
            return fail(rel.error());
        // O_PATH gives a descriptor good enough for fstat without needing read permission on the
        // file. A link at the end is followed, as long as it stays within the root.
        auto fd = beneath("stat", name, *rel, O_PATH, 0);
        if (!fd)
            return fail(fd.error());
        struct stat st;
        if (::fstat(fd->get(), &st) != 0)
            return fail(pathError("stat", name, errno));
        return st;
    }

    Result<struct stat> lstat(std::string_view name) override {
        auto rel = resolve("lstat", name);
        if (!rel)
            return fail(rel.error());
        // The root has no last element that could be looked up in a parent, so its own status is
        // returned.
        if (rel->empty())
            return stat(name);
        auto parent = openParent("lstat", name, *rel);
        if (!parent)
            return fail(parent.error());
        struct stat st;
        // Links in the parent's path were followed by openParent; only the last element is
        // described without following it.
        if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return fail(pathError("lstat", name, errno));
        }
        return st;
    }

    Result<std::vector<DirEntry>> readDir(std::string_view name) override {
        auto fd = openDirFd(name);
        if (!fd)
            return fail(fd.error());
        return readEntries(std::move(*fd), name);
    }

    Result<std::vector<DirName>> readDirNames(std::string_view name) override {
        auto fd = openDirFd(name);
        if (!fd)
            return fail(fd.error());
        std::vector<DirName> entries;
        int err = scanDir(fd->get(), [&](int dirFd, const struct dirent64& ent) {
            // The listing usually tells the type already, which spares the status call that
            // readDir makes for each entry.
            mode_t type = DTTOIF(ent.d_type);
            if (ent.d_type == DT_UNKNOWN) {  // the filesystem does not tell: ask
                struct stat st;
                if (::fstatat(dirFd, ent.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return errno == ENOENT ? 0 : errno;
                type = st.st_mode & S_IFMT;
            }
            entries.push_back(DirName{std::string(ent.d_name), type});
            return 0;
        });
        if (err != 0)
            return fail(pathError("readdir", name, err));
        sortByName(entries);
        return entries;
    }

    Result<std::unique_ptr<Directory>> openDir(std::string_view name) override {
        auto fd = openDirFd(name);
        if (!fd)
            return fail(fd.error());
        return std::unique_ptr<Directory>(
            std::make_unique<OsDirectory>(*this, std::string(name), std::move(*fd)));
    }

    Result<> mkdir(std::string_view name, mode_t mode) override {
        auto rel = resolve("mkdir", name);
        if (!rel)
            return fail(rel.error());
        if (rel->empty())
            return fail(pathError("mkdir", name, EEXIST));
        auto parent = openParent("mkdir", name, *rel);
        if (!parent)
            return fail(parent.error());
        if (::mkdirat(parent->first.get(), parent->second.c_str(), mode) != 0) {
            return fail(pathError("mkdir", name, errno));
        }
        return {};
    }

    Result<> mkdirAll(std::string_view name, mode_t mode) override {
        auto rel = resolve("mkdir", name);
        if (!rel)
            return fail(rel.error());
        if (rel->empty())
            return {};
        std::string done;
        size_t start = 0;
        // Goes through the prefixes in turn: a/b/c is handled as a, a/b and a/b/c. If a later one
        // fails, the directories made so far stay.
        while (start <= rel->size()) {
            size_t slash = rel->find('/', start);
            if (slash == std::string::npos)
                slash = rel->size();
            std::string part = rel->substr(start, slash - start);
            std::string parentRel = done;
            done = done.empty() ? part : done + "/" + part;
            start = slash + 1;
            // A link to a directory within the root counts as existing. A file in the way gives an
            // error other than "no such file" and ends the walk.
            auto existing = beneath("mkdir", name, done, O_PATH | O_DIRECTORY, 0);
            if (existing)
                continue;
            if (!existing.error().is(std::errc::no_such_file_or_directory)) {
                return fail(existing.error());
            }
            auto parent = beneath("mkdir", name, parentRel, O_PATH | O_DIRECTORY, 0);
            if (!parent)
                return fail(parent.error());
            // EEXIST is let through, because another process may have made the same directory
            // since the check.
            if (::mkdirat(parent->get(), part.c_str(), mode) != 0 && errno != EEXIST) {
                return fail(pathError("mkdir", name, errno));
            }
            // A name that appeared meanwhile must be a directory after all.
            auto made = beneath("mkdir", name, done, O_PATH | O_DIRECTORY, 0);
            if (!made)
                return fail(made.error());
        }
        return {};
    }

    // The parents of both names of a rename, held open, with the last
    // elements; neither may be the root.
    struct RenameEnds {
        std::pair<Fd, std::string> from, to;
    };
    Result<RenameEnds> openRenameEnds(std::string_view from, std::string_view to) const {
        auto relFrom = resolve("rename", from);
        if (!relFrom)
            return fail(relFrom.error());
        auto relTo = resolve("rename", to);
        if (!relTo)
            return fail(relTo.error());
        if (relFrom->empty() || relTo->empty())
            return fail(pathError("rename", from, EINVAL));
        auto parentFrom = openParent("rename", from, *relFrom);
        if (!parentFrom)
            return fail(parentFrom.error());
        auto parentTo = openParent("rename", to, *relTo);
        if (!parentTo)
            return fail(parentTo.error());
        return RenameEnds{std::move(*parentFrom), std::move(*parentTo)};
    }

    Result<> rename(std::string_view from, std::string_view to) override {
        auto ends = openRenameEnds(from, to);
        if (!ends)
            return fail(ends.error());
        // Both parents are held open, so the rename acts on the directories just resolved even if
        // the paths to them change now.
        if (::renameat(ends->from.first.get(), ends->from.second.c_str(), ends->to.first.get(),
                       ends->to.second.c_str()) != 0) {
            return fail(pathError("rename", from, errno));
        }
        return {};
    }

    Result<> replace(std::string_view from, std::string_view to) override {
        auto ends = openRenameEnds(from, to);
        if (!ends)
            return fail(ends.error());
        if (int err = replaceAt(ends->from.first.get(), ends->from.second, ends->to.first.get(),
                                ends->to.second);
            err != 0) {
            return fail(pathError("rename", from, err));
        }
        return {};
    }

    Result<std::unique_ptr<Writer>> createWriter(std::string_view name, mode_t mode) override {
        auto rel = resolve("create", name);
        if (!rel)
            return fail(rel.error());
        if (rel->empty())
            return fail(pathError("create", name, EISDIR));
        auto parent = openParent("create", name, *rel);
        if (!parent)
            return fail(parent.error());
        auto& [dir, base] = *parent;
        // An unnamed file shows up in no listing and leaves nothing behind if the process dies. It
        // is made in the target directory, because linking and renaming work only within one
        // filesystem.
        int fd = ::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        std::string named;
        if (fd < 0) {
            int err = errno;
            // No unnamed files on this filesystem (older kernels say EISDIR).
            if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL)
                return fail(pathError("create", name, err));
            // O_EXCL refuses a name in use, and then another one is drawn. Such a file is visible
            // until the commit, and after a crash it waits for a sweep.
            for (int attempt = 0; attempt < 16; ++attempt) {
                named = temporaryName();
                fd = ::openat(dir.get(), named.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
                if (fd >= 0 || errno != EEXIST)
                    break;
            }
            if (fd < 0)
                return fail(pathError("create", name, errno));
        }
        return std::unique_ptr<Writer>(std::make_unique<OsWriter>(
            std::move(dir), std::string(name), std::move(base), File(fd), std::move(named)));
    }

    Result<> remove(std::string_view name) override {
        auto rel = resolve("remove", name);
        if (!rel)
            return fail(rel.error());
        if (rel->empty())
            return fail(pathError("remove", name, EINVAL));
        auto parent = openParent("remove", name, *rel);
        if (!parent)
            return fail(parent.error());
        int dirFd = parent->first.get();
        const char* base = parent->second.c_str();
        if (::unlinkat(dirFd, base, 0) == 0)
            return {};
        int err = errno;
        if (err == EISDIR || err == EPERM) {
            if (::unlinkat(dirFd, base, AT_REMOVEDIR) == 0)
                return {};
            int dirErr = errno;
            // ENOTDIR means that the entry is no directory after all, so the first error is the
            // true reason. Otherwise the second one says more, such as ENOTEMPTY for a directory
            // with content.
            if (dirErr != ENOTDIR)
                err = dirErr;
        }
        return fail(pathError("remove", name, err));
    }

    Result<> removeAll(std::string_view name) override {
        auto rel = resolve("remove", name);
        if (!rel)
            return fail(rel.error());
        if (rel->empty())
            return fail(pathError("remove", name, EINVAL));
        auto parent = openParent("remove", name, *rel);
        // Without a parent there is nothing to remove, which counts as success, just as a missing
        // entry does in removeTree.
        if (!parent) {
            if (parent.error().is(std::errc::no_such_file_or_directory))
                return {};
            return fail(parent.error());
        }
        if (int err = removeTree(parent->first.get(), parent->second); err != 0) {
            return fail(pathError("remove", name, err));
        }
        return {};
    }

    Result<> watchFolders(int inotifyFd, std::string_view name, uint32_t mask,
                          std::vector<int>& watches) override {
        auto rel = resolve("watch", name);
        if (!rel)
            return fail(rel.error());
        // Each element is opened from the one before without following links,
        // and watched through its descriptor.
        auto root = beneath("watch", name, std::string(), O_PATH | O_DIRECTORY, 0);
        if (!root)
            return fail(root.error());
        // An optional because Fd cannot be assigned; emplace closes the folder before. Its watch
        // stays, since inotify watches the directory itself and not the descriptor.
        std::optional<Fd> folder;
        folder.emplace(std::move(*root));
        auto wd = addWatch(inotifyFd, *folder, name, mask);
        if (!wd)
            return fail(wd.error());
        // Watches are added from the root downwards: "a/b" gives one for the root, one for a and
        // one for a/b. If a later step fails, those already set are in the list.
        watches.push_back(*wd);
        std::string_view rest = *rel;
        while (!rest.empty()) {
            auto slash = rest.find('/');
            std::string element(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            auto next = openSubfolder(*folder, element, name);
            if (!next)
                return fail(next.error());
            wd = addWatch(inotifyFd, *next, name, mask);
            if (!wd)
                return fail(wd.error());
            watches.push_back(*wd);
            folder.emplace(std::move(*next));
        }
        return {};
    }

    Result<> watchEntries(int inotifyFd, std::string_view folder,
                          const std::vector<std::string>& names, uint32_t mask,
                          std::vector<WatchedEntry>& watched) override {
        auto rel = resolve("watch", folder);
        if (!rel)
            return fail(rel.error());
        // Links on the way to the folder are followed within the root, but the entries below are
        // not followed if they are links.
        auto dir = beneath("watch", folder, *rel, O_PATH | O_DIRECTORY, 0);
        if (!dir)
            return fail(dir.error());
        for (const auto& name : names) {
            auto entry = openSubfolder(*dir, name, folder);
            if (!entry)
                return fail(entry.error());
            auto wd = addWatch(inotifyFd, *entry, folder, mask);
            if (!wd)
                return fail(wd.error());
            WatchedEntry& added = watched.emplace_back();
            // Recorded before the status is read, so the caller knows of the watch even if that
            // fails. The status is taken after the watch is set, so that a change following it is
            // reported as an event.
            added.watch = *wd;
            if (::fstat(entry->get(), &added.status) != 0)
                return fail(pathError("watch", folder, errno));
        }
        return {};
    }

  private:
    // The folder `element` (one path element) of `parent`, not followed if
    // it is a symbolic link (ENOTDIR).
    static Result<Fd> openSubfolder(const Fd& parent, const std::string& element,
                                    std::string_view name) {
        Fd fd(
            ::openat(parent.get(), element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A link can show up as ELOOP; it is reported like any other entry that is not a
        // directory.
        if (fd.get() < 0)
            return fail(pathError("watch", name, errno == ELOOP ? ENOTDIR : errno));
        return fd;
    }

    // Watches the open folder `fd`, when its filesystem's changes all reach
    // inotify.
    static Result<int> addWatch(int inotifyFd, const Fd& fd, std::string_view name, uint32_t mask) {
        struct statfs fs;
        if (::fstatfs(fd.get(), &fs) != 0)
            return fail(pathError("watch", name, errno));
        if (!changesAreLocal(fs))
            return fail(pathError("watch", name, ENOTSUP));
        // inotify accepts only paths. This entry in /proc leads to the directory already opened,
        // so a rename in the meantime cannot direct the watch elsewhere.
        std::string magic = "/proc/self/fd/" + std::to_string(fd.get());
        int wd = ::inotify_add_watch(inotifyFd, magic.c_str(), mask | IN_ONLYDIR);
        if (wd < 0)
            return fail(pathError("watch", name, errno));
        return wd;
    }

    // The directory name, opened for reading its entries.
    Result<Fd> openDirFd(std::string_view name) const {
        auto rel = resolve("open", name);
        if (!rel)
            return fail(rel.error());
        // Opened with O_RDONLY, since entries cannot be read through an O_PATH descriptor.
        return beneath("open", name, *rel, O_RDONLY | O_DIRECTORY, 0);
    }

    // The path below the root that name refers to ("" for the root itself).
    Result<std::string> resolve(std::string_view op, std::string_view name) const {
        // The kernel ends a path at a NUL byte, so it would open another name than the one checked
        // here.
        if (name.find('\0') != std::string_view::npos)
            return fail(pathError(op, name, ENOENT));
        std::string joined = root_;
        joined += '/';
        joined += name;
        // With the root /srv/d, "a/../b" gives "b", while "../x" becomes /srv/x and is refused
        // below with ENOENT.
        std::string cleaned = cleanPath(joined);
        if (cleaned == root_)
            return std::string();
        // A case of its own, because with "/" the slash is part of the root: the test below would
        // expect a second one right after it.
        if (root_ == "/")
            return cleaned.substr(1);
        // The slash after the root matters: /srv/data begins with /srv/d but does not lie in it.
        if (cleaned.size() > root_.size() && cleaned.starts_with(root_) &&
            cleaned[root_.size()] == '/') {
            return cleaned.substr(root_.size() + 1);
        }
        return fail(pathError(op, name, ENOENT));
    }

    // Opens rel beneath the root. Escapes (EXDEV) are reported as ENOENT.
    Result<Fd> beneath(std::string_view op, std::string_view name, const std::string& rel,
                       int flags, mode_t mode) const {
        // The root is opened by its path on each call, so a folder that was put in its place is
        // used from then on.
        Fd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0)
            return fail(pathError(op, name, errno));
        struct open_how how = {};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        // An absolute link, or a ".." that climbs above the root, makes the kernel answer EXDEV.
        // Links of the kind found in /proc/self/fd are refused as well, because they jump to their
        // target without walking a path.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const char* path = rel.empty() ? "." : rel.c_str();
        for (int attempt = 0;; ++attempt) {
            long fd = ::syscall(SYS_openat2, root.get(), path, &how, sizeof how);
            if (fd >= 0)
                return Fd(static_cast<int>(fd));
            int err = errno;
            // The kernel answers EAGAIN when a rename elsewhere keeps it from proving that a ".."
            // stayed beneath the root. The limit keeps constant renaming from holding the call
            // forever.
            if ((err == EAGAIN || err == EINTR) && attempt < 16)
                continue;
            if (err == EXDEV)
                err = ENOENT;
            return fail(pathError(op, name, err));
        }
    }

    // The directory holding rel (opened beneath the root) and rel's last element.
    Result<std::pair<Fd, std::string>> openParent(std::string_view op, std::string_view name,
                                                  const std::string& rel) const {
        // "a/b/c" gives the parent a/b and the element c; "c" alone gives the root as parent. rel
        // must not be empty, which callers check first. The last element is not opened, so a link
        // there is left to the caller.
        auto slash = rel.find_last_of('/');
        std::string parentRel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
        auto fd = beneath(op, name, parentRel, O_PATH | O_DIRECTORY, 0);
        if (!fd)
            return fail(fd.error());
        return std::pair<Fd, std::string>(std::move(*fd), std::move(base));
    }

    std::string root_;
};

}  // namespace

// The check for self-assignment keeps the descriptor from being closed and then lost.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Returns 0 at the end of the file and may give fewer bytes than asked for, so a caller that needs
// all of them has to loop.
Result<size_t> File::read(char* buffer, size_t size) {
    while (true) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return failErrno("read", errno);
    }
}

Result<> File::write(std::string_view data) {
    // One call may take only a part, and the loop goes on with the rest. After a failure, the
    // beginning of data may already be in the file.
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failErrno("write", errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<struct stat> File::stat() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0)
        return failErrno("stat", errno);
    return st;
}

Result<> File::close() {
    int fd = fd_;
    // Cleared before closing: Linux frees the number even when close reports an error, and a
    // second close by the destructor could hit a file opened since.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0)
        return failErrno("close", errno);
    return {};
}

Result<std::string> File::getXattr(const std::string& name) const {
    // The size is asked for first and may change before the value is read. A shorter value is cut
    // to what came; a longer one gives ERANGE and another round, four in all.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = ::fgetxattr(fd_, name.c_str(), nullptr, 0);
        if (size < 0)
            return failErrno("getxattr", errno);
        std::string value(static_cast<size_t>(size), '\0');
        ssize_t got = ::fgetxattr(fd_, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            return value;
        }
        if (errno != ERANGE)  // ERANGE: it grew in between
            return failErrno("getxattr", errno);
    }
    return failErrno("getxattr", ERANGE);
}

Result<> File::setXattr(const std::string& name, std::string_view value) {
    if (::fsetxattr(fd_, name.c_str(), value.data(), value.size(), 0) != 0)
        return failErrno("setxattr", errno);
    return {};
}

Result<> File::removeXattr(const std::string& name) {
    if (::fremovexattr(fd_, name.c_str()) != 0)
        return failErrno("removexattr", errno);
    return {};
}

Result<std::vector<std::string>> File::listXattr() const {
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = ::flistxattr(fd_, nullptr, 0);
        if (size < 0)
            return failErrno("listxattr", errno);
        std::string buffer(static_cast<size_t>(size), '\0');
        ssize_t got = ::flistxattr(fd_, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == ERANGE)
                continue;
            return failErrno("listxattr", errno);
        }
        std::vector<std::string> names;
        // The names stand one after another, each ended by a NUL: "user.a\0user.b\0" gives two.
        size_t start = 0;
        while (start < static_cast<size_t>(got)) {
            size_t end = buffer.find('\0', start);
            // If the list shrank between the calls, the buffer is longer than the part filled, so
            // the end is bounded by got.
            if (end == std::string::npos || end > static_cast<size_t>(got))
                end = static_cast<size_t>(got);
            if (end > start)
                names.emplace_back(buffer, start, end - start);
            start = end + 1;
        }
        return names;
    }
    return failErrno("listxattr", ERANGE);
}

namespace {

// Whether an absolute path is in the form cleanPath gives already: "/", or
// names (none empty, "." or "..") each after a single slash.
bool isCleanAbsolute(std::string_view path) {
    constexpr auto npos = std::string_view::npos;
    if (path == "/")
        return true;
    // Dots count only as whole elements: "/a/..b" is clean. An element at the end has no slash
    // after it, which is why "/." and "/.." are checked there separately.
    return path.starts_with('/') && !path.ends_with('/') && !path.ends_with("/.") &&
           !path.ends_with("/..") && path.find("//") == npos && path.find("/./") == npos &&
           path.find("/../") == npos;
}

}  // namespace

// Works on the text alone and asks no filesystem: "a/../b" becomes "b" even if a is a link to
// somewhere else.
std::string cleanPath(std::string_view path) {
    if (path.empty())
        return ".";
    // Paths built from a clean folder and entry names are clean already.
    if (isCleanAbsolute(path))
        return std::string(path);
    bool absolute = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t start = 0;
    // The equal sign lets the last element through; after it start is one past the size, which
    // ends the loop. A trailing slash gives an empty part, which is dropped.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        std::string_view part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // ".." takes back the element before it. At the start of an absolute path it is
            // dropped, so "/../a" becomes "/a"; a relative path keeps it, so "../../a" stays as it
            // is.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        out += parts[i];
    }
    // A relative path whose elements cancel out, such as "a/..", names the current directory.
    if (out.empty())
        return ".";
    return out;
}

std::string temporaryName() {
    return std::string(kTempPrefix) + randomHex() + std::string(kTempSuffix);
}

bool isTemporaryName(std::string_view name) {
    // The size comes first and makes the fixed offsets below valid. Byte 36 follows the digits:
    // the suffix begins there in a plain name, and an aside name has "~".
    return name.size() >= kTempPrefix.size() + kTempHex + kTempSuffix.size() &&
           name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix) &&
           isHex(name.substr(kTempPrefix.size(), kTempHex)) &&
           (name.size() == kTempPrefix.size() + kTempHex + kTempSuffix.size() ||
            name[kTempPrefix.size() + kTempHex] == '~');
}

bool isNoSpace(const Error& err) {
    // A used-up quota counts as a full disk. It is compared by number because std::errc has no
    // name for EDQUOT.
    return err.is(std::errc::no_space_on_device) ||
           err.code() == std::error_code(EDQUOT, std::generic_category());
}

namespace {

// Bounds the recursion, which keeps two descriptors open per level: the directory itself and its
// listing.
constexpr int kSweepDepth = 256;

// Uses the change time, which programs cannot set at will and which a rename renews on common
// Linux filesystems. Something old that was set aside just now therefore counts as new. An equal
// time is not older.
bool olderThan(const struct stat& st, const struct timespec& before) {
    return st.st_ctim.tv_sec < before.tv_sec ||
           (st.st_ctim.tv_sec == before.tv_sec && st.st_ctim.tv_nsec < before.tv_nsec);
}

// Sweeps the directory open at dirFd (see SweepTemporaries).
void sweepDir(int dirFd, const struct timespec& before, size_t budget, int depth,
              SweepResult& result) {
    // The whole listing is taken before anything is renamed or removed, so the sweep's own changes
    // cannot disturb it.
    std::vector<DirName> entries;
    Fd listing(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing.get() < 0)
        return;
    (void)scanDir(listing.get(), [&](int, const struct dirent64& ent) {
        entries.push_back(
            DirName{std::string(ent.d_name), static_cast<mode_t>(DTTOIF(ent.d_type))});
        return 0;
    });
    for (const auto& entry : entries) {
        // The count runs across all levels. With a budget of 2, the third entry ends the sweep and
        // marks it incomplete.
        if (++result.visited > budget) {
            result.complete = false;
            return;
        }
        const char* name = entry.name.c_str();
        bool ours = isTemporaryName(entry.name);
        if (ours || isLegacyTemporary(entry.name)) {
            struct stat st;
            // Young entries are left alone, because a writer or a replace may still be at work on
            // them.
            if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !olderThan(st, before))
                continue;
            if (!ours) {
                // Only regular files are removed under these names; a directory that happens to
                // match is kept, and not entered either.
                if (S_ISREG(st.st_mode) && ::unlinkat(dirFd, name, 0) == 0)
                    ++result.removed;
                continue;
            }
            // An aside entry goes back if its old name is free, which undoes a replace cut off
            // halfway. If the name is taken, the rename fails and the entry is removed below as a
            // leftover.
            if (auto original = asideOriginal(entry.name);
                original &&
                ::renameat2(dirFd, name, dirFd, original->c_str(), RENAME_NOREPLACE) == 0) {
                ++result.restored;
                continue;
            }
            if (removeTree(dirFd, entry.name) == 0)
                ++result.removed;
            continue;
        }
        mode_t type = entry.type;
        if (type == 0) {  // the filesystem does not tell: ask
            struct stat st;
            if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = st.st_mode & S_IFMT;
        }
        if (type != S_IFDIR)
            continue;
        if (depth >= kSweepDepth) {
            result.complete = false;
            continue;
        }
        // O_NOFOLLOW keeps the sweep inside the tree if a link has replaced the directory since it
        // was listed.
        Fd sub(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() >= 0)
            sweepDir(sub.get(), before, budget, depth + 1, result);
        // The level below ran out of budget, so this one stops too, and with it each level above.
        if (result.visited > budget)
            return;
    }
}

}  // namespace

// Fails only when root cannot be opened. Running out of budget or depth is still a success, with
// complete set to false in the result.
Result<SweepResult> SweepTemporaries(const std::string& root, const struct timespec& before,
                                     size_t entryBudget) {
    Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0)
        return failErrno("sweep " + root, errno);
    SweepResult result;
    sweepDir(top.get(), before, entryBudget, 0, result);
    return result;
}

// The general way, for filesystems with nothing faster: it takes the full listing, with a status
// per entry, and keeps only the type bits. The order is that of readDir.
Result<std::vector<DirName>> FileSystem::readDirNames(std::string_view name) {
    auto entries = readDir(name);
    if (!entries)
        return fail(entries.error());
    std::vector<DirName> names;
    names.reserve(entries->size());
    for (auto& entry : *entries)
        names.push_back(DirName{std::move(entry.name), entry.info.st_mode & S_IFMT});
    return names;
}

// A filesystem that does not override this cannot be watched; ENOTSUP tells the caller so.
Result<> FileSystem::watchFolders(int, std::string_view name, uint32_t, std::vector<int>&) {
    return fail(pathError("watch", name, ENOTSUP));
}

Result<> FileSystem::watchEntries(int, std::string_view folder, const std::vector<std::string>&,
                                  uint32_t, std::vector<WatchedEntry>&) {
    return fail(pathError("watch", folder, ENOTSUP));
}

// The directory object refers back to this filesystem, which must therefore outlive it.
Result<std::unique_ptr<Directory>> FileSystem::openDir(std::string_view name) {
    return std::unique_ptr<Directory>(std::make_unique<PathDirectory>(*this, std::string(name)));
}

std::shared_ptr<FileSystem> NewOsFs(std::string root) {
    return std::make_shared<OsFs>(std::move(root));
}

Result<> FaultyFs::next(std::string_view op, std::string_view name) {
    ++count_;
    // The first operation has the number 1. With failAt_ at 3 the third one fails, and with
    // sticky_ set all those after it as well.
    if (count_ == failAt_ || (sticky_ && count_ > failAt_)) {
        std::string text(op);
        text += ' ';
        text += name;
        text += ": ";
        text +=
            err_.category() == std::generic_category() ? errnoText(err_.value()) : err_.message();
        return fail(std::move(text), err_);
    }
    return {};
}

// next comes first here and in the methods below, so an operation chosen to fail does not reach
// inner_ and changes nothing there.
Result<File> FaultyFs::open(std::string_view name, int flags, mode_t mode) {
    CORVELLE_TRY(next("open", name));
    return inner_->open(name, flags, mode);
}

Result<struct stat> FaultyFs::stat(std::string_view name) {
    CORVELLE_TRY(next("stat", name));
    return inner_->stat(name);
}

Result<struct stat> FaultyFs::lstat(std::string_view name) {
    CORVELLE_TRY(next("lstat", name));
    return inner_->lstat(name);
}

Result<std::vector<DirEntry>> FaultyFs::readDir(std::string_view name) {
    CORVELLE_TRY(next("readdir", name));
    return inner_->readDir(name);
}

Result<> FaultyFs::mkdir(std::string_view name, mode_t mode) {
    CORVELLE_TRY(next("mkdir", name));
    return inner_->mkdir(name, mode);
}

// Counts as one operation, however many directories are made, and fails under the name "mkdir", as
// OsFs does.
Result<> FaultyFs::mkdirAll(std::string_view name, mode_t mode) {
    CORVELLE_TRY(next("mkdir", name));
    return inner_->mkdirAll(name, mode);
}

Result<> FaultyFs::rename(std::string_view from, std::string_view to) {
    CORVELLE_TRY(next("rename", from));
    return inner_->rename(from, to);
}

Result<> FaultyFs::replace(std::string_view from, std::string_view to) {
    // Counted as "rename", the word that OsFs uses in its errors for replace.
    CORVELLE_TRY(next("rename", from));
    return inner_->replace(from, to);
}

namespace {

// A writer whose writes and commit count as operations of its FaultyFs.
class FaultyWriter : public Writer {
  public:
    // The writer counts on the FaultyFs that made it, so that must outlive the writer.
    FaultyWriter(FaultyFs& fs, std::unique_ptr<Writer> inner, std::string name)
        : fs_(fs), inner_(std::move(inner)), name_(std::move(name)) {}

    Result<> write(std::string_view data) override {
        CORVELLE_TRY(fs_.next("write", name_));
        return inner_->write(data);
    }
    // Hands out the inner file itself, so what is written through it is not counted and does not
    // fail by choice.
    File& file() override { return inner_->file(); }
    Result<> commit(bool replaceDirectory) override {
        // If this fails, the inner writer is not committed, and destroying it discards the content
        // as after a real failure.
        CORVELLE_TRY(fs_.next("rename", name_));
        return inner_->commit(replaceDirectory);
    }

  private:
    FaultyFs& fs_;
    std::unique_ptr<Writer> inner_;
    std::string name_;
};

}  // namespace

// Creating takes one number, and each write and commit takes its own. A failure can so be placed
// at the start, in the middle or at the end of storing one file.
Result<std::unique_ptr<Writer>> FaultyFs::createWriter(std::string_view name, mode_t mode) {
    CORVELLE_TRY(next("create", name));
    auto writer = inner_->createWriter(name, mode);
    if (!writer)
        return fail(writer.error());
    return std::unique_ptr<Writer>(
        std::make_unique<FaultyWriter>(*this, std::move(*writer), std::string(name)));
}

Result<> FaultyFs::remove(std::string_view name) {
    CORVELLE_TRY(next("remove", name));
    return inner_->remove(name);
}

Result<> FaultyFs::removeAll(std::string_view name) {
    CORVELLE_TRY(next("remove", name));
    return inner_->removeAll(name);
}

}  // namespace corvelle::fm::scopedfs
