/*
 * Implements the latch with one mutex and one condition variable for both phases, plus a list of
 * callbacks per phase for suspended coroutines. A waiter checks the flag and registers under the
 * same lock that fire() takes to set it, so a signal cannot slip between the two.
 */
#include "proxy/shutdown.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvelle::proxy {

namespace asio = boost::asio;

std::shared_ptr<shutdown> newShutdown() {
    return std::make_shared<shutdown>();
}

void shutdown::fire(Phase& phase) {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (phase.fired)
            return;
        phase.fired = true;
        // Taken out under the lock but called after its release, so callbacks never run with
        // mutex_ held.
        waiters.swap(phase.waiters);
    }
    cv_.notify_all();
    for (auto& wake : waiters)
        wake();
}

void shutdown::Begin() {
    {
        std::lock_guard lock(mutex_);
        if (inProgress_)
            return;
        inProgress_ = true;
    }
    fire(begin_);
}

void shutdown::Complete() {
    fire(complete_);
}

void shutdown::WaitBegin() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return begin_.fired; });
}

void shutdown::WaitComplete() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return complete_.fired; });
}

bool shutdown::begun() const {
    std::lock_guard lock(mutex_);
    return begin_.fired;
}

bool shutdown::completed() const {
    std::lock_guard lock(mutex_);
    return complete_.fired;
}

asio::awaitable<void> shutdown::asyncWait(Phase& phase) {
    auto executor = co_await asio::this_coro::executor;
    // Never expires by itself; only cancel() ends the wait. Cancelling before async_wait has
    // started wakes nothing, so the executor must run one handler at a time.
    auto timer =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(mutex_);
        if (phase.fired)
            co_return;
        // Woken through the executor, so the timer is only touched there.
        phase.waiters.push_back(
            [executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
    }
    // as_tuple returns the cancellation as a value instead of throwing it.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> shutdown::asyncWaitBegin() {
    return asyncWait(begin_);
}
asio::awaitable<void> shutdown::asyncWaitComplete() {
    return asyncWait(complete_);
}

}  // namespace corvelle::proxy
