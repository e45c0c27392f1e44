// A gzip stream compressed on several cores.
//
// The input is cut into blocks of a fixed size. Each block is deflated on its
// own, by a thread of a CompressPool or by the writing thread itself, primed
// with the last 32 KiB of the block before it as dictionary, so matches reach
// back across block edges as they would in one pass. Every block but the last
// ends with a sync flush (an empty stored block that brings the bit stream to
// a byte edge); the last ends the deflate stream. Put one after the other in
// order, the blocks form a single deflate stream, written as one gzip member
// whose CRC-32 is combined from the blocks' CRCs.
//
// Memory is bounded: at most `inFlight` blocks exist at any time. Output goes
// to the sink on the writing thread, in order, as soon as the oldest block is
// done; a sink that blocks (a slow client) therefore stops the writer from
// taking more input once the bound is reached, and nothing piles up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Process/filemanager/archive/compress_pool.h"
#include "common/result.h"

namespace corvelle::fm::archive {

class ParallelGzip {
  public:
    struct Options {
        int level = 6;  // zlib's levels, 0 to 9
        size_t blockSize = 128 * 1024;
        // Blocks held at once (waiting, being deflated, or done and waiting
        // for their turn to be written); 0 means eight per pool thread: a
        // shallower pipeline leaves the cores waiting on a busy machine.
        size_t inFlight = 0;
    };

    // What happened to the blocks, for watching the bounds.
    struct Counters {
        std::atomic<size_t> deflated{0};  // blocks compressed
        std::atomic<size_t> skipped{0};   // blocks dropped because the stream was cancelled
        std::atomic<size_t> peakInFlight{0};
    };

    ParallelGzip(CompressPool& pool, std::function<Result<>(std::string_view)> sink,
                 Options options);
    // Without finish the stream is cancelled: blocks not yet deflated are
    // dropped (the pool skips them) and nothing more reaches the sink.
    ~ParallelGzip();
    ParallelGzip(const ParallelGzip&) = delete;
    ParallelGzip& operator=(const ParallelGzip&) = delete;

    // Takes input. A sink failure is returned here or by a later call, and
    // every call after it fails with it.
    Result<> write(std::string_view data);
    // Deflates what is left, writes the trailer and hands everything to the sink.
    Result<> finish();

    // Outlives the stream, for looking at what its blocks became after it ended.
    std::shared_ptr<const Counters> counters() const { return counters_; }

  private:
    struct Block;
    struct Shared;

    std::shared_ptr<Block> newBlock();
    Result<> submit(bool last);
    // Writes out the oldest block, deflating it here if no thread has taken it.
    Result<> writeOldest();
    Result<> toSink(std::string_view data);

    CompressPool& pool_;
    std::function<Result<>(std::string_view)> sink_;
    Options options_;
    std::shared_ptr<Counters> counters_;
    std::shared_ptr<Shared> shared_;
    std::deque<std::shared_ptr<Block>> blocks_;  // in stream order
    std::shared_ptr<Block> filling_;
    std::vector<std::shared_ptr<Block>> spare_;  // written blocks whose buffers serve again
    std::optional<Error> error_;
    uint32_t crc_ = 0;
    uint64_t length_ = 0;
    bool headerWritten_ = false;
    bool finished_ = false;
};

}  // namespace corvelle::fm::archive
