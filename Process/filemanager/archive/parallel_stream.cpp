/*
 * Runs a BlockCodec over a stream on several threads: input is cut into blocks, compressed by
 * whichever thread claims them, and handed to the codec's write in stream order. submit queues a
 * filled block and writeOldest retires the front one, compressing on the calling thread while the
 * pool is behind. The codec's header goes out before the first block and its trailer after the
 * last. The first error is kept in error_, and later write and finish calls return it.
 */
#include "Process/filemanager/archive/parallel_stream.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace corvelle::fm::archive {

namespace {

enum State : int { kFilling, kQueued, kRunning, kDone };

}  // namespace

// The writing thread fills input and history; from the claim until kDone, the claiming thread
// alone writes output, outputSize, check and failed.
struct ParallelStream::Block {
    std::string input;    // size() is the block's length; capacity kept for reuse
    std::string history;  // the stream's last bytes before this block
    std::string output;   // capacity; outputSize bytes are the compressed block
    size_t outputSize = 0;
    uint64_t check = 0;
    bool last = false;
    bool failed = false;
    std::atomic<int> state{kFilling};

    bool claim() {
        int expected = kQueued;
        return state.compare_exchange_strong(expected, kRunning);
    }
};

struct ParallelStream::Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<bool> cancelled{false};
    std::shared_ptr<BlockCodec> codec;
    std::shared_ptr<Counters> counters;

    // Compresses a claimed block and marks it done.
    void run(Block& b) {
        if (cancelled.load()) {
            counters->skipped.fetch_add(1);
        } else {
            // Blocks of a stream are compressed at the same time through this one codec, so
            // compress must be callable from several threads at once.
            b.failed =
                !codec->compress(b.history, b.input, b.last, b.output, b.outputSize, b.check);
            counters->compressed.fetch_add(1);
        }
        {
            // Taken so that a waiter cannot test the state, miss this store and then sleep through
            // the notify.
            std::lock_guard lock(mutex);
            b.state.store(kDone);
        }
        done.notify_all();
    }
};

ParallelStream::ParallelStream(CompressPool& pool, std::shared_ptr<BlockCodec> codec,
                               std::function<Result<>(std::string_view)> sink, Options options)
    : pool_(pool),
      sink_(std::move(sink)),
      options_(options),
      counters_(std::make_shared<Counters>()),
      shared_(std::make_shared<Shared>()) {
    options_.blockSize = std::max<size_t>(1, options_.blockSize);
    if (options_.inFlight == 0)
        options_.inFlight = std::max<size_t>(1, options_.perThread) * pool_.maxThreads();
    shared_->codec = std::move(codec);
    shared_->counters = counters_;
}

ParallelStream::~ParallelStream() {
    // Nothing is waited for here: jobs still queued own their block and Shared, and skip
    // compressing when they see the flag.
    shared_->cancelled.store(true);
}

Result<> ParallelStream::toSink(std::string_view data) {
    if (data.empty())
        return {};
    if (auto r = sink_(data); !r) {
        error_ = r.error();
        return r;
    }
    return {};
}

std::shared_ptr<ParallelStream::Block> ParallelStream::newBlock() {
    if (spare_.empty()) {
        auto b = std::make_shared<Block>();
        b->input.reserve(options_.blockSize);
        return b;
    }
    auto b = std::move(spare_.back());
    spare_.pop_back();
    b->input.clear();
    b->history.clear();
    // output itself keeps its old bytes; outputSize alone tells how much of it counts.
    b->outputSize = 0;
    b->check = 0;
    b->last = false;
    b->failed = false;
    b->state.store(kFilling);
    return b;
}

Result<> ParallelStream::write(std::string_view data) {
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

Result<> ParallelStream::submit(bool last) {
    while (blocks_.size() >= options_.inFlight)
        CORVELLE_TRY(writeOldest());
    std::shared_ptr<Block> b = std::move(filling_);
    if (!b)
        b = newBlock();
    b->last = last;
    // With a history of 0, filling_ stays empty after this call, and write makes the next block
    // when more input comes.
    const size_t window = shared_->codec->history();
    if (!last && window > 0) {
        // The next block starts from the stream's last bytes.
        filling_ = newBlock();
        std::string& history = filling_->history;
        if (b->input.size() >= window) {
            history.assign(b->input, b->input.size() - window, window);
        } else {
            // A short block leaves room for older bytes: with a window of 100, a block of 30 and a
            // history of 90, keep is min(90, 70) = 70, and 70 + 30 fills the window.
            size_t keep = std::min(b->history.size(), window - b->input.size());
            history.assign(b->history, b->history.size() - keep, keep);
            history.append(b->input);
        }
    }
    // Queued before the pool hears of it, since claim succeeds only from this state.
    b->state.store(kQueued);
    blocks_.push_back(b);
    size_t held = blocks_.size();
    size_t peak = counters_->peakInFlight.load();
    while (held > peak && !counters_->peakInFlight.compare_exchange_weak(peak, held)) {
    }
    // The job owns its block and Shared, so it may start late: if the writing thread has claimed
    // the block meanwhile, it does nothing.
    pool_.submit([shared = shared_, b] {
        if (b->claim())
            shared->run(*b);
    });
    // Whatever is done already goes out now, so the stream keeps moving.
    while (!blocks_.empty() && blocks_.front()->state.load() == kDone)
        CORVELLE_TRY(writeOldest());
    return {};
}

Result<> ParallelStream::writeOldest() {
    Block& oldest = *blocks_.front();
    while (oldest.state.load() != kDone) {
        // Rather than wait, compress a block of this stream no thread has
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
        // No block is left to claim, so another thread has the oldest and will mark it done.
        std::unique_lock lock(shared_->mutex);
        shared_->done.wait(lock, [&] { return oldest.state.load() == kDone; });
    }
    BlockCodec& codec = *shared_->codec;
    if (oldest.failed) {
        error_ = Error(std::string(codec.name()) + ": compressing failed");
        return fail(*error_);
    }
    CORVELLE_TRY(writeHeader());
    auto written = codec.write(oldest.input, oldest.check,
                               std::string_view(oldest.output.data(), oldest.outputSize),
                               [this](std::string_view data) { return toSink(data); });
    // toSink has already recorded a sink failure; this keeps an error the codec raised itself.
    if (!written && !error_)
        error_ = written.error();
    // Its buffers serve again unless a pool job still holds the block.
    if (blocks_.front().use_count() == 1 && spare_.size() < 2)
        spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    return written;
}

Result<> ParallelStream::writeHeader() {
    if (headerWritten_)
        return {};
    // Set before the attempt, so the header is tried once even when it fails.
    headerWritten_ = true;
    auto header = shared_->codec->header();
    if (!header) {
        error_ = header.error();
        return fail(*error_);
    }
    return toSink(*header);
}

Result<> ParallelStream::finish() {
    if (error_)
        return fail(*error_);
    if (finished_)
        return {};
    // The last block goes in even empty where the format ends on one.
    if ((filling_ && !filling_->input.empty()) || shared_->codec->endsWithBlock())
        CORVELLE_TRY(submit(true));
    while (!blocks_.empty())
        CORVELLE_TRY(writeOldest());
    // Has an effect only when no block was written, so an empty stream still gets its header.
    CORVELLE_TRY(writeHeader());
    auto trailer = shared_->codec->trailer();
    if (!trailer) {
        error_ = trailer.error();
        return fail(*error_);
    }
    // A sink failure on the trailer sets error_, which a second finish checks before finished_.
    finished_ = true;
    return toSink(*trailer);
}

}  // namespace corvelle::fm::archive
