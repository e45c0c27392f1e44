/*
 * Drives the type cache with invented file statuses and a fixed clock, so no real files or waiting
 * are needed. The helpers build a status last changed an hour before the clock's time and a cache
 * that reads that clock. The tests alter single fields, move the change time across the settling
 * limit, overfill the cache and use it from several threads.
 */
#include "Process/filemanager/files/type_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvelle::fm::files {
namespace {

constexpr time_t kNow = 1700000000;

struct timespec at(time_t seconds) {
    return {seconds, 0};
}

// The status of a settled regular file.
struct stat file(ino_t ino) {
    struct stat st {};
    st.st_dev = 2049;
    st.st_ino = ino;
    st.st_size = 64;
    st.st_mode = S_IFREG | 0644;
    st.st_mtim = {kNow - 3600, 500};
    st.st_ctim = {kNow - 3600, 700};
    return st;
}

// Returned without a copy or move, which the mutex inside the cache would not allow; callers rely
// on the same by initialising from the call.
TypeCache cacheOf(size_t capacity) {
    return TypeCache(capacity, [] { return at(kNow); });
}

TEST(TypeCache, AnyChangeOfTheFileIsAnotherFile) {
    auto cache = cacheOf(16);
    const struct stat st = file(7);
    cache.remember(st, ".jpg", "image");
    ASSERT_EQ(cache.find(st, ".jpg"), "image");

    struct Case {
        const char* what;
        std::function<void(struct stat&)> change;
    };
    const Case cases[] = {
        // Rewritten with the same size: a new modification time.
        {"modification time", [](struct stat& s) { s.st_mtim.tv_nsec += 1; }},
        // Rewritten, its modification time then set back: its status change
        // time still moves.
        {"status change time", [](struct stat& s) { s.st_ctim.tv_sec += 1; }},
        {"size", [](struct stat& s) { s.st_size += 1; }},
        // Replaced by another file (renamed over it).
        {"inode", [](struct stat& s) { s.st_ino += 1; }},
        {"device", [](struct stat& s) { s.st_dev += 1; }},
        {"mode", [](struct stat& s) { s.st_mode = S_IFREG | 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Works on a copy, so each case differs from the remembered status in that one field.
        struct stat changed = st;
        c.change(changed);
        EXPECT_EQ(cache.find(changed, ".jpg"), std::nullopt);
    }
    // The same file under a name with another extension (a hard link).
    EXPECT_EQ(cache.find(st, ".JPG"), std::nullopt);
    EXPECT_EQ(cache.find(st, ""), std::nullopt);
    EXPECT_EQ(cache.find(st, ".jpg"), "image");
}

TEST(TypeCache, AFileChangedMomentsAgoIsNotRemembered) {
    auto cache = cacheOf(16);
    struct stat fresh = file(1);
    // One second before the clock's time, inside the limit of 2; the settled file below sits
    // exactly on the limit and is accepted.
    fresh.st_ctim = at(kNow - TypeCache::kSettleSeconds + 1);
    cache.remember(fresh, "", "text");
    EXPECT_EQ(cache.find(fresh, ""), std::nullopt);
    struct stat settled = file(2);
    settled.st_ctim = at(kNow - TypeCache::kSettleSeconds);
    cache.remember(settled, "", "text");
    EXPECT_EQ(cache.find(settled, ""), "text");
    EXPECT_EQ(cache.size(), 1u);
}

TEST(TypeCache, HoldsAtMostItsCapacityAndKeepsWhatIsUsed) {
    auto cache = cacheOf(8);
    const struct stat used = file(1);
    cache.remember(used, "", "image");
    for (ino_t ino = 100; ino < 200; ++ino) {
        cache.remember(file(ino), "", "blob");
        EXPECT_LE(cache.size(), 8u);
        // This lookup is what keeps the file alive. With 4 files to a generation, adding 103
        // pushes it into the older one, and finding it there moves it back to the newer.
        EXPECT_EQ(cache.find(used, ""), "image") << "after " << ino;
    }
    // The most recent ones are kept, the oldest dropped.
    EXPECT_EQ(cache.find(file(199), ""), "blob");
    EXPECT_EQ(cache.find(file(100), ""), std::nullopt);
    // Remembering again replaces the type.
    cache.remember(used, "", "video");
    EXPECT_EQ(cache.find(used, ""), "video");
}

TEST(TypeCache, SharedByThreads) {
    auto cache = cacheOf(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 2000; ++i) {
                const struct stat st = file(static_cast<ino_t>(t * 1000 + i % 100));
                cache.remember(st, ".t", "text");
                auto found = cache.find(st, ".t");
                // The threads use 400 different files for 64 places, so another thread may push an
                // entry out between the two calls. A miss is accepted, a wrong type is not.
                EXPECT_EQ(found.value_or("text"), "text");
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_LE(cache.size(), 64u);
}

}  // namespace
}  // namespace corvelle::fm::files
