// The threads that compress archives, shared by every archive the process
// writes: at most one thread per core whatever the number of downloads.
// Threads start when work arrives and end after a while without any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace corvelle::fm::archive {

class CompressPool {
  public:
    explicit CompressPool(size_t threads,
                          std::chrono::milliseconds idleLife = std::chrono::seconds(2));
    // Runs the jobs still queued, then waits for the threads to end.
    ~CompressPool();
    CompressPool(const CompressPool&) = delete;
    CompressPool& operator=(const CompressPool&) = delete;

    // The process's pool: one thread per core the process may run on.
    static CompressPool& shared();

    // Queues a job; jobs start in the order they were queued. A job may run
    // late when no thread can be started: the pool's users must not depend
    // on it running to make progress.
    void submit(std::function<void()> job);

    size_t maxThreads() const { return max_; }
    // Threads alive now.
    size_t threads() const;

  private:
    void run();

    const size_t max_;
    const std::chrono::milliseconds idleLife_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> jobs_;
    size_t alive_ = 0;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace corvelle::fm::archive
