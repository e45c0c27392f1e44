/*
 * Cuts the input into blocks, deflates them on pool threads or the writing thread, and joins the
 * results into one gzip member. write fills a block and submit queues it; writeOldest takes blocks
 * from the front of the deque, so output keeps stream order whichever block is finished first.
 * Pool jobs share two things with the stream: a Block, whose atomic state says who may use its
 * buffers, and a Shared. finish comes last and adds the trailer.
 */
#include "Process/filemanager/archive/parallel_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace corvelle::fm::archive {

namespace {

// The farthest back a deflate match can reach, so a longer dictionary would gain nothing.
constexpr size_t kWindow = 32 * 1024;

enum State : int { kFilling, kQueued, kRunning, kDone };

// A deflate state set up for raw deflate at one level. Setting one up costs
// more than a block of work (it allocates ~270 KiB), so the states are kept
// for the next block, a few at most.
struct Deflater {
    z_stream z{};
    int level = -1;
    ~Deflater() { deflateEnd(&z); }
};

class DeflaterCache {
  public:
    // The lock covers the search alone, so threads setting up new states do not hold each other
    // up. Null means zlib could not set one up.
    std::unique_ptr<Deflater> take(int level) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = free_.begin(); it != free_.end(); ++it) {
                if ((*it)->level == level) {
                    auto d = std::move(*it);
                    free_.erase(it);
                    return d;
                }
            }
        }
        auto d = std::make_unique<Deflater>();
        // Negative window bits ask for raw deflate with a 32 KiB window: the gzip header and
        // trailer are written by ParallelGzip, once for all blocks.
        if (deflateInit2(&d->z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return nullptr;
        d->level = level;
        return d;
    }
    void give(std::unique_ptr<Deflater> d) {
        std::lock_guard lock(mutex_);
        if (free_.size() < CompressPool::shared().maxThreads())
            free_.push_back(std::move(d));
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Deflater>> free_;
};

// Left undeleted because pool threads may still be using it during static destruction.
DeflaterCache& deflaters() {
    static DeflaterCache* cache = new DeflaterCache;
    return *cache;
}

void putLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

struct ParallelGzip::Block {
    std::string input;   // size() is the block's length; capacity kept for reuse
    std::string dict;    // the stream's last bytes before this block, at most 32 KiB
    std::string output;  // capacity; outputSize bytes are the deflated block
    size_t outputSize = 0;
    uint32_t crc = 0;
    bool last = false;
    bool failed = false;
    std::atomic<int> state{kFilling};

    // Both the pool job and the writing thread may try for a queued block; the compare-exchange
    // lets one win, and the other gets false and leaves the block alone.
    bool claim() {
        int expected = kQueued;
        return state.compare_exchange_strong(expected, kRunning);
    }
};

// What compressing needs from the stream. Jobs hold it by shared_ptr, so one that runs after the
// stream is destroyed still finds the mutex and the cancelled flag.
struct ParallelGzip::Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<bool> cancelled{false};
    int level = 6;
    std::shared_ptr<Counters> counters;

    // Deflates a claimed block and marks it done.
    void run(Block& b) {
        if (cancelled.load()) {
            counters->skipped.fetch_add(1);
        } else {
            deflateBlock(b);
            counters->deflated.fetch_add(1);
        }
        {
            // Storing under the mutex closes the gap between a waiter's check of the state and its
            // sleep; without it the notify could fall in between and be lost.
            std::lock_guard lock(mutex);
            b.state.store(kDone);
        }
        done.notify_all();
    }

    void deflateBlock(Block& b) {
        b.crc = static_cast<uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(b.input.data()), b.input.size()));
        auto d = deflaters().take(level);
        if (!d) {
            b.failed = true;
            return;
        }
        z_stream& z = d->z;
        // A cached state still carries its previous block, so it is reset first; the dictionary
        // then has to be set before the new block's first deflate call.
        if (deflateReset(&z) != Z_OK ||
            (!b.dict.empty() &&
             deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(b.dict.data()),
                                  static_cast<uInt>(b.dict.size())) != Z_OK)) {
            b.failed = true;
            return;
        }
        // Room for the whole block in one call: the bound, and the few bytes
        // of the flush marker.
        size_t room = deflateBound(&z, b.input.size()) + 16;
        if (b.output.size() < room)
            b.output.resize(room);
        z.next_in = reinterpret_cast<Bytef*>(b.input.data());
        z.avail_in = static_cast<uInt>(b.input.size());
        size_t have = 0;
        const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
        while (true) {
            // Worked out afresh each round, since the resize below may move the buffer.
            z.next_out = reinterpret_cast<Bytef*>(b.output.data() + have);
            z.avail_out = static_cast<uInt>(b.output.size() - have);
            int rc = deflate(&z, flush);
            have = b.output.size() - z.avail_out;
            if (rc == Z_STREAM_ERROR) {
                b.failed = true;
                return;
            }
            // A sync flush is complete only when deflate leaves output space over: a full buffer
            // may mean more is pending, so the loop doubles it and calls again with the same
            // flush.
            bool complete = b.last ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0;
            if (complete)
                break;
            b.output.resize(b.output.size() * 2);
        }
        b.outputSize = have;
        // The failure returns above skip this, so a state that gave an error is freed instead of
        // reused.
        deflaters().give(std::move(d));
    }
};

ParallelGzip::ParallelGzip(CompressPool& pool, std::function<Result<>(std::string_view)> sink,
                           Options options)
    : pool_(pool),
      sink_(std::move(sink)),
      options_(options),
      counters_(std::make_shared<Counters>()),
      shared_(std::make_shared<Shared>()) {
    // A block size of 0 would make write take 0 bytes a round and never end.
    options_.blockSize = std::max<size_t>(1, options_.blockSize);
    if (options_.inFlight == 0)
        options_.inFlight = 8 * pool_.maxThreads();
    shared_->level = options_.level;
    shared_->counters = counters_;
}

ParallelGzip::~ParallelGzip() {
    shared_->cancelled.store(true);
}

Result<> ParallelGzip::toSink(std::string_view data) {
    if (data.empty())
        return {};
    if (auto r = sink_(data); !r) {
        error_ = r.error();
        return r;
    }
    return {};
}

std::shared_ptr<ParallelGzip::Block> ParallelGzip::newBlock() {
    if (spare_.empty()) {
        auto b = std::make_shared<Block>();
        b->input.reserve(options_.blockSize);
        return b;
    }
    auto b = std::move(spare_.back());
    spare_.pop_back();
    b->input.clear();
    b->dict.clear();
    b->outputSize = 0;
    b->crc = 0;
    b->last = false;
    b->failed = false;
    b->state.store(kFilling);
    return b;
}

Result<> ParallelGzip::write(std::string_view data) {
    if (error_)
        return fail(*error_);
    while (!data.empty()) {
        if (!filling_)
            filling_ = newBlock();
        size_t take = std::min(data.size(), options_.blockSize - filling_->input.size());
        filling_->input.append(data.data(), take);
        data.remove_prefix(take);
        if (filling_->input.size() == options_.blockSize)
            CORVELLE_TRY(submit(false));
    }
    return {};
}

Result<> ParallelGzip::submit(bool last) {
    while (blocks_.size() >= options_.inFlight)
        CORVELLE_TRY(writeOldest());
    std::shared_ptr<Block> b = std::move(filling_);
    if (!b)
        b = newBlock();
    b->last = last;
    if (!last) {
        // The next block starts from the stream's last 32 KiB.
        filling_ = newBlock();
        std::string& dict = filling_->dict;
        if (b->input.size() >= kWindow) {
            dict.assign(b->input, b->input.size() - kWindow, kWindow);
        } else {
            // Blocks shorter than the window reach back through the previous dictionary: with 20
            // KiB blocks, the third keeps min(20, 32 - 20) = 12 KiB of the second's dictionary and
            // adds the second's 20 KiB of input.
            size_t keep = std::min(b->dict.size(), kWindow - b->input.size());
            dict.assign(b->dict, b->dict.size() - keep, keep);
            dict.append(b->input);
        }
    }
    // Must come before the job is submitted: a job that found kFilling would fail to claim the
    // block and do nothing.
    b->state.store(kQueued);
    blocks_.push_back(b);
    size_t held = blocks_.size();
    size_t peak = counters_->peakInFlight.load();
    while (held > peak && !counters_->peakInFlight.compare_exchange_weak(peak, held)) {
    }
    pool_.submit([shared = shared_, b] {
        if (b->claim())
            shared->run(*b);
    });
    // Whatever is done already goes out now, so the stream keeps moving.
    while (!blocks_.empty() && blocks_.front()->state.load() == kDone)
        CORVELLE_TRY(writeOldest());
    return {};
}

Result<> ParallelGzip::writeOldest() {
    Block& oldest = *blocks_.front();
    while (oldest.state.load() != kDone) {
        // Rather than wait, deflate a block of this stream no thread has
        // taken yet, the oldest first.
        Block* mine = nullptr;
        for (auto& b : blocks_) {
            if (b->claim()) {
                mine = b.get();
                break;
            }
        }
        if (mine != nullptr) {
            shared_->run(*mine);
            continue;
        }
        // Reached when nothing is left to claim, so another thread already has the oldest block,
        // and the wait does not depend on the pool starting a job.
        std::unique_lock lock(shared_->mutex);
        shared_->done.wait(lock, [&] { return oldest.state.load() == kDone; });
    }
    if (oldest.failed) {
        error_ = Error("gzip: compressing failed");
        return fail(*error_);
    }
    if (!headerWritten_) {
        // No name, no time; the extra flags tell of the slowest and the
        // fastest level; the system is Unix.
        char xfl = options_.level == 9 ? 2 : options_.level == 1 ? 4 : 0;
        const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, xfl, 3};
        headerWritten_ = true;
        CORVELLE_TRY(toSink(std::string_view(header, sizeof header)));
    }
    // Extends the CRC of the earlier blocks by this one's without reading the data again. The
    // combination needs this block's length, so input must stay intact until here.
    crc_ = static_cast<uint32_t>(
        crc32_combine(crc_, oldest.crc, static_cast<z_off_t>(oldest.input.size())));
    length_ += oldest.input.size();
    auto written = toSink(std::string_view(oldest.output.data(), oldest.outputSize));
    // Its buffers serve again unless a pool job still holds the block.
    if (blocks_.front().use_count() == 1 && spare_.size() < 2)
        spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    return written;
}

Result<> ParallelGzip::finish() {
    if (error_)
        return fail(*error_);
    if (finished_)
        return {};
    // With no input left, submit supplies an empty block, because the deflate stream still has to
    // be ended.
    CORVELLE_TRY(submit(true));
    while (!blocks_.empty())
        CORVELLE_TRY(writeOldest());
    std::string trailer;
    putLe32(trailer, crc_);
    // The gzip size field holds the length modulo 2^32: 5 GiB of input is recorded as 1 GiB.
    putLe32(trailer, static_cast<uint32_t>(length_));
    finished_ = true;
    return toSink(trailer);
}

}  // namespace corvelle::fm::archive
