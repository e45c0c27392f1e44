// A compressed stream made on several cores.
//
// The input is cut into blocks of a fixed size. Each block is compressed on
// its own by a BlockCodec, on a thread of a CompressPool or on the writing
// thread itself, given the stream's last bytes before it when the format
// lets matches reach back (deflate). The codec frames the blocks: a header
// before the first, what each block needs in the stream's index or check
// value as it is written, and a trailer after the last.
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
#include <string>
#include <string_view>
#include <vector>

#include "Process/filemanager/archive/compress_pool.h"
#include "common/result.h"

namespace corvelle::fm::archive {

class BlockCodec {
  public:
    virtual ~BlockCodec() = default;

    // Names the format in errors ("gzip: compressing failed").
    virtual std::string_view name() const = 0;
    // How many bytes of the stream before a block its compressor is given.
    virtual size_t history() const { return 0; }
    // Whether the stream ends with a block marked last even when no input
    // is left for it (deflate's final block); otherwise no block is empty.
    virtual bool endsWithBlock() const { return false; }
    // Compresses one block, on any thread and in any order: `input` into
    // `out` (grown as needed; `outSize` bytes of it are the result), with
    // `check` set to what the framing needs of the block. `last` ends the
    // stream. False when the compressor fails.
    virtual bool compress(std::string_view history, std::string_view input, bool last,
                          std::string& out, size_t& outSize, uint64_t& check) const = 0;

    using Sink = std::function<Result<>(std::string_view)>;

    // On the writing thread, in stream order: the bytes before the first
    // block; each block as it goes out, written to `sink` (as it is, or
    // fitted to the bits before it) and noted for the trailer; the bytes
    // after the last.
    virtual Result<std::string> header() const { return std::string(); }
    virtual Result<> write(std::string_view input, uint64_t check, std::string_view output,
                           const Sink& sink) = 0;
    virtual Result<std::string> trailer() = 0;
};

class ParallelStream {
  public:
    struct Options {
        size_t blockSize = 128 * 1024;
        // Blocks held at once (waiting, being compressed, or done and
        // waiting for their turn to be written); 0 means `perThread` per
        // pool thread.
        size_t inFlight = 0;
        size_t perThread = 8;
    };

    // What happened to the blocks, for watching the bounds.
    struct Counters {
        std::atomic<size_t> compressed{0};  // blocks compressed
        std::atomic<size_t> skipped{0};     // blocks dropped because the stream was cancelled
        std::atomic<size_t> peakInFlight{0};
    };

    ParallelStream(CompressPool& pool, std::shared_ptr<BlockCodec> codec,
                   std::function<Result<>(std::string_view)> sink, Options options);
    // Without finish the stream is cancelled: blocks not yet compressed are
    // dropped (the pool skips them) and nothing more reaches the sink.
    ~ParallelStream();
    ParallelStream(const ParallelStream&) = delete;
    ParallelStream& operator=(const ParallelStream&) = delete;

    // Takes input. A sink failure is returned here or by a later call, and
    // every call after it fails with it.
    Result<> write(std::string_view data);
    // Compresses what is left, writes the trailer and hands everything to the sink.
    Result<> finish();

    // Outlives the stream, for looking at what its blocks became after it ended.
    std::shared_ptr<const Counters> counters() const { return counters_; }

  private:
    struct Block;
    struct Shared;

    std::shared_ptr<Block> newBlock();
    Result<> submit(bool last);
    // Writes out the oldest block, compressing it here if no thread has taken it.
    Result<> writeOldest();
    Result<> writeHeader();  // once, before the first block or the trailer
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
    bool headerWritten_ = false;
    bool finished_ = false;
};

}  // namespace corvelle::fm::archive
