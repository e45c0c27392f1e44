/*
 * Runs path cleaning, a filesystem view confined to one directory, its writers and watches, the
 * temporary-file sweep and a fault-injecting wrapper against real directories. Each fixture test
 * builds a fresh box on disk, opens a view on box/a and tears the box down afterwards. Operations
 * go through the view with names relative to its root, while most results are checked directly on
 * disk, so the view is not its own witness. Files beside the root serve as bait: a test that
 * escapes would change or reveal them. Links and extra files are added per test, on top of the
 * common tree.
 */
#include "Process/filemanager/scopedfs/scopedfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace corvelle::fm::scopedfs {
namespace {

namespace stdfs = std::filesystem;

// Checks the lexical rules, with no disk involved. An absolute path drops a ".." that would climb
// above "/", so "/a/../.." gives "/", whereas a relative one has to keep it: in "a/../../b" the
// first ".." cancels "a" and the second stays, giving "../b". An empty name becomes ".", and a
// trailing slash survives in "/" alone.
TEST(CleanPath, ResolvesDotsAndSeparators) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "."},
        {"/", "/"},
        {"//a//b/", "/a/b"},
        {"/a/./b/../c", "/a/c"},
        {"/../a", "/a"},
        {"/a/../..", "/"},
        {"a/../../b", "../b"},
        {"./a/", "a"},
        {"/srv/a/../a2", "/srv/a2"},
        // Clean already, or one element short of it.
        {"/a/b", "/a/b"},
        {"/.a/..b/...", "/.a/..b/..."},
        {"/a/", "/a"},
        {"/a/.", "/a"},
        {"/a/b/..", "/a"},
        {"/./a", "/a"},
        {"a/b", "a/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// A box with the view's root "a", a sibling "a2" that shares its prefix, and
// another sibling "b":
//   box/a/inside.txt  box/a/sub/deep.txt
//   box/a2/x  box/b/x
class ScopedFsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters inside this string, so the buffer has to be writable
        // and box_ may be set only after the call.
        std::string tmpl = (stdfs::temp_directory_path() / "corvelle-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        box_ = tmpl;
        stdfs::create_directories(box_ + "/a/sub");
        // "a2" begins with the root's own path as text. A containment test that compared plain
        // string prefixes would accept box/a2 as part of box/a.
        stdfs::create_directories(box_ + "/a2");
        stdfs::create_directories(box_ + "/b");
        write(box_ + "/a/inside.txt", "inside");
        write(box_ + "/a/sub/deep.txt", "deep");
        write(box_ + "/a2/x", "sibling");
        write(box_ + "/b/x", "other");
        fs_ = NewOsFs(box_ + "/a");
    }
    // remove_all deletes symbolic links without following them, so links a test left in the view
    // do not lead the cleanup elsewhere.
    void TearDown() override { stdfs::remove_all(box_); }

    // Writes around the view, straight to disk, replacing existing content. The stream is a
    // temporary, so the file is flushed and closed by the end of the statement. A missing parent
    // directory is not reported; the file just does not appear.
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
    }
    // Returns an empty string for a file that cannot be opened as well as for an empty one, and
    // follows symbolic links.
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The target is stored as given, and the kernel resolves a relative one from the directory
    // that holds the link. With the name "up", "../a2" means box/a2; with a name below sub, one
    // more ".." is needed to leave the root.
    void link(const std::string& target, const std::string& name) {
        stdfs::create_symlink(target, box_ + "/a/" + name);
    }

    // Every operation of the interface applied to one name.
    std::vector<std::pair<std::string, std::function<Result<>()>>> allOps(const std::string& name) {
        // Reduces results of different value types to a plain success or error, so that one table
        // can hold all the operations.
        auto drop = [](auto r) -> Result<> {
            if (!r)
                return fail(r.error());
            return {};
        };
        // The lambdas copy the name but keep a bare pointer to the fixture, so they must not
        // outlive the test. The labels matter as well: SymbolicLinksCannotLeaveTheRoot picks
        // operations by exact label and by prefix, where "remove" also covers "removeAll". The
        // entries that append to the name use it as a parent directory. Running an entry that
        // succeeds changes the tree for those after it.
        return {
            {"open", [=, this] { return drop(fs_->open(name, O_RDONLY)); }},
            {"create",
             [=, this] { return drop(fs_->open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644)); }},
            {"stat", [=, this] { return drop(fs_->stat(name)); }},
            {"lstat", [=, this] { return drop(fs_->lstat(name)); }},
            {"readDir", [=, this] { return drop(fs_->readDir(name)); }},
            {"readDirNames", [=, this] { return drop(fs_->readDirNames(name)); }},
            {"openDir", [=, this] { return drop(fs_->openDir(name)); }},
            {"mkdir", [=, this] { return fs_->mkdir(name + "/new", 0755); }},
            {"mkdirAll", [=, this] { return fs_->mkdirAll(name + "/n1/n2", 0755); }},
            {"rename from", [=, this] { return fs_->rename(name, "/moved"); }},
            {"rename to", [=, this] { return fs_->rename("/inside.txt", name); }},
            {"remove", [=, this] { return fs_->remove(name); }},
            {"removeAll", [=, this] { return fs_->removeAll(name); }},
            {"replace from", [=, this] { return fs_->replace(name, "/moved"); }},
            {"replace to", [=, this] { return fs_->replace("/inside.txt", name); }},
            {"createWriter", [=, this] { return drop(fs_->createWriter(name, 0644)); }},
            {"createWriter below",
             [=, this] { return drop(fs_->createWriter(name + "/w", 0644)); }},
        };
    }

    // Looks for the traces the allOps entries would leave: overwritten or deleted bait files, a
    // truncated or moved inside.txt, directories made in the sibling, and the "/moved" target.
    void expectBoxUntouched() {
        EXPECT_EQ(read(box_ + "/a2/x"), "sibling");
        EXPECT_EQ(read(box_ + "/b/x"), "other");
        EXPECT_EQ(read(box_ + "/a/inside.txt"), "inside");
        EXPECT_FALSE(stdfs::exists(box_ + "/a2/new"));
        EXPECT_FALSE(stdfs::exists(box_ + "/a2/n1"));
        EXPECT_FALSE(stdfs::exists(box_ + "/a/moved"));
    }

    std::string box_;
    std::shared_ptr<FileSystem> fs_;
};

TEST_F(ScopedFsTest, NamesOutsideTheRootAreRefusedAsNotExisting) {
    // The last name is built with an explicit length: 11 characters of "/inside.txt", one NUL and
    // "/x" make 14. Without the length the string would end at the NUL and name a file that does
    // exist, so this case proves that the part after the NUL is not silently cut off.
    for (const std::string& name :
         {std::string("/../b/x"), std::string("/../a2/x"), std::string("/../a2"),
          std::string("../a2/x"), std::string("/sub/../../a2/x"), std::string("/../../etc/passwd"),
          std::string("/inside.txt\0/x", 14)}) {
        for (auto& [op, run] : allOps(name)) {
            SCOPED_TRACE(op + " " + name);
            auto r = run();
            // Has to be fatal, because the next lines read the error, which exists only in a
            // failed result.
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is(std::errc::no_such_file_or_directory)) << r.error().message();
            // Messages may repeat the name the caller used, but must not reveal where the root
            // lies on the host.
            EXPECT_EQ(r.error().message().find(box_), std::string::npos) << r.error().message();
        }
    }
    expectBoxUntouched();
}

// A name may climb out as long as its cleaned form ends inside. "/../a/inside.txt" is served
// because the ".." is applied to the root's real path: box/a/../a/inside.txt is box/a/inside.txt.
// Cleaning the name on its own first would give "/a/inside.txt", which does not exist below the
// root.
TEST_F(ScopedFsTest, NamesThatComeBackInsideTheRootAreServed) {
    for (const char* name :
         {"/inside.txt", "inside.txt", "/../a/inside.txt", "//sub/../inside.txt"}) {
        auto file = fs_->open(name, O_RDONLY);
        ASSERT_TRUE(file) << name << ": " << file.error().message();
        char buffer[16];
        auto n = file->read(buffer, sizeof buffer);
        ASSERT_TRUE(n);
        // The buffer is not NUL-terminated, so the string is built from the byte count.
        EXPECT_EQ(std::string(buffer, *n), "inside");
    }
    auto root = fs_->stat("/");
    ASSERT_TRUE(root);
    EXPECT_TRUE(S_ISDIR(root->st_mode));
}

TEST_F(ScopedFsTest, SymbolicLinksCannotLeaveTheRoot) {
    link("../a2", "up");               // relative, leads to the sibling
    link(box_ + "/a2", "abs");         // absolute
    link("../b/new.txt", "dangling");  // does not exist yet, outside
    link("sub/../../b", "twisty");     // climbs out through a real directory
    // The first three names pass through a link on the way to a file in the sibling directories;
    // the last two end at the link itself.
    for (const char* name : {"/up/x", "/abs/x", "/twisty/x", "/up", "/abs"}) {
        for (auto& [op, run] : allOps(name)) {
            // These act on the link itself.
            if (op == "lstat" || op.starts_with("rename") || op.starts_with("remove") ||
                op.starts_with("replace")) {
                continue;
            }
            // For the names that end at a link, the three operations that open or create the final
            // name are left out. The ones that look through the link, list it or create something
            // below it still run.
            if ((op == "open" || op == "create" || op == "createWriter") &&
                std::string(name).find("/x") == std::string::npos) {
                continue;
            }
            SCOPED_TRACE(op + " " + name);
            auto r = run();
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is(std::errc::no_such_file_or_directory)) << r.error().message();
        }
    }
    // Creating through a dangling link that points outside creates nothing.
    auto created = fs_->open("/dangling", O_WRONLY | O_CREAT, 0644);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is(std::errc::no_such_file_or_directory));
    // Checked at the link's target outside the root, where an open that followed the link would
    // have created the file.
    EXPECT_FALSE(stdfs::exists(box_ + "/b/new.txt"));
    // Moving a file into the sibling through a link is refused.
    auto moved = fs_->rename("/inside.txt", "/up/stolen");
    // Here the link is a parent in the destination, so it has to be followed to find the
    // directory, unlike a link that is itself the final name.
    ASSERT_FALSE(moved);
    EXPECT_FALSE(stdfs::exists(box_ + "/a2/stolen"));
    // The links themselves can be examined and removed; their targets stay.
    auto st = fs_->lstat("/up");
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISLNK(st->st_mode));
    // removeAll must treat the link as a single entry. If it descended, box/a2/x would be gone and
    // the closing check would fail.
    ASSERT_TRUE(fs_->removeAll("/up"));
    ASSERT_TRUE(fs_->remove("/abs"));
    EXPECT_FALSE(stdfs::is_symlink(box_ + "/a/up"));
    expectBoxUntouched();
}

// Links are judged step by step, names by their cleaned form. "../a/sub/deep.txt" ends inside the
// root but its first step leaves it, so it is refused, although "/../a/inside.txt" given as a name
// is served.
TEST_F(ScopedFsTest, SymbolicLinksInsideTheRootWork) {
    link("sub", "alias");
    link("../a/sub/deep.txt", "roundabout");  // leaves and re-enters by name: refused
    auto deep = fs_->stat("/alias/deep.txt");
    ASSERT_TRUE(deep) << deep.error().message();
    // Four bytes is the length of "deep", so the status belongs to the file behind the link.
    EXPECT_EQ(deep->st_size, 4);
    auto round = fs_->stat("/roundabout");
    ASSERT_FALSE(round);
    EXPECT_TRUE(round.error().is(std::errc::no_such_file_or_directory));
}

// The events each watch descriptor got so far (none: waits for nothing).
std::vector<std::pair<int, std::string>> drainEvents(int inotifyFd) {
    std::vector<std::pair<int, std::string>> events;
    // The records are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(struct inotify_event) char buffer[4096];
    // Ends when read has nothing more to give. That requires a non-blocking descriptor; with a
    // blocking one the last read would wait forever.
    for (;;) {
        ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
        if (n <= 0)
            return events;
        // Records have variable length: a fixed header, then len bytes of name padded with NULs.
        // For "new.txt" the header is 16 bytes and the padded name 16, so the next record starts
        // 32 bytes on. Stepping by the length of the text would land inside the padding.
        for (ssize_t at = 0; at < n;) {
            auto* event = reinterpret_cast<struct inotify_event*>(buffer + at);
            // The name field holds nothing when len is zero, so it is read only otherwise.
            // Building the string from the pointer stops at the first NUL and drops the padding.
            events.emplace_back(event->wd, event->len > 0 ? event->name : "");
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
}

TEST_F(ScopedFsTest, WatchedFoldersAreTheOnesTheNamesLead) {
    int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotifyFd, 0);
    std::vector<int> watches;
    auto watched = fs_->watchFolders(inotifyFd, "/sub/", IN_CREATE, watches);
    ASSERT_TRUE(watched) << watched.error().message();
    // One watch per folder on the way down, the root first: watches[0] is the root and watches[1]
    // is sub. The events below confirm that order, and the file created in a2 produces none.
    ASSERT_EQ(watches.size(), 2u);
    write(box_ + "/a/sub/new.txt", "");
    write(box_ + "/a/top.txt", "");
    write(box_ + "/a2/outside.txt", "");
    using Events = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(drainEvents(inotifyFd), (Events{{watches[1], "new.txt"}, {watches[0], "top.txt"}}));
    std::vector<int> root;
    ASSERT_TRUE(fs_->watchFolders(inotifyFd, "/", IN_CREATE, root));
    // inotify returns the existing descriptor when the same directory is added again to the same
    // instance, so the root keeps its number.
    EXPECT_EQ(root, std::vector<int>{watches[0]});

    // Only folders reached without a symbolic link are watched.
    link("sub", "alias");
    link("../a2", "up");
    // Folders are watched from the root downwards, and those added before a failure stay in the
    // caller's list. "/sub/deep.txt" adds the root and sub, then fails on the file, giving 2;
    // "/../a2" is refused before even the root is watched, giving 0. The caller therefore has to
    // deal with the list after an error too.
    struct Case {
        const char* name;
        std::errc err;
        size_t watched;  // before the failure
    } cases[] = {
        {"/alias", std::errc::not_a_directory, 1},
        {"/alias/", std::errc::not_a_directory, 1},
        {"/inside.txt", std::errc::not_a_directory, 1},
        {"/sub/deep.txt", std::errc::not_a_directory, 2},
        {"/up", std::errc::not_a_directory, 1},
        {"/../a2", std::errc::no_such_file_or_directory, 0},
        {"/missing", std::errc::no_such_file_or_directory, 1},
    };
    for (const auto& c : cases) {
        std::vector<int> added;
        auto failed = fs_->watchFolders(inotifyFd, c.name, IN_CREATE, added);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_TRUE(failed.error().is(c.err)) << c.name << ": " << failed.error().message();
        EXPECT_EQ(added.size(), c.watched) << c.name;
    }
    // The folders in a folder, each with its own status.
    std::vector<WatchedEntry> entries;
    ASSERT_TRUE(fs_->watchEntries(inotifyFd, "/", {"sub"}, IN_CREATE, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].watch, watches[1]);
    EXPECT_TRUE(S_ISDIR(entries[0].status.st_mode));
    // "sub" comes first in each request, so its entry is already in the list when the second name
    // fails. That is why one element is expected despite the error.
    for (const char* name : {"alias", "inside.txt", "missing"}) {
        std::vector<WatchedEntry> none;
        auto failed = fs_->watchEntries(inotifyFd, "/", {"sub", name}, IN_CREATE, none);
        ASSERT_FALSE(failed) << name;
        // Pins down the missing case both ways: "missing" must report that nothing is there, while
        // the link and the file must report something else.
        EXPECT_EQ(failed.error().is(std::errc::no_such_file_or_directory),
                  std::string(name) == "missing")
            << name << ": " << failed.error().message();
        EXPECT_EQ(none.size(), 1u) << name;
    }

    // Nor is a filesystem whose changes inotify does not see all of.
    auto proc = NewOsFs("/proc/self");
    std::vector<int> elsewhere;
    auto unseen = proc->watchFolders(inotifyFd, "/", IN_CREATE, elsewhere);
    ASSERT_FALSE(unseen);
    EXPECT_TRUE(unseen.error().is(std::errc::not_supported)) << unseen.error().message();
    EXPECT_TRUE(elsewhere.empty());
    // A view that does not say how cannot be watched.
    FaultyFs wrapped(fs_, 0);
    std::vector<int> none;
    // The same folder was watched successfully through fs_ above, so this refusal comes from the
    // wrapper, which does not pass the request on.
    auto unwatched = wrapped.watchFolders(inotifyFd, "/sub", IN_CREATE, none);
    ASSERT_FALSE(unwatched);
    EXPECT_TRUE(unwatched.error().is(std::errc::not_supported));
    ::close(inotifyFd);
}

TEST_F(ScopedFsTest, ReadDirIsSortedAndDoesNotFollowLinks) {
    // "B" and "a" show that the order is by byte value: capital letters sort before small ones, so
    // "B" precedes "a" and "inside.txt".
    write(box_ + "/a/B", "");
    write(box_ + "/a/a", "");
    link("sub", "link");
    auto entries = fs_->readDir("/");
    ASSERT_TRUE(entries);
    auto names = fs_->readDirNames("/");
    ASSERT_TRUE(names);
    auto dir = fs_->openDir("/");
    ASSERT_TRUE(dir);
    // Sorts what it saw, because a scan hands out entries in whatever order the directory yields
    // them. The lists from readDir and readDirNames are compared unsorted, since being sorted is
    // part of what they must deliver.
    auto scan = [&] {
        std::vector<std::pair<std::string, mode_t>> seen;
        auto scanned = (*dir)->scan([&](std::string_view name, const struct stat& st) {
            seen.emplace_back(name, st.st_mode & S_IFMT);
            return Result<>();
        });
        EXPECT_TRUE(scanned) << scanned.error().message();
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    // "link" must appear as a link, not as the directory it leads to. Permission bits are masked
    // off in the actual results, so only file types are compared.
    const std::vector<std::pair<std::string, mode_t>> want = {{"B", S_IFREG},
                                                              {"a", S_IFREG},
                                                              {"inside.txt", S_IFREG},
                                                              {"link", S_IFLNK},
                                                              {"sub", S_IFDIR}};
    std::vector<std::pair<std::string, mode_t>> got;
    for (const auto& e : *entries)
        got.emplace_back(e.name, e.info.st_mode & S_IFMT);
    EXPECT_EQ(got, want);
    got.clear();
    // This listing carries a type and no full status. The type is compared unmasked, so it must
    // contain no permission bits.
    for (const auto& e : *names)
        got.emplace_back(e.name, e.type);
    EXPECT_EQ(got, want);
    EXPECT_EQ(scan(), want);
    // Each scan of an open directory starts at its beginning.
    EXPECT_EQ(scan(), want);
}

// An open directory describes itself as stat describes its name, whether
// it is held open or read through a wrapping filesystem's operations; a
// link to a directory is followed within the root.
TEST_F(ScopedFsTest, AnOpenDirectoryHasTheStatusOfItsName) {
    link("sub", "link");
    // The failing operation is number 1000, far beyond what this test performs, so the wrapper
    // passes everything through and its own way of opening directories is what gets tested.
    FaultyFs wrapped(fs_, 1000);
    struct Case {
        const char* name;
        FileSystem* fs;
    } cases[] = {
        {"/", fs_.get()}, {"/sub", fs_.get()}, {"/link", fs_.get()},
        {"/", &wrapped},  {"/sub", &wrapped},  {"/link", &wrapped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.fs == &wrapped ? " (wrapped)" : ""));
        auto want = c.fs->stat(c.name);
        ASSERT_TRUE(want);
        auto dir = c.fs->openDir(c.name);
        ASSERT_TRUE(dir);
        auto got = (*dir)->stat();
        ASSERT_TRUE(got) << got.error().message();
        // Inode and device together identify a file, so equal pairs mean that both calls described
        // the same directory.
        EXPECT_EQ(got->st_ino, want->st_ino);
        EXPECT_EQ(got->st_dev, want->st_dev);
        EXPECT_TRUE(S_ISDIR(got->st_mode));
    }
}

TEST_F(ScopedFsTest, AFailedVisitEndsTheScanWithItsError) {
    auto dir = fs_->openDir("/");
    ASSERT_TRUE(dir);
    int visited = 0;
    auto scanned = (*dir)->scan([&](std::string_view, const struct stat&) -> Result<> {
        ++visited;
        // The root holds inside.txt and sub, so a scan that ignored this error would visit two
        // entries instead of one.
        return fail("stop here", std::make_error_code(std::errc::interrupted));
    });
    ASSERT_FALSE(scanned);
    EXPECT_TRUE(scanned.error().is(std::errc::interrupted));
    EXPECT_EQ(visited, 1);
}

TEST_F(ScopedFsTest, EntriesOfAnOpenDirectoryOpenLikeTheirPaths) {
    // These links live in box/a/sub, so their targets start from there: "../../a2/x" climbs to the
    // box and then enters the sibling.
    link("deep.txt", "sub/alias");             // inside the root: followed
    link("../../a2/x", "sub/out");             // leaves the root: refused
    link("../../a/sub/deep.txt", "sub/back");  // leaves and re-enters by name: refused
    auto dir = fs_->openDir("/sub");
    ASSERT_TRUE(dir);
    // An entry name is resolved like a path below the directory. "../inside.txt" from /sub becomes
    // "/inside.txt", which is inside the root and served; "../../a2/x" climbs past the root and is
    // reported as missing.
    struct Case {
        const char* entry;
        const char* content;  // nullptr: refused as missing
    } cases[] = {
        {"deep.txt", "deep"},    {"alias", "deep"},    {"out", nullptr},
        {"back", nullptr},       {"missing", nullptr}, {"../inside.txt", "inside"},
        {"../../a2/x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto file = (*dir)->openEntry(c.entry, O_RDONLY);
        if (c.content == nullptr) {
            ASSERT_FALSE(file);
            EXPECT_TRUE(file.error().is(std::errc::no_such_file_or_directory))
                << file.error().message();
            EXPECT_EQ(file.error().message().find(box_), std::string::npos);
            continue;
        }
        ASSERT_TRUE(file) << file.error().message();
        char buffer[16];
        auto n = file->read(buffer, sizeof buffer);
        ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buffer, *n), c.content);
    }
    auto missing = (*dir)->openEntry("missing", O_RDONLY);
    ASSERT_FALSE(missing);
    // The message gives the path as the view sees it, joined from the directory's name and the
    // entry.
    EXPECT_EQ(missing.error().message(), "open /sub/missing: no such file or directory");
}

TEST_F(ScopedFsTest, AWrappingFilesystemListsAndOpensThroughItsOwnOperations) {
    // The faulty wrapper fails its second operation: the directory's read is
    // the first, the open of an entry the second.
    FaultyFs faulty(fs_, 2, std::make_error_code(std::errc::permission_denied));
    auto dir = faulty.openDir("/sub");
    // Opening the directory does not count as an operation; otherwise the scan below would be the
    // second one and fail.
    ASSERT_TRUE(dir);
    std::vector<std::string> entries;
    ASSERT_TRUE((*dir)->scan([&](std::string_view name, const struct stat&) {
        entries.emplace_back(name);
        return Result<>();
    }));
    EXPECT_EQ(entries, std::vector<std::string>{"deep.txt"});
    auto refused = (*dir)->openEntry("deep.txt", O_RDONLY);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(std::errc::permission_denied));
    // The injected failure strikes once, so the same open now goes through.
    EXPECT_TRUE((*dir)->openEntry("deep.txt", O_RDONLY));
    auto names = faulty.readDirNames("/sub");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->at(0).name, "deep.txt");
    EXPECT_EQ(names->at(0).type, mode_t{S_IFREG});
    // The scan, the refused open, the repeated open and readDirNames make four; a failed operation
    // is counted as well.
    EXPECT_EQ(faulty.operations(), 4);
}

TEST_F(ScopedFsTest, FileOperations) {
    {
        auto file = fs_->open("/sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0640);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("hello"));
        // Closed explicitly so that an error on closing is noticed before the content is read back
        // from disk.
        ASSERT_TRUE(file->close());
    }
    EXPECT_EQ(read(box_ + "/a/sub/new.txt"), "hello");
    ASSERT_TRUE(fs_->rename("/sub/new.txt", "/renamed.txt"));
    EXPECT_EQ(read(box_ + "/a/renamed.txt"), "hello");

    ASSERT_TRUE(fs_->mkdirAll("/x/y/z", 0755));
    // Repeating mkdirAll on an existing directory succeeds, whereas mkdir on one fails with
    // file_exists, as checked below.
    ASSERT_TRUE(fs_->mkdirAll("/x/y/z", 0755));
    EXPECT_TRUE(stdfs::is_directory(box_ + "/a/x/y/z"));
    // A regular file in the middle of the path is an error of its own kind, not a missing
    // directory.
    auto throughFile = fs_->mkdirAll("/inside.txt/q", 0755);
    ASSERT_FALSE(throughFile);
    EXPECT_TRUE(throughFile.error().is(std::errc::not_a_directory));
    auto exists = fs_->mkdir("/x", 0755);
    ASSERT_FALSE(exists);
    EXPECT_TRUE(exists.error().is(std::errc::file_exists));

    // remove takes a single entry and refuses a directory that still has content; removeAll takes
    // the tree. removeAll also accepts a name that never existed, so callers can use it without
    // checking first.
    auto notEmpty = fs_->remove("/x");
    ASSERT_FALSE(notEmpty);
    EXPECT_TRUE(notEmpty.error().is(std::errc::directory_not_empty));
    ASSERT_TRUE(fs_->remove("/x/y/z"));
    ASSERT_TRUE(fs_->removeAll("/x"));
    EXPECT_FALSE(stdfs::exists(box_ + "/a/x"));
    EXPECT_TRUE(fs_->removeAll("/never-was"));
    auto missing = fs_->stat("/never-was");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
    EXPECT_EQ(missing.error().message(), "stat /never-was: no such file or directory");
}

TEST_F(ScopedFsTest, ExtendedAttributesOfAnOpenFile) {
    auto file = fs_->open("/inside.txt", O_RDONLY);
    ASSERT_TRUE(file);
    // Asking for an attribute that was never set also shows whether the filesystem supports them.
    // If it does not, the test is skipped; if it does, the error must be the one for a missing
    // attribute.
    auto none = file->getXattr("user.dav.a");
    ASSERT_FALSE(none);
    if (none.error().is(std::errc::not_supported))
        GTEST_SKIP() << "no user extended attributes on this filesystem";
    EXPECT_TRUE(none.error().is(std::errc::no_message_available)) << none.error().message();
    // Long enough that a reader with a small fixed buffer would fail or return it cut short.
    std::string big(3000, 'v');
    // Works although the file was opened for reading: Linux checks attribute changes against the
    // file's permissions, not the mode of the descriptor.
    ASSERT_TRUE(file->setXattr("user.dav.a", "one"));
    ASSERT_TRUE(file->setXattr("user.dav.b", big));
    ASSERT_TRUE(file->setXattr("user.dav.empty", ""));
    EXPECT_EQ(file->getXattr("user.dav.b").value_or(""), big);
    // The fallback "x" tells an attribute that exists but is empty from a failed read. For the
    // large value an empty fallback does the same job.
    EXPECT_EQ(file->getXattr("user.dav.empty").value_or("x"), "");
    auto names = file->listXattr();
    ASSERT_TRUE(names);
    std::vector<std::string> ours;
    for (const auto& n : *names) {
        // The system may attach attributes of its own, such as security labels, so only the names
        // set here are compared.
        if (n.starts_with("user.dav."))
            ours.push_back(n);
    }
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string>{"user.dav.a", "user.dav.b", "user.dav.empty"}));
    ASSERT_TRUE(file->removeXattr("user.dav.a"));
    EXPECT_FALSE(file->getXattr("user.dav.a"));
    EXPECT_FALSE(file->removeXattr("user.dav.a"));
    // Kept with the file when it is renamed.
    ASSERT_TRUE(fs_->rename("/inside.txt", "/sub/moved.txt"));
    auto moved = fs_->open("/sub/moved.txt", O_RDONLY);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->getXattr("user.dav.b").value_or(""), big);
}

TEST_F(ScopedFsTest, TheRootItselfCannotBeRenamedOrRemoved) {
    // All the calls in the braces run, in order, before the first result is examined. "/sub/.." is
    // included because it cleans to "/", so the refusal has to look at the resolved name and not
    // at the spelling.
    for (auto r : {fs_->rename("/", "/x"), fs_->rename("/inside.txt", "/"), fs_->remove("/"),
                   fs_->removeAll("/"), fs_->removeAll("/sub/.."), fs_->replace("/", "/x"),
                   fs_->replace("/inside.txt", "/")}) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(std::errc::invalid_argument)) << r.error().message();
    }
    EXPECT_TRUE(stdfs::exists(box_ + "/a/inside.txt"));
}

// Names in the view's root, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    // Hidden names are listed too, which is what lets the callers notice leftover temporaries.
    for (const auto& e : stdfs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ScopedFsTest, AWriterHasNoNameUntilItIsCommitted) {
    const std::string root = box_ + "/a";
    const auto before = namesIn(root);
    {
        auto dropped = fs_->createWriter("/inside.txt", 0640);
        ASSERT_TRUE(dropped) << dropped.error().message();
        ASSERT_TRUE((*dropped)->write("never"));
        EXPECT_EQ(namesIn(root), before);
    }
    // The writer went out of scope without a commit, so its content is discarded and nothing has
    // to be cleaned up by hand.
    EXPECT_EQ(namesIn(root), before);
    EXPECT_EQ(read(root + "/inside.txt"), "inside");

    auto writer = fs_->createWriter("/inside.txt", 0640);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write("new "));
    ASSERT_TRUE((*writer)->write("content"));
    // Readers see the old content until commit, however many writes came before.
    EXPECT_EQ(read(root + "/inside.txt"), "inside");
    ASSERT_TRUE((*writer)->commit());
    EXPECT_EQ(read(root + "/inside.txt"), "new content");
    EXPECT_EQ(stdfs::status(root + "/inside.txt").permissions() & stdfs::perms::all,
              stdfs::perms(0640) & ~stdfs::perms(::umask(::umask(0))));
    // A successful commit uses the writer up. A refused one does not, as the retry with
    // commit(true) below shows.
    EXPECT_FALSE((*writer)->commit());
    EXPECT_EQ(namesIn(root), before);

    // A directory in the way is replaced only when asked.
    auto overDir = fs_->createWriter("/sub", 0644);
    ASSERT_TRUE(overDir);
    ASSERT_TRUE((*overDir)->write("file now"));
    auto refused = (*overDir)->commit();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(std::errc::is_a_directory)) << refused.error().message();
    EXPECT_EQ(read(root + "/sub/deep.txt"), "deep");
    EXPECT_EQ(namesIn(root).size(), before.size() + 1);  // the content, named for the retry
    ASSERT_TRUE((*overDir)->commit(true));
    EXPECT_EQ(read(root + "/sub"), "file now");
    // The list of names is the same as at the start: "sub" is now a file, and the temporary name
    // from the refused attempt is gone.
    EXPECT_EQ(namesIn(root), before);

    auto fresh = fs_->createWriter("/fresh.txt", 0644);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE((*fresh)->commit());
    EXPECT_EQ(read(root + "/fresh.txt"), "");
    // The parent directory is needed when the writer is created, so the error comes before any
    // content is written.
    auto noParent = fs_->createWriter("/missing/x.txt", 0644);
    ASSERT_FALSE(noParent);
    EXPECT_TRUE(noParent.error().is(std::errc::no_such_file_or_directory));
}

TEST_F(ScopedFsTest, ReplaceTakesTheTargetsPlaceWhateverItIs) {
    const std::string dir = box_ + "/a/r";
    // Creates one entry of the given kind below r. "none" matches no branch and leaves the target
    // absent. "dir" has nested content, so it is not empty, and the link points to an existing
    // file.
    auto make = [&](const std::string& name, const std::string& kind, const std::string& text) {
        if (kind == "file")
            write(dir + "/" + name, text);
        if (kind == "empty dir")
            stdfs::create_directories(dir + "/" + name);
        if (kind == "dir") {
            stdfs::create_directories(dir + "/" + name + "/d");
            write(dir + "/" + name + "/d/f", text);
        }
        if (kind == "link")
            stdfs::create_symlink("../inside.txt", dir + "/" + name);
    };
    // Covers the pairs a plain rename refuses as well: a file over a directory, a directory over a
    // file or link, and a directory over one with content.
    for (std::string from : {"file", "dir"}) {
        for (std::string to : {"none", "file", "empty dir", "dir", "link"}) {
            SCOPED_TRACE(from + " over " + to);
            stdfs::remove_all(dir);
            stdfs::create_directories(dir);
            make("from", from, "new");
            make("to", to, "old");
            auto r = fs_->replace("/r/from", "/r/to");
            ASSERT_TRUE(r) << r.error().message();
            // Besides the source being gone, this shows that nothing set aside during the swap
            // stays in the directory.
            EXPECT_EQ(namesIn(dir), std::vector<std::string>{"to"});
            // The old and new trees use the same inner path, so reading "new" shows which one is
            // now in place. For a link target, the link itself was replaced.
            EXPECT_EQ(read(dir + (from == "file" ? "/to" : "/to/d/f")), "new");
        }
    }
    // A failure leaves the target as it was.
    auto missing = fs_->replace("/r/none", "/r/to");
    // The last round of the loop put a directory over the link, so "to" is a directory here and
    // must still have its content.
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"to"});
    EXPECT_EQ(read(dir + "/to/d/f"), "new");
}

TEST(TemporaryName, IsRecognisedAndNothingElse) {
    EXPECT_TRUE(isTemporaryName(temporaryName()));
    // Each call yields a fresh name, so two writers in one folder do not collide.
    EXPECT_NE(temporaryName(), temporaryName());
    EXPECT_TRUE(temporaryName().starts_with(".syncthing."));  // the sync engine skips it
    // The accepted shape is the fixed prefix, 16 lowercase hexadecimal digits, an optional "~"
    // with an entry's own name, and ".tmp" at the very end.
    for (const char* name : {".syncthing.corvelle-0123456789abcdef.tmp",
                             ".syncthing.corvelle-0123456789abcdef~notes.txt.tmp"})
        EXPECT_TRUE(isTemporaryName(name)) << name;
    // Each of these misses one part of that shape: no identifier at all, 4 digits instead of 16,
    // capital digits, an extra character after the digits, text after ".tmp", no leading dot, or
    // an ordinary name.
    for (const char* name :
         {".syncthing.photo.jpg.tmp", ".syncthing.corvelle-0123.tmp",
          ".syncthing.corvelle-0123456789ABCDEF.tmp", ".syncthing.corvelle-0123456789abcdefx.tmp",
          ".syncthing.corvelle-0123456789abcdef.tmp.txt", "syncthing.corvelle-0123456789abcdef.tmp",
          "notes.txt"})
        EXPECT_FALSE(isTemporaryName(name)) << name;
}

TEST_F(ScopedFsTest, SweepClearsWhatStoppedWritersLeft) {
    const std::string root = box_ + "/a";
    // Removed: content of unfinished writes (a file, a tree), an entry set
    // aside whose name was taken again, temporaries of earlier versions.
    for (const char* name :
         {"/.syncthing.corvelle-0123456789abcdef.tmp",
          "/sub/.syncthing.corvelle-00000000000000aa.tmp/deep/f",
          "/.syncthing.corvelle-00000000000000cc~inside.txt.tmp",
          "/sub/.davput-0123456789abcdef.tmp", "/.deep.txt.part-0123456789abcdef"}) {
        // For the nested case this creates the temporary directory and "deep" inside it, so the
        // sweep meets a whole tree under one temporary name.
        stdfs::create_directories(stdfs::path(root + name).parent_path());
        write(root + name, "leftover");
    }
    // Given back: an entry set aside whose name is free.
    stdfs::create_directories(root + "/sub/.syncthing.corvelle-00000000000000bb~gone.d/x");
    // The nested file lets the test see that the tree comes back complete. The part between "~"
    // and ".tmp" is the name to restore, here "gone", and nothing in sub uses it.
    write(root + "/sub/.syncthing.corvelle-00000000000000bb~gone.d/x/f", "old");
    ::rename((root + "/sub/.syncthing.corvelle-00000000000000bb~gone.d").c_str(),
             (root + "/sub/.syncthing.corvelle-00000000000000bb~gone.tmp").c_str());
    // Kept: the sync engine's own temporaries, names that only look alike,
    // and anything behind a symbolic link.
    const std::vector<std::string> kept = {".syncthing.photo.jpg.tmp", ".davput-notes.tmp",
                                           "x.part-0123456789abcdef",
                                           ".syncthing.corvelle-0123.tmp"};
    for (const auto& name : kept)
        write(root + "/" + name, "mine");
    // Has the same name as a leftover that is removed from the root, so it survives only if the
    // sweep does not follow the "outside" link made next.
    write(box_ + "/b/.syncthing.corvelle-0123456789abcdef.tmp", "not below the root");
    link("../b", "outside");

    // Taken after the leftovers are written, because the sweep spares entries younger than the
    // time it is given. An earlier reading would leave them in place.
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto early = SweepTemporaries(root, {0, 0}, 1000);  // all of it younger than that
    ASSERT_TRUE(early);
    EXPECT_EQ(early->removed + early->restored, 0u);
    // Running into the entry limit is not an error: the call succeeds and reports through the
    // complete flag that it stopped early.
    auto cut = SweepTemporaries(root, now, 0);  // no entry may be looked at
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->complete);
    EXPECT_EQ(cut->removed + cut->restored, 0u);

    auto swept = SweepTemporaries(root, now, 1000);
    ASSERT_TRUE(swept) << swept.error().message();
    EXPECT_TRUE(swept->complete);
    // One for each name in the first loop, counting the tree as a single entry even though it
    // holds a directory and a file.
    EXPECT_EQ(swept->removed, 5u);
    EXPECT_EQ(swept->restored, 1u);
    std::vector<std::string> top = kept;
    for (const char* name : {"inside.txt", "outside", "sub"})
        top.push_back(name);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(namesIn(root), top);
    // Both the temporary tree and the leftover file in sub are gone, while the restored entry
    // stands under its own name.
    EXPECT_EQ(namesIn(root + "/sub"), (std::vector<std::string>{"deep.txt", "gone"}));
    EXPECT_EQ(read(root + "/sub/gone/x/f"), "old");
    EXPECT_EQ(read(box_ + "/b/.syncthing.corvelle-0123456789abcdef.tmp"), "not below the root");
    // A root that cannot be found is reported as a failure, not as a sweep that found nothing.
    EXPECT_FALSE(SweepTemporaries(box_ + "/missing", now, 10));
}

TEST_F(ScopedFsTest, ARootThatDoesNotExistYetFailsAsMissing) {
    // A view can be made before its directory exists. The same object works once the directory
    // appears, so the root has to be looked up when an operation runs and a failed lookup must not
    // be remembered.
    auto fs = NewOsFs(box_ + "/later");
    auto st = fs->stat("/");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(std::errc::no_such_file_or_directory));
    stdfs::create_directories(box_ + "/later");
    EXPECT_TRUE(fs->stat("/"));
}

TEST_F(ScopedFsTest, FaultyFsFailsTheChosenOperationOnly) {
    // Operations are counted from one and the second is to fail. The wrapper must stop it before
    // it reaches the real filesystem, which is why "/two" does not exist afterwards.
    FaultyFs faulty(fs_, 2, std::make_error_code(std::errc::no_space_on_device));
    EXPECT_TRUE(faulty.mkdir("/one", 0755));
    auto second = faulty.mkdir("/two", 0755);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(std::errc::no_space_on_device));
    EXPECT_FALSE(stdfs::exists(box_ + "/a/two"));
    EXPECT_TRUE(faulty.mkdir("/three", 0755));
    EXPECT_EQ(faulty.operations(), 3);

    // A writer's writes and commit are operations too.
    FaultyFs full(fs_, 3, std::make_error_code(std::errc::no_space_on_device));
    auto writer = full.createWriter("/inside.txt", 0644);
    ASSERT_TRUE(writer);
    EXPECT_TRUE((*writer)->write("a"));
    auto failed = (*writer)->write("b");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(isNoSpace(failed.error()));
    EXPECT_TRUE((*writer)->commit());
    EXPECT_EQ(read(box_ + "/a/inside.txt"), "a");
    // createWriter is the first operation, the write of "a" the second, the failed write of "b"
    // the third and the commit the fourth. The failed write adds nothing and does not block the
    // commit, so the file holds just "a".
    EXPECT_EQ(full.operations(), 4);

    // With the last argument true the failure persists: the chosen operation and the ones after it
    // fail, here from the first one on.
    FaultyFs sticky(fs_, 1, std::make_error_code(std::errc::io_error), true);
    EXPECT_FALSE(sticky.stat("/inside.txt"));
    EXPECT_FALSE(sticky.readDir("/"));
    EXPECT_FALSE(sticky.open("/inside.txt", O_RDONLY));
    EXPECT_EQ(sticky.rootPath(), box_ + "/a");
}

}  // namespace
}  // namespace corvelle::fm::scopedfs
