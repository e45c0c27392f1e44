/*
 * Tests copying and replacing writes against a real temporary directory. Files are prepared and
 * inspected directly on disk, while the calls under test go through the scoped filesystem in root.
 * Failures come from a source that breaks off or from a FaultyFs wrapped around root, and a sorted
 * listing of the directory then shows whether anything was left behind.
 */
#include "Process/filemanager/fileutils/fileutils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Process/filemanager/storage/test_dir.h"

namespace corvelle::fm::fileutils {
namespace {

namespace fs = std::filesystem;
using storage::readBytes;

// Each test gets a fresh directory with root scoped to it. The helpers bypass root, so a fault in
// the scoped filesystem cannot hide itself from the checks.
class FileUtils : public ::testing::Test {
  protected:
    void SetUp() override { root = scopedfs::NewOsFs(dir.path()); }

    void write(const std::string& name, const std::string& data) {
        fs::create_directories(fs::path(dir / name).parent_path());
        storage::writeBytes(dir / name, data);
    }
    mode_t permOf(const std::string& name) {
        struct stat st;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a function that returns one.
        EXPECT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        return st.st_mode & 0777;
    }
    // Every name below dir, relative, sorted.
    std::vector<std::string> tree() {
        std::vector<std::string> names;
        // The iterator lists a symbolic link to a directory but does not enter it, and its order
        // is unspecified, hence the sort.
        for (auto& e : fs::recursive_directory_iterator(dir.path()))
            names.push_back(fs::relative(e.path(), dir.path()).string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A source that gives `chunks` and then fails.
    static Source failingAfter(std::vector<std::string> chunks) {
        // The position is shared through a pointer because a std::function may be copied; copies
        // then continue the same sequence instead of starting again.
        auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(chunks, 0);
        return [state](char* buffer, size_t size) -> Result<size_t> {
            if (state->second == state->first.size())
                return fail("read body: connection reset");
            const std::string& c = state->first[state->second++];
            // A chunk longer than the buffer would lose its tail, since the index has already
            // moved on; keep chunks below kCopyBuffer.
            size_t n = std::min(size, c.size());
            std::copy_n(c.data(), n, buffer);
            return n;
        };
    }

    // Declared before root, so that root is destroyed first, while the directory still exists.
    storage::TempDir dir;
    std::shared_ptr<scopedfs::FileSystem> root;
};

TEST_F(FileUtils, CopyFileKeepsPermissionBitsAndCreatesParents) {
    write("src.sh", "#!/bin/sh\n");
    ::chmod((dir / "src.sh").c_str(), 0750);
    ASSERT_TRUE(Copy(*root, "/src.sh", "/new/deep/dst.sh"));
    EXPECT_EQ(readBytes(dir / "new/deep/dst.sh"), "#!/bin/sh\n");
    // The bits must come from the source file, as no mode is passed and no earlier destination
    // exists.
    EXPECT_EQ(permOf("new/deep/dst.sh"), 0750u);
}

TEST_F(FileUtils, CopyDirMergesAndKeepsDirectoryBits) {
    write("a/one.txt", "1");
    write("a/sub/two.txt", "2");
    ::chmod((dir / "a/sub").c_str(), 0750);
    write("b/one.txt", "old");
    write("b/keep.txt", "keep");
    ASSERT_TRUE(Copy(*root, "a", "//b/"));  // paths are cleaned
    EXPECT_EQ(readBytes(dir / "b/one.txt"), "1");
    EXPECT_EQ(readBytes(dir / "b/sub/two.txt"), "2");
    // Present only in the destination, so it shows that copying merges and does not clear the
    // directory first.
    EXPECT_EQ(readBytes(dir / "b/keep.txt"), "keep");
    EXPECT_EQ(permOf("b/sub"), 0750u);
    // This time the destination does not exist, so the whole tree has to be made.
    ASSERT_TRUE(Copy(*root, "/a", "/c"));
    EXPECT_EQ(readBytes(dir / "c/sub/two.txt"), "2");
}

TEST_F(FileUtils, RefusedCopies) {
    write("a/x.txt", "x");
    // In order: the root as source, the root as destination, an empty source that cleans to the
    // root, the same path in another spelling, and two destinations inside the source, one of them
    // deeper.
    const std::pair<std::string, std::string> cases[] = {
        {"/", "/b"}, {"/a", "/"}, {"", "/b"}, {"/a", "/a/."}, {"/a", "/a/inside"}, {"/a", "/a/b/c"},
    };
    auto before = tree();
    for (const auto& [from, to] : cases) {
        auto r = Copy(*root, from, to);
        ASSERT_FALSE(r) << from << " -> " << to;
        EXPECT_TRUE(r.error().is(std::errc::invalid_argument)) << from << " -> " << to;
    }
    // The refusal must come before any directory is made, so the listing stays identical.
    EXPECT_EQ(tree(), before);
    // A sibling that only shares the name's beginning is no copy into itself.
    EXPECT_TRUE(Copy(*root, "/a", "/ab"));
    auto missing = Copy(*root, "/nothing", "/b");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST_F(FileUtils, CopyDirCollectsFailuresAndCopiesTheRest) {
    write("a/1.txt", "1");
    write("a/z/3.txt", "3");
    write("target/t", "t");
    // Link targets resolve from the directory holding the link, so "../target" seen from "a" is
    // the sibling tree written above.
    fs::create_directory_symlink("../target", dir / "a/dirlink");
    fs::create_symlink("nowhere", dir / "a/dangling");
    fs::create_symlink("1.txt", dir / "a/filelink");
    auto r = Copy(*root, "/a", "/b");
    ASSERT_FALSE(r);
    const std::string& text = r.error().message();
    // One line each for the refused directory link and the dangling link, whose stat fails. The
    // file link is no failure.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_NE(text.find("/a/dangling"), std::string::npos) << text;
    EXPECT_NE(text.find("/a/dirlink"), std::string::npos) << text;
    EXPECT_EQ(readBytes(dir / "b/1.txt"), "1");
    EXPECT_EQ(readBytes(dir / "b/z/3.txt"), "3");
    // symlink_status looks at the entry itself; plain status would follow a link and could not
    // tell a copied link from a copied file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "b/filelink")));
    EXPECT_EQ(readBytes(dir / "b/filelink"), "1");
    // Looking at the entry itself also catches a dangling link, which a following check would
    // report as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "b/dirlink")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "b/dangling")));
}

TEST_F(FileUtils, FailedWritesKeepTheOldFile) {
    write("d/f.txt", "old content");
    ::chmod((dir / "d/f.txt").c_str(), 0604);
    // Both chunks are written before the source fails, so this breaks off in the middle of the
    // content, not at its start.
    auto r = WriteFile(*root, "/d/f.txt", failingAfter({"new ", "partial"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read body: connection reset");
    EXPECT_EQ(readBytes(dir / "d/f.txt"), "old content");
    EXPECT_EQ(tree(), (std::vector<std::string>{"d", "d/f.txt"}));

    // The rename into place fails: still the old file, no leftover.
    auto probe = std::make_shared<scopedfs::FaultyFs>(root, 1000);
    std::string copyData = "copied";
    write("src.txt", copyData);
    ASSERT_TRUE(Copy(*probe, "/src.txt", "/d/f.txt"));
    int renameAt = probe->operations();  // the last operation of a copy
    // The counting run replaced the file, so the old content has to be put back before the failing
    // runs.
    write("d/f.txt", "old content");
    auto faulty = std::make_shared<scopedfs::FaultyFs>(root, renameAt);
    auto c = Copy(*faulty, "/src.txt", "/d/f.txt");
    ASSERT_FALSE(c);
    EXPECT_EQ(readBytes(dir / "d/f.txt"), "old content");
    EXPECT_EQ(tree(), (std::vector<std::string>{"d", "d/f.txt", "src.txt"}));

    // A full disk at any step of the copy, its write included: the same.
    for (int failAt = 1; failAt <= renameAt; ++failAt) {
        auto full = std::make_shared<scopedfs::FaultyFs>(
            root, failAt, std::make_error_code(std::errc::no_space_on_device));
        auto f = Copy(*full, "/src.txt", "/d/f.txt");
        ASSERT_FALSE(f) << failAt;
        EXPECT_TRUE(scopedfs::isNoSpace(f.error())) << failAt << ": " << f.error().message();
        EXPECT_EQ(readBytes(dir / "d/f.txt"), "old content") << failAt;
        EXPECT_EQ(tree(), (std::vector<std::string>{"d", "d/f.txt", "src.txt"})) << failAt;
    }

    // Success replaces the content and keeps the old file's permission bits.
    ::chmod((dir / "d/f.txt").c_str(), 0604);
    std::string data = "fresh";
    bool given = false;
    // The state lives outside the lambda and is held by reference, so the second call sees `given`
    // set and reports the end of the data.
    Source once = [&](char* buffer, size_t) -> Result<size_t> {
        if (given)
            return size_t{0};
        given = true;
        std::copy(data.begin(), data.end(), buffer);
        return data.size();
    };
    auto st = WriteFile(*root, "/d/f.txt", once);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->st_size, 5);
    EXPECT_EQ(readBytes(dir / "d/f.txt"), "fresh");
    // No mode was passed, so 0604 can only come from the file that was replaced.
    EXPECT_EQ(permOf("d/f.txt"), 0604u);
}

TEST_F(FileUtils, FailedWriteOfNewFileLeavesNothing) {
    write("keep/x", "x");
    // Two directories are missing here. Both must go again, while "keep" stays because it was
    // there before.
    auto r = WriteFile(*root, "/keep/new/deeper/f.txt", failingAfter({"abc"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(tree(), (std::vector<std::string>{"keep", "keep/x"}));
    // The parent is the root, so no directory is made and there is none to remove.
    auto top = WriteFile(*root, "/n.txt", failingAfter({"abc"}));
    ASSERT_FALSE(top);
    EXPECT_EQ(tree(), (std::vector<std::string>{"keep", "keep/x"}));
}

TEST_F(FileUtils, LargeCopyStreams) {
    // Three full buffers and 17 bytes, 786449 in all, so the copy needs several rounds and a short
    // last one. The 'X' is the first byte of the second buffer, which makes swapped or repeated
    // chunks visible.
    std::string big(3 * kCopyBuffer + 17, 'q');
    big[kCopyBuffer] = 'X';
    write("big.bin", big);
    ASSERT_TRUE(Copy(*root, "/big.bin", "/big2.bin"));
    EXPECT_EQ(readBytes(dir / "big2.bin"), big);
}

}  // namespace
}  // namespace corvelle::fm::fileutils
