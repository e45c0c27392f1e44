// A two-phase latch: Begin (someone asked for the end) and Complete (the end
// has happened). Each fires once; waiting on a fired signal returns at once.
// Usable from any thread; the awaitable waits resume on the waiting
// coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace corvelle::proxy {

class shutdown {
  public:
    // Fires `begin` the first time; later calls do nothing.
    void Begin();
    // Fires `complete`; later calls do nothing.
    void Complete();
    void WaitBegin();
    void WaitComplete();
    boost::asio::awaitable<void> asyncWaitBegin();
    boost::asio::awaitable<void> asyncWaitComplete();
    bool begun() const;
    bool completed() const;

  private:
    struct Phase {
        bool fired = false;
        std::vector<std::function<void()>> waiters;
    };
    void fire(Phase& phase);
    boost::asio::awaitable<void> asyncWait(Phase& phase);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool inProgress_ = false;  // Begin has been called
    Phase begin_;
    Phase complete_;
};

std::shared_ptr<shutdown> newShutdown();

}  // namespace corvelle::proxy
