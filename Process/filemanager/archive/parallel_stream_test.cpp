// The parallel streams are read back with zlib's inflate, libbzip2, liblzma
// and liblz4 (and GNU gzip, bzip2, xz and lz4 where installed), which must
// find one gzip member, bzip2 or xz stream or LZ4 frame holding exactly the
// input.
#include "Process/filemanager/archive/parallel_stream.h"

#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Process/filemanager/archive/block_codecs.h"
#include "Process/filemanager/storage/test_dir.h"

namespace corvelle::fm::archive {
namespace {

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// Words in a random order: compressible, with matches at every distance.
std::string text(size_t n, unsigned seed) {
    static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "file ", "stream "};
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n)
        s += kWords[gen() % 6];
    s.resize(n);
    return s;
}

struct Inflated {
    std::string data;
    std::string error;
    size_t members = 0;
};

// Every gzip member in `in`, one after the other.
Inflated gunzip(std::string_view in) {
    Inflated out;
    while (!in.empty()) {
        z_stream z{};
        if (inflateInit2(&z, 16 + 15) != Z_OK) {
            out.error = "init";
            return out;
        }
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        char buf[65536];
        int rc;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            rc = inflate(&z, Z_NO_FLUSH);
            out.data.append(buf, sizeof buf - z.avail_out);
        } while (rc == Z_OK);
        size_t used = in.size() - z.avail_in;
        inflateEnd(&z);
        if (rc != Z_STREAM_END) {
            out.error = "inflate: " + std::to_string(rc);
            return out;
        }
        ++out.members;
        in.remove_prefix(used);
    }
    return out;
}

// One xz stream, which must be all of `in`; the decoder checks the blocks
// against the index and their CRC-64s.
Inflated unxz(std::string_view in) {
    Inflated out;
    out.data.resize(in.size() * 4 + 1000000);
    size_t inPos = 0, outPos = 0;
    uint64_t memlimit = UINT64_MAX;
    lzma_ret rc = lzma_stream_buffer_decode(
        &memlimit, 0, nullptr, reinterpret_cast<const uint8_t*>(in.data()), &inPos, in.size(),
        reinterpret_cast<uint8_t*>(out.data.data()), &outPos, out.data.size());
    out.data.resize(outPos);
    if (rc != LZMA_OK)
        out.error = "decode: " + std::to_string(rc);
    else if (inPos != in.size())
        out.error = "bytes after the stream";
    else
        out.members = 1;
    return out;
}

// One bzip2 stream, which must be all of `in`; the decoder checks every
// block's CRC and the stream's.
Inflated unbzip2(std::string_view in) {
    Inflated out;
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) {
        out.error = "init";
        return out;
    }
    z.next_in = const_cast<char*>(in.data());
    z.avail_in = static_cast<unsigned>(in.size());
    char buf[65536];
    int rc;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = BZ2_bzDecompress(&z);
        out.data.append(buf, sizeof buf - z.avail_out);
    } while (rc == BZ_OK && (z.avail_in > 0 || z.avail_out == 0));
    if (rc != BZ_STREAM_END)
        out.error = "decompress: " + std::to_string(rc);
    else if (z.avail_in != 0)
        out.error = "bytes after the stream";
    else
        out.members = 1;
    BZ2_bzDecompressEnd(&z);
    return out;
}

// One LZ4 frame, which must be all of `in`; the decoder checks the header's
// and the content's checksums.
Inflated unlz4(std::string_view in) {
    Inflated out;
    LZ4F_dctx* ctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) {
        out.error = "init";
        return out;
    }
    char buf[65536];
    while (true) {
        size_t produced = sizeof buf, consumed = in.size();
        size_t rc = LZ4F_decompress(ctx, buf, &produced, in.data(), &consumed, nullptr);
        if (LZ4F_isError(rc)) {
            out.error = LZ4F_getErrorName(rc);
            break;
        }
        out.data.append(buf, produced);
        in.remove_prefix(consumed);
        if (rc == 0) {
            if (!in.empty())
                out.error = "bytes after the frame";
            else
                out.members = 1;
            break;
        }
        if (in.empty() && produced == 0) {
            out.error = "frame cut short";
            break;
        }
    }
    LZ4F_freeDecompressionContext(ctx);
    return out;
}

// One pass of zlib at the same level, for comparing sizes.
size_t serialSize(const std::string& data, int level) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
    return size;
}

std::string compress(CompressPool& pool, std::shared_ptr<BlockCodec> codec,
                     const std::string& input, ParallelStream::Options options, size_t piece) {
    std::string out;
    ParallelStream gz(
        pool, std::move(codec),
        [&](std::string_view d) -> Result<> {
            out += d;
            return {};
        },
        options);
    for (size_t at = 0; at < input.size(); at += piece)
        EXPECT_TRUE(gz.write(std::string_view(input).substr(at, piece)));
    EXPECT_TRUE(gz.finish());
    return out;
}

// Holds the pool's threads until opened, so that blocks stay queued.
class Gate {
  public:
    void block(CompressPool& pool, size_t threads) {
        for (size_t i = 0; i < threads; ++i) {
            pool.submit([this] {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return open_; });
            });
        }
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(ParallelGzip, OneMemberHoldingExactlyTheInput) {
    const size_t block = 64 * 1024;
    struct Case {
        const char* name;
        std::string input;
        size_t blockSize;
        size_t piece;  // the writes' size
    };
    std::vector<Case> cases = {
        {"empty", "", block, 1},
        {"one byte", "x", block, 1},
        {"tiny", "a tiny file\n", block, 5},
        {"one block less a byte", text(block - 1, 1), block, 4096},
        {"exactly one block", text(block, 2), block, block},
        {"exactly three blocks", text(3 * block, 3), block, 1000},
        {"three blocks and a byte", text(3 * block + 1, 4), block, 7777},
        {"many blocks of text", text(40 * block + 123, 5), block, 100000},
        {"incompressible", randomBytes(9 * block + 17, 6), block, 65536},
        // Blocks shorter than the window: the dictionary spans several.
        {"small blocks", text(300000, 7), 1000, 333},
        {"one-byte blocks", text(3000, 8), 1, 10},
    };
    CompressPool pool(3);
    storage::TempDir dir;
    bool haveGzip = ::access("/usr/bin/gzip", X_OK) == 0 || ::access("/bin/gzip", X_OK) == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t inFlight : {1, 4}) {
            std::string out = compress(pool, GzipCodec(6), c.input,
                                       {.blockSize = c.blockSize, .inFlight = inFlight}, c.piece);
            ASSERT_GE(out.size(), 18u);
            EXPECT_EQ(out.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
            auto back = gunzip(out);
            ASSERT_EQ(back.error, "");
            EXPECT_EQ(back.members, 1u);
            EXPECT_TRUE(back.data == c.input);
            if (haveGzip && inFlight == 4) {
                std::ofstream(dir / "out.gz", std::ios::binary) << out;
                std::ofstream(dir / "in", std::ios::binary) << c.input;
                std::string cmd = "gzip -t '" + dir / "out.gz" + "' && gzip -dc '" +
                                  dir / "out.gz" + "' | cmp -s - '" + dir / "in" + "'";
                EXPECT_EQ(std::system(cmd.c_str()), 0);
            }
        }
    }
}

TEST(ParallelGzip, MatchesReachAcrossBlocks) {
    // Random bytes repeated at a distance longer than a block: each block
    // is made of matches into the one before only if it was primed with it.
    // Then the stream is as small as one pass but for each block's tables
    // and flush marker; without it, every block would cost its length.
    std::string unit = randomBytes(6000, 9), input;
    for (int i = 0; i < 150; ++i)
        input += unit;
    const size_t blockSize = 4096, blocks = input.size() / blockSize + 1;
    CompressPool pool(2);
    std::string out = compress(pool, GzipCodec(6), input, {.blockSize = blockSize}, 50000);
    ASSERT_EQ(gunzip(out).data, input);
    size_t serial = serialSize(input, 6);
    EXPECT_LT(out.size(), serial + 64 * blocks) << "serial " << serial;
}

// Blocks that deflate could not shrink (already compressed or random data)
// are stored as they are, which costs 5 bytes per 64 KiB; anything with
// matches to make or skewed bytes is still deflated.
TEST(ParallelGzip, IncompressibleBlocksAreStoredTheRestDeflated) {
    const size_t block = 128 * 1024;
    const std::string noise = randomBytes(20000, 12);
    struct Case {
        const char* name;
        std::string input;
        bool stored;
    };
    std::vector<Case> cases = {
        {"random", randomBytes(8 * block, 10), true},
        {"random, last block short", randomBytes(3 * block + 50000, 11), true},
        // A repeat within the window, inside a block and across blocks.
        {"random repeated", noise + noise + noise + noise + noise + noise + noise, false},
        {"random with a quarter text",
         randomBytes(3 * block / 4, 13) + text(block / 4, 14) + randomBytes(3 * block / 4, 15),
         false},
        // Few distinct byte values: Huffman codes alone shrink it.
        {"random hex digits",
         [] {
             std::string s = randomBytes(4 * block, 16);
             for (auto& c : s)
                 c = "0123456789abcdef"[static_cast<unsigned char>(c) % 16];
             return s;
         }(),
         false},
    };
    CompressPool pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = compress(pool, GzipCodec(6), c.input, {.blockSize = block}, 65536);
        auto back = gunzip(out);
        ASSERT_EQ(back.error, "");
        EXPECT_TRUE(back.data == c.input);
        // 10 bytes of header, 8 of trailer, 5 per stored block of 64 KiB,
        // and the end of the stream (at most one more block's 5).
        const size_t blocks = (c.input.size() + block - 1) / block;
        const size_t storedSize = c.input.size() + 18 + 5 * (3 * blocks + 1);
        if (c.stored)
            EXPECT_LE(out.size(), storedSize);
        else
            EXPECT_LT(out.size(), c.input.size() * 9 / 10);
    }
}

// A consumer that stops reading: the sink blocks on its first call. The
// writer may have taken no more than the blocks in flight and the one being
// filled.
TEST(ParallelGzip, StalledConsumerBoundsTheBlocksInFlight) {
    const size_t blockSize = 8192, inFlight = 3, piece = 1000;
    CompressPool pool(2);
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<size_t> accepted{0};
    std::string input = text(200 * blockSize, 10), out;
    std::shared_ptr<const ParallelStream::Counters> counters;
    std::thread writer([&] {
        ParallelStream gz(pool, GzipCodec(6),
                          [&](std::string_view d) -> Result<> {
                              std::unique_lock lock(mutex);
                              entered = true;
                              cv.notify_all();
                              cv.wait(lock, [&] { return release; });
                              out += d;
                              return {};
                          },
                          {.blockSize = blockSize, .inFlight = inFlight});
        {
            std::lock_guard lock(mutex);
            counters = gz.counters();
        }
        for (size_t at = 0; at < input.size(); at += piece) {
            ASSERT_TRUE(gz.write(std::string_view(input).substr(at, piece)));
            accepted += piece;
        }
        ASSERT_TRUE(gz.finish());
    });
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return entered; });
        EXPECT_LE(counters->peakInFlight.load(), inFlight);
        EXPECT_LE(accepted.load(), (inFlight + 1) * blockSize);
        EXPECT_LE(counters->compressed.load(), inFlight);
        release = true;
        cv.notify_all();
    }
    writer.join();
    EXPECT_EQ(counters->peakInFlight.load(), inFlight);
    EXPECT_EQ(gunzip(out).data, input);
}

// A request that ends early: blocks no thread has started are skipped, by a
// stream dropped without finish as by one whose sink failed.
TEST(ParallelGzip, CancelledStreamSkipsQueuedBlocks) {
    const size_t blockSize = 4096;
    std::string input = text(5 * blockSize, 11);
    struct Case {
        const char* name;
        bool sinkFails;
        size_t deflated;  // by the writer itself before the failure showed
        size_t skipped;
    };
    for (const Case& c : {Case{"dropped", false, 0, 5}, Case{"sink failed", true, 1, 3}}) {
        SCOPED_TRACE(c.name);
        std::optional<CompressPool> pool(std::in_place, 1);
        Gate gate;
        gate.block(*pool, 1);
        std::shared_ptr<const ParallelStream::Counters> counters;
        {
            ParallelStream gz(*pool, GzipCodec(6),
                              [&](std::string_view) -> Result<> {
                                  if (c.sinkFails)
                                      return fail("client went away");
                                  return {};
                              },
                              {.blockSize = blockSize, .inFlight = c.sinkFails ? 4u : 8u});
            counters = gz.counters();
            auto written = gz.write(input);
            if (c.sinkFails) {
                ASSERT_FALSE(written);
                EXPECT_EQ(written.error().message(), "client went away");
                auto again = gz.write("more");
                ASSERT_FALSE(again);
                EXPECT_EQ(again.error().message(), "client went away");
                EXPECT_FALSE(gz.finish());
            } else {
                ASSERT_TRUE(written);
            }
        }
        gate.open();
        pool.reset();  // runs what is queued and waits for it
        EXPECT_EQ(counters->compressed.load(), c.deflated);
        EXPECT_EQ(counters->skipped.load(), c.skipped);
    }
}

// xz, bzip2 and LZ4: one stream holding exactly the input whatever the block
// edges, read back by the library and by the format's own tool.
TEST(ParallelStream, XzBzip2AndLz4MakeOneStreamHoldingExactlyTheInput) {
    struct StreamFormat {
        const char* name;
        std::shared_ptr<BlockCodec> (*codec)();
        size_t block;
        std::string magic;
        Inflated (*decode)(std::string_view);
        const char* tool;
    };
    const StreamFormat formats[] = {
        {"xz", [] { return XzCodec(1); }, 64 * 1024,
         std::string("\xfd"
                     "7zXZ\0",
                     6),
         unxz, "xz"},
        // Level 1: blocks of 80 kB, many from little input.
        {"bzip2", [] { return Bzip2Codec(1); }, Bzip2BlockSize(1), "BZh1", unbzip2, "bzip2"},
        {"lz4", [] { return Lz4Codec(9); }, kLz4BlockSize, "\x04\x22\x4d\x18", unlz4, "lz4"},
    };
    CompressPool pool(3);
    storage::TempDir dir;
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        const size_t block = f.block;
        // Runs of exactly four equal bytes: bzip2's first stage makes them a
        // quarter longer, the most it can, so a block must still fit.
        std::string runs;
        for (size_t i = 0; runs.size() < 3 * block + 5; ++i)
            runs.append(4, static_cast<char>('a' + i % 26));
        struct Case {
            const char* name;
            std::string input;
            size_t piece;
        } cases[] = {
            {"empty", "", 1},
            {"one byte", "x", 1},
            {"exactly one block", text(block, 2), block},
            {"three blocks and a byte", text(3 * block + 1, 4), 7777},
            {"runs of four", runs, 65536},
            {"incompressible", randomBytes(4 * block + 17, 6), 65536},
            {"mixed", text(block + 3, 7) + randomBytes(block + 5, 8) + text(2 * block, 9), 30000},
        };
        std::string tool = std::string("/usr/bin/") + f.tool;
        bool haveTool = ::access(tool.c_str(), X_OK) == 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            for (size_t inFlight : {1, 4}) {
                std::string out = compress(pool, f.codec(), c.input,
                                           {.blockSize = block, .inFlight = inFlight}, c.piece);
                EXPECT_EQ(out.substr(0, f.magic.size()), f.magic);
                auto back = f.decode(out);
                ASSERT_EQ(back.error, "");
                EXPECT_TRUE(back.data == c.input);
                if (!haveTool || inFlight != 4)
                    continue;
                std::string file = dir / "out", in = dir / "in";
                std::ofstream(file, std::ios::binary) << out;
                std::ofstream(in, std::ios::binary) << c.input;
                std::string cmd = tool + " -t '" + file + "' && " + tool + " -dc < '" + file +
                                  "' | cmp -s - '" + in + "'";
                ASSERT_EQ(std::system(cmd.c_str()), 0);
                if (std::string(f.name) == "xz") {
                    // One stream, with a block for every started block of input.
                    cmd = "xz --robot -l '" + file + "' | grep '^totals' | cut -f2,3 > '" +
                          dir / "list" + "'";
                    ASSERT_EQ(std::system(cmd.c_str()), 0);
                    std::ifstream list(dir / "list");
                    size_t streams = 0, blocks = 0;
                    list >> streams >> blocks;
                    EXPECT_EQ(streams, 1u);
                    EXPECT_EQ(blocks, (c.input.size() + block - 1) / block);
                }
            }
        }
    }
}

// A block too large for one bzip2 block is refused, not written wrongly.
TEST(ParallelStream, Bzip2RefusesABlockLargerThanOneBzip2Block) {
    CompressPool pool(1);
    std::string input = randomBytes(100000, 10);
    ParallelStream big(pool, Bzip2Codec(1), [](std::string_view) -> Result<> { return {}; },
                       {.blockSize = input.size()});
    ASSERT_TRUE(big.write(input));
    auto finished = big.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(), "bzip2: compressing failed");
}

TEST(ParallelStream, ConcurrentStreamsShareTheBoundedPool) {
    CompressPool pool(2);
    std::atomic<size_t> mostThreads{0};
    std::vector<std::thread> writers;
    std::vector<std::string> inputs, outputs(6);
    for (unsigned i = 0; i < 6; ++i)
        inputs.push_back(i % 2 ? randomBytes(700000 + i, i) : text(900000 + i, i));
    for (unsigned i = 0; i < 6; ++i) {
        writers.emplace_back([&, i] {
            // gzip, bzip2 and xz streams side by side.
            ParallelStream gz(
                pool,
                i % 3 == 0   ? XzCodec(1)
                : i % 3 == 1 ? GzipCodec(6)
                             : Bzip2Codec(1),
                [&](std::string_view d) -> Result<> {
                    size_t now = pool.threads();
                    size_t most = mostThreads.load();
                    while (now > most && !mostThreads.compare_exchange_weak(most, now)) {
                    }
                    outputs[i] += d;
                    return {};
                },
                {.blockSize = i % 3 == 2 ? Bzip2BlockSize(1) : 16384});
            ASSERT_TRUE(gz.write(inputs[i]));
            ASSERT_TRUE(gz.finish());
        });
    }
    for (auto& t : writers)
        t.join();
    EXPECT_LE(mostThreads.load(), 2u);
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_TRUE((i % 3 == 0   ? unxz(outputs[i]).data
                     : i % 3 == 1 ? gunzip(outputs[i]).data
                                  : unbzip2(outputs[i]).data) == inputs[i])
            << i;
}

}  // namespace
}  // namespace corvelle::fm::archive
