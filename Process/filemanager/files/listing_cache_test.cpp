/*
 * Runs the listing cache against a real directory tree, so the inotify events behind the results
 * come from real file operations. The fixture builds a small tree, and its list helper follows the
 * order the cache needs: begin a ticket, read the listing, then offer an answer to keep, with a
 * hook for a change in between. The tests then alter the tree or tighten a limit and look at what
 * find, keep and size return. Answers are short texts of known length, so byte limits can force
 * particular evictions.
 */
#include "Process/filemanager/files/listing_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Process/filemanager/storage/test_dir.h"

namespace corvelle::fm::files {
namespace {

namespace stdfs = std::filesystem;
using namespace std::string_literals;

// root/docs/a.txt  root/docs/sub/inner.txt  root/other/x.txt
class ListingCacheTest : public ::testing::Test {
  public:
    // Public because the change lambdas call it through a ListingCacheTest reference, and a
    // derived test may not reach protected members that way.
    std::string path(const std::string& name) const { return dir / name; }

  protected:
    void SetUp() override { makeTree(); }

    // The tree as it starts, whatever was there.
    void makeTree() {
        // Only the entries are removed, not the temporary directory itself, so the root path stays
        // usable when a test rebuilds the tree.
        for (const auto& entry : stdfs::directory_iterator(dir.path()))
            stdfs::remove_all(entry.path());
        stdfs::create_directories(dir / "docs/sub");
        stdfs::create_directories(dir / "other");
        storage::writeBytes(dir / "docs/a.txt", "a");
        storage::writeBytes(dir / "docs/sub/inner.txt", "inner");
        storage::writeBytes(dir / "other/x.txt", "x");
        fs = scopedfs::NewOsFs(dir.path());
    }

    // Lists folder and offers the listing to the cache under its own name;
    // `meanwhile` runs between reading the listing and offering it.
    bool list(ListingCache& cache, const std::string& folder,
              const std::function<void()>& meanwhile = {}) {
        // The ticket has to exist before the listing is read, otherwise a change during the read
        // would go unseen. A refused ticket returns false quietly, while a folder that cannot be
        // read also fails the test.
        auto ticket = cache.begin(fs, folder);
        if (!ticket)
            return false;
        auto info = NewFileInfo(FileOptions{fs, folder, true, {}});
        EXPECT_TRUE(info) << folder;
        if (!info || !info->Listing)
            return false;
        if (meanwhile)
            meanwhile();
        // The text is 11 characters plus the folder's name: 16 bytes for /docs, 17 for /other and
        // 20 for /docs/sub. The byte limits in the later tests are chosen around these sizes.
        return cache.keep(std::move(*ticket), folder, *info->Listing, {"listing of " + folder, ""});
    }

    storage::TempDir dir;
    std::shared_ptr<scopedfs::FileSystem> fs;
};

TEST_F(ListingCacheTest, WhatChangesAListingDropsItAndNothingElseDoes) {
    struct Case {
        const char* change;
        std::function<void(const ListingCacheTest&)> make;
        bool dropped;
        const char* listed = "/docs";
    } cases[] = {
        {"a file created", [](const auto& t) { storage::writeBytes(t.path("docs/new.txt"), "n"); },
         true},
        {"a file appended to",
         [](const auto& t) {
             int fd = ::open(t.path("docs/a.txt").c_str(), O_WRONLY | O_APPEND);
             ASSERT_EQ(::write(fd, "more", 4), 4);
             ::close(fd);
         },
         true},
        {"a file's mode", [](const auto& t) { ::chmod(t.path("docs/a.txt").c_str(), 0600); }, true},
        {"a file's time",
         [](const auto& t) {
             struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
             ::utimensat(AT_FDCWD, t.path("docs/a.txt").c_str(), times, 0);
         },
         true},
        {"a file renamed",
         [](const auto& t) { stdfs::rename(t.path("docs/a.txt"), t.path("docs/b.txt")); }, true},
        {"a file removed", [](const auto& t) { stdfs::remove(t.path("docs/a.txt")); }, true},
        {"an entry in a shown folder",
         [](const auto& t) { storage::writeBytes(t.path("docs/sub/new.txt"), "n"); }, true},
        {"a shown folder's mode", [](const auto& t) { ::chmod(t.path("docs/sub").c_str(), 0700); },
         true},
        {"the folder's mode", [](const auto& t) { ::chmod(t.path("docs").c_str(), 0700); }, true},
        {"the folder renamed",
         [](const auto& t) { stdfs::rename(t.path("docs"), t.path("docs2")); }, true},
        {"the folder replaced",
         [](const auto& t) {
             // Afterwards /docs names a folder again, but a new and empty one, so finding that the
             // path still exists would not be enough to keep the answer.
             stdfs::rename(t.path("docs"), t.path("docs2"));
             stdfs::create_directory(t.path("docs"));
         },
         true},
        {"a folder above renamed",
         [](const auto& t) { stdfs::rename(t.path("docs"), t.path("docs2")); }, true, "/docs/sub"},
        {"a folder above replaced by a link",
         [](const auto& t) {
             // The link target is relative to the link's own folder, so /docs/sub still leads to
             // the same files, yet now through a link.
             stdfs::rename(t.path("docs"), t.path("docs2"));
             stdfs::create_directory_symlink("docs2", t.path("docs"));
         },
         true, "/docs/sub"},
        {"a file changed in a folder above",
         [](const auto& t) { storage::writeBytes(t.path("docs/a.txt"), "changed"); }, false,
         "/docs/sub"},
        {"a file written in a shown folder",
         [](const auto& t) { storage::writeBytes(t.path("docs/sub/inner.txt"), "changed"); },
         false},
        {"a file created beside the folder",
         [](const auto& t) { storage::writeBytes(t.path("new.txt"), "n"); }, false},
        {"another folder's file",
         [](const auto& t) { storage::writeBytes(t.path("other/x.txt"), "changed"); }, false},
        {"another folder renamed",
         [](const auto& t) { stdfs::rename(t.path("other"), t.path("other2")); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // Each case starts from a fresh tree and a cache made after it, so neither an earlier
        // change nor the rebuild itself can be what drops the answer.
        makeTree();
        ListingCache cache;
        ASSERT_TRUE(list(cache, c.listed));
        auto kept = cache.find(c.listed);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->text, "listing of "s + c.listed);
        c.make(*this);
        // Checks both directions: rows marked false fail if the cache drops too much. For
        // instance, new content in docs/sub/inner.txt alters nothing that a listing of /docs shows
        // about sub.
        EXPECT_EQ(cache.find(c.listed) == nullptr, c.dropped);
    }
}

TEST_F(ListingCacheTest, AChangeWhileTheListingIsMadeKeepsNothing) {
    ListingCache cache;
    EXPECT_FALSE(list(cache, "/docs", [&] { storage::writeBytes(path("docs/late.txt"), "l"); }));
    EXPECT_FALSE(list(cache, "/docs", [&] { ::chmod(path("docs/sub").c_str(), 0700); }));
    // An entry made in a shown folder tells nothing to the listed one: the
    // shown folder's time is found changed.
    struct timespec old[2] = {{0, UTIME_OMIT}, {12345, 0}};
    // Moved far into the past before the ticket begins; a tree made moments ago could otherwise
    // give the new entry the same timestamp, and the change would not show.
    ASSERT_EQ(::utimensat(AT_FDCWD, path("docs/sub").c_str(), old, 0), 0);
    EXPECT_FALSE(list(cache, "/docs", [&] { storage::writeBytes(path("docs/sub/late"), "l"); }));
    EXPECT_FALSE(list(cache, "/docs", [&] { stdfs::rename(path("docs"), path("moved")); }));
    EXPECT_EQ(cache.find("/docs"), nullptr);
    EXPECT_EQ(cache.size(), 0u);
    // Made again without a change, it is kept.
    stdfs::rename(path("moved"), path("docs"));
    EXPECT_TRUE(list(cache, "/docs"));
    EXPECT_NE(cache.find("/docs"), nullptr);
}

TEST_F(ListingCacheTest, ListingsThatDependOnMoreAreNotKept) {
    stdfs::create_directory_symlink("docs", path("alias"));
    stdfs::create_directories(path("linked"));
    stdfs::create_symlink("../other/x.txt", path("linked/x.txt"));
    stdfs::create_directories(path("hard"));
    storage::writeBytes(path("hard/x.txt"), "x");
    stdfs::create_hard_link(path("hard/x.txt"), path("hard/y.txt"));
    ListingCache cache;
    EXPECT_FALSE(list(cache, "/alias"));   // reached through a link
    EXPECT_FALSE(list(cache, "/linked"));  // shows a link
    EXPECT_FALSE(list(cache, "/hard"));    // shows a file with another name
    // An ordinary folder is still kept by the same cache, and the size of 1 shows that the
    // refusals left nothing behind.
    EXPECT_TRUE(list(cache, "/other"));
    EXPECT_EQ(cache.size(), 1u);

    // Beyond the limits: an answer too large, too many folders shown.
    ListingCache small(ListingCache::Limits{.answerBytes = 8});
    EXPECT_FALSE(list(small, "/docs"));
    // With no shown folders allowed, /docs fails because of sub, while /other passes because it
    // holds only a file.
    ListingCache narrow(ListingCache::Limits{.folders = 0});
    EXPECT_FALSE(list(narrow, "/docs"));
    EXPECT_TRUE(list(narrow, "/other"));
    // Only so many listings are made to be kept at once.
    ListingCache one(ListingCache::Limits{.making = 1});
    {
        // Takes the only place for as long as the block lasts. Its destructor gives the place back
        // without keep being called, which the listing after the block relies on.
        auto first = one.begin(fs, "/docs");
        ASSERT_TRUE(first);
        EXPECT_FALSE(one.begin(fs, "/other"));
        EXPECT_FALSE(list(one, "/other"));
    }
    EXPECT_TRUE(list(one, "/other"));
}

TEST_F(ListingCacheTest, WatchesAreGivenBackWithTheirListings) {
    // The root, docs and its folder sub: exactly the limit.
    ListingCache cache(ListingCache::Limits{.watches = 4});
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(list(cache, "/docs"));
        ASSERT_NE(cache.find("/docs"), nullptr);
        storage::writeBytes(path("docs/round-" + std::to_string(round)), "r");
        ASSERT_EQ(cache.find("/docs"), nullptr);
    }
    // Kept answers give their watches back to make room, the oldest first.
    ListingCache few(ListingCache::Limits{.watches = 4});
    ASSERT_TRUE(list(few, "/docs"));   // the root, docs and sub
    ASSERT_TRUE(list(few, "/other"));  // and other: all four
    // More than a check: the lookup makes /docs used later than /other, though /docs was kept
    // first.
    ASSERT_NE(few.find("/docs"), nullptr);
    ASSERT_TRUE(list(few, "/docs/sub"));  // /other, used longest ago, goes
    EXPECT_EQ(few.find("/other"), nullptr);
    // All three listings depend on the root, so dropping /other must not take away the root's
    // watch.
    EXPECT_NE(few.find("/docs"), nullptr);
    EXPECT_NE(few.find("/docs/sub"), nullptr);

    // Dropped for room, a listing gives its watches back too.
    ListingCache room(ListingCache::Limits{.bytes = 20, .watches = 4});
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(list(room, "/docs"));
        ASSERT_TRUE(list(room, "/other"));
        EXPECT_EQ(room.size(), 1u);
    }
}

TEST_F(ListingCacheTest, TheLatestAnswerForAKeyWinsAndTheOldestMakeRoom) {
    // The first two answers take 33 bytes. Adding 20 makes 53, over the limit, and dropping the 17
    // of /other brings it to 36.
    ListingCache cache(ListingCache::Limits{.bytes = 40});
    ASSERT_TRUE(list(cache, "/docs"));   // 16 bytes
    ASSERT_TRUE(list(cache, "/other"));  // 17 bytes
    ASSERT_NE(cache.find("/docs"), nullptr);
    ASSERT_TRUE(list(cache, "/docs/sub"));  // 20 bytes: /other was used longest ago
    EXPECT_NE(cache.find("/docs"), nullptr);
    EXPECT_EQ(cache.find("/other"), nullptr);
    EXPECT_NE(cache.find("/docs/sub"), nullptr);

    // Spelled out instead of using list, because the same key needs a different text this time.
    auto ticket = cache.begin(fs, "/docs");
    ASSERT_TRUE(ticket);
    auto info = NewFileInfo(FileOptions{fs, "/docs", true, {}});
    ASSERT_TRUE(info);
    ASSERT_TRUE(cache.keep(std::move(*ticket), "/docs", *info->Listing, {"second", "gz"}));
    auto kept = cache.find("/docs");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text, "second");
    EXPECT_EQ(kept->gzipped, "gz");
}

}  // namespace
}  // namespace corvelle::fm::files
