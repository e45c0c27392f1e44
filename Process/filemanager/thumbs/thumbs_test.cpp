// Thumbnails made by libvips from pictures written here, and the cache.
#include "Process/filemanager/thumbs/thumbs.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "Process/filemanager/storage/test_dir.h"
#include "Process/filemanager/thumbs/test_picture.h"

namespace corvelle::fm::thumbs {
namespace {

namespace fs = std::filesystem;
using testing::png;

// The width and height a WebP image states (extended "VP8X", lossy "VP8 " or
// lossless "VP8L").
std::pair<int, int> webpSize(const std::string& data) {
    // The branches below read up to offset 29, so 30 bytes are the least that can be indexed.
    if (data.size() < 30 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WEBP") != 0)
        return {0, 0};
    auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
    if (data.compare(12, 4, "VP8X") == 0) {
        // The extended header keeps each side less one in three bytes, lowest first: a width of
        // 256 is stored as 255, 0, 0.
        return {1 + (byte(24) | byte(25) << 8 | byte(26) << 16),
                1 + (byte(27) | byte(28) << 8 | byte(29) << 16)};
    }
    // The lossy frame header has 14 bits for each side; the mask drops the two scaling bits above
    // them.
    if (data.compare(12, 4, "VP8 ") == 0)
        return {(byte(26) | byte(27) << 8) & 0x3fff, (byte(28) | byte(29) << 8) & 0x3fff};
    if (data.compare(12, 4, "VP8L") == 0) {
        // The lossless header packs width less one and height less one as 14 bits each, right
        // after its signature byte. The last byte is widened first, since shifting it by 24 as an
        // int could reach the sign bit.
        uint32_t bits = byte(21) | byte(22) << 8 | byte(23) << 16 | uint32_t(byte(24)) << 24;
        return {static_cast<int>((bits & 0x3fff) + 1),
                static_cast<int>(((bits >> 14) & 0x3fff) + 1)};
    }
    return {0, 0};
}

// Each test gets a fresh directory, which holds both the pictures and the cache, so no thumbnail
// carries over from one test to another.
class Thumbs : public ::testing::Test {
  protected:
    scopedfs::File write(const std::string& name, const std::string& content) {
        // The temporary stream is closed at the end of this statement, so the content is written
        // out before the file is opened for reading.
        std::ofstream(dir / name, std::ios::binary) << content;
        auto fs = scopedfs::NewOsFs(dir.path());
        auto file = fs->open("/" + name, O_RDONLY);
        EXPECT_TRUE(file) << name;
        return std::move(*file);
    }
    Thumbnails thumbs(uint64_t maxBytes = 1 << 20) {
        // The pixel bound is below the default on purpose: 10,000 × 10,000 is exactly the default
        // 100,000,000, and only more than the bound is refused. Thumbnails holds mutexes and
        // cannot be moved, so it has to be returned as a temporary built in place.
        return Thumbnails(
            {.dir = dir / "cache.thumbs", .maxBytes = maxBytes, .maxPixels = 50'000'000});
    }
    storage::TempDir dir;
};

// 100000 is a valid number above all edges and gives 512, while the twenty nines overflow int and
// count as malformed, giving 256.
TEST(FitEdge, RoundsUpToAnEdgeMade) {
    struct Case {
        std::string requested;
        int edge;
    } cases[] = {{"", 256},    {"abc", 256}, {"-5", 256},     {"0", 256},
                 {"1", 128},   {"128", 128}, {"129", 256},    {"256", 256},
                 {"300", 512}, {"512", 512}, {"100000", 512}, {"99999999999999999999", 256},
                 {"96px", 256}};
    for (const auto& c : cases)
        EXPECT_EQ(fitEdge(c.requested), c.edge) << c.requested;
}

TEST(Key, ChangesWithTheFileAndTheEdgeOnly) {
    struct stat st {};
    st.st_dev = 1;
    st.st_ino = 2;
    st.st_mtim = {1000, 5};
    st.st_size = 300;
    std::string base = key("/srv/a/x.png", st, 256);
    EXPECT_EQ(base.size(), 32u);
    EXPECT_EQ(key("/srv/a/x.png", st, 256), base);
    EXPECT_NE(key("/srv/b/x.png", st, 256), base);
    EXPECT_NE(key("/srv/a/x.png", st, 512), base);
    for (auto change : std::vector<std::function<void(struct stat&)>>{
             [](struct stat& s) { s.st_mtim.tv_nsec++; },
             [](struct stat& s) { s.st_mtim.tv_sec++; }, [](struct stat& s) { s.st_size++; },
             [](struct stat& s) { s.st_ino++; }, [](struct stat& s) { s.st_dev++; }}) {
        // Starts from the original each time, so each comparison has exactly one field changed.
        struct stat changed = st;
        change(changed);
        EXPECT_NE(key("/srv/a/x.png", changed, 256), base);
    }
}

TEST_F(Thumbs, PicturesFitTheEdgeAndAreNeverEnlarged) {
    auto t = thumbs();
    // 300 × 900 at 128 is bound by its height: 300 × 128 / 900 is 42.67, rounded to 43. 100 × 50
    // already fits 512 and keeps its size.
    struct Case {
        uint32_t width, height;
        int edge;
        std::pair<int, int> expected;
    } cases[] = {
        {800, 400, 256, {256, 128}},
        {300, 900, 128, {43, 128}},
        {100, 50, 512, {100, 50}},
    };
    for (const auto& c : cases) {
        auto file = write("p.png", png(c.width, c.height));
        // Given back at the end of each round, so the loop needs only one place.
        auto job = t.job();
        ASSERT_TRUE(job);
        auto made = t.make(file, c.edge);
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(webpSize(*made), c.expected) << c.width << "x" << c.height << " at " << c.edge;
    }
}

TEST_F(Thumbs, UntrustedInputFailsAsAValue) {
    auto t = thumbs();
    std::string good = png(64, 64);
    // Byte 41 is the first compressed one: 8 of signature, 25 of IHDR, then 8 for the length and
    // type of IDAT. The last 16 are the checksum of IDAT and the whole of IEND. The header thus
    // stays valid and the loader is still found, so the failure comes from decoding. Cutting at 60
    // likewise keeps the header and 19 compressed bytes.
    std::string corrupt = good;
    // The compressed rows overwritten: a valid header over broken data.
    for (size_t i = 41; i < corrupt.size() - 16; ++i)
        corrupt[i] = static_cast<char>(i * 7);
    struct Case {
        std::string name;
        std::string content;
        std::errc error;
    } cases[] = {
        {"text.png", "just some text, not a picture", std::errc::not_supported},
        {"empty.png", "", std::errc::not_supported},
        {"truncated.png", good.substr(0, 60), std::errc::bad_message},
        {"corrupt.png", corrupt, std::errc::bad_message},
        // 10,000 × 10,000 pixels as the header says: refused before
        // anything is decoded.
        {"huge.png", png(10000, 10000, std::string(16, '\0')), std::errc::value_too_large},
        // A format whose loader is not used for untrusted input.
        {"a.ppm", "P3\n2 2\n255\n0 0 0 255 255 255 0 0 0 255 255 255\n", std::errc::not_supported},
    };
    for (const auto& c : cases) {
        auto file = write(c.name, c.content);
        auto made = t.make(file, 256);
        ASSERT_FALSE(made) << c.name;
        EXPECT_TRUE(made.error().is(c.error)) << c.name << ": " << made.error().message();
    }
    // And the next picture is made as usual.
    auto file = write("good.png", good);
    EXPECT_TRUE(t.make(file, 128));
}

TEST_F(Thumbs, CacheKeepsThumbnailsAndDropsTheOldestBeyondItsBound) {
    auto t = thumbs(10000);
    // A lookup before the first store makes the directory and finds nothing, which is a success
    // holding no value.
    EXPECT_EQ(*t.cached("k0"), std::nullopt);
    for (int i = 0; i < 5; ++i) {
        // The cache does not look at the content, so any bytes will do; a letter for each key
        // shows which one comes back.
        ASSERT_TRUE(t.store("k" + std::to_string(i), std::string(3000, char('a' + i))));
        // Distinct modification times order them.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Past 10,000 bytes (at the fourth) the oldest went until at most 7,500
    // remained; the fifth fit again.
    EXPECT_EQ(*t.cached("k0"), std::nullopt);
    EXPECT_EQ(*t.cached("k1"), std::nullopt);
    EXPECT_EQ(*t.cached("k2"), std::string(3000, 'c'));
    EXPECT_EQ(*t.cached("k4"), std::string(3000, 'e'));
    uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(dir / "cache.thumbs"))
        total += e.file_size();
    // k2 and k3 were left with 6,000 bytes, and k4 brought 3,000 more, still within the bound.
    EXPECT_EQ(total, 9000u);
    EXPECT_EQ(fs::status(dir / "cache.thumbs").permissions() & fs::perms::all,
              fs::perms::owner_all);

    // Another instance over the same directory counts what is there.
    auto again = thumbs(10000);
    // The first use finds 9,000 bytes on disk. With k5 that is 12,000, so k2 and k3 go, leaving
    // 6,000; had it started from zero, nothing would have been removed.
    ASSERT_TRUE(again.store("k5", std::string(3000, 'f')));
    EXPECT_EQ(*again.cached("k2"), std::nullopt);
    EXPECT_EQ(*again.cached("k3"), std::nullopt);
    EXPECT_EQ(*again.cached("k4"), std::string(3000, 'e'));
    EXPECT_EQ(*again.cached("k5"), std::string(3000, 'f'));
}

TEST_F(Thumbs, JobsAreBoundedAndRefusedBeyondTheWaitingLimit) {
    Thumbnails t({.dir = dir / "c", .jobs = 1, .waiting = 1});
    auto first = t.job();
    ASSERT_TRUE(first);
    // Two more while the first runs: one waits for it, the other is refused.
    std::atomic<int> got{0}, refused{0};
    auto ask = [&] {
        // The job is a temporary that ends with the condition, so a thread that gets the place
        // gives it back at once.
        if (t.job())
            ++got;
        else
            ++refused;
    };
    std::thread a(ask), b(ask);
    // A refusal needs one thread already waiting, so once it is seen the other thread is asleep in
    // job(), and the place is still held by first. That makes the check for zero below certain,
    // not a matter of timing.
    while (refused == 0)
        std::this_thread::yield();
    EXPECT_EQ(got, 0);
    // Ends the first job, which wakes the waiter; without it the join would last until the wait
    // timed out.
    first.reset();
    a.join();
    b.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(refused, 1);
}

}  // namespace
}  // namespace corvelle::fm::thumbs
