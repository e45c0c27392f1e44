#include "Process/filemanager/archive/compress_pool.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace corvelle::fm::archive {

namespace {

size_t usableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

CompressPool::CompressPool(size_t threads, std::chrono::milliseconds idleLife)
    : max_(std::max<size_t>(1, threads)), idleLife_(idleLife) {}

CompressPool::~CompressPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(lock, [&] { return alive_ == 0; });
}

CompressPool& CompressPool::shared() {
    // Never destroyed: its threads may outlive static destruction at exit.
    static CompressPool* pool = new CompressPool(usableCores());
    return *pool;
}

void CompressPool::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0)
        wake_.notify_one();
    // More jobs waiting than idle threads to take them: one more thread.
    if (jobs_.size() > idle_ && alive_ < max_) {
        // Without a thread (none could be started) the job waits for the
        // next one; the streams deflate their own blocks meanwhile.
        try {
            std::thread([this] { run(); }).detach();
            ++alive_;
        } catch (const std::system_error&) {
        }
    }
}

size_t CompressPool::threads() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

void CompressPool::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (jobs_.empty()) {
            if (stopping_)
                break;
            ++idle_;
            bool woken =
                wake_.wait_for(lock, idleLife_, [&] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (!woken)
                break;
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
    --alive_;
    ended_.notify_all();
}

}  // namespace corvelle::fm::archive
