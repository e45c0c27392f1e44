/*
 * Drives the latch first on one thread, where a wait on an unfired phase would hang the test, then
 * with a coroutine and a blocked thread waiting together.
 */
#include "proxy/shutdown.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

namespace corvelle::proxy {
namespace {

namespace asio = boost::asio;

TEST(Shutdown, PhasesFireOnceAndWaitsOnFiredPhasesReturnAtOnce) {
    auto s = newShutdown();
    EXPECT_FALSE(s->begun());
    s->Begin();
    s->Begin();
    EXPECT_TRUE(s->begun());
    EXPECT_FALSE(s->completed());
    s->WaitBegin();
    s->Complete();
    s->Complete();
    s->WaitComplete();
    EXPECT_TRUE(s->completed());
}

TEST(Shutdown, WaitersOnOtherThreadsAndCoroutinesWakeUp) {
    auto s = newShutdown();
    asio::io_context io;
    std::atomic<int> woken{0};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await s->asyncWaitBegin();
            ++woken;
            co_await s->asyncWaitComplete();
            ++woken;
        },
        asio::detached);
    std::thread blocked([&] {
        s->WaitComplete();
        ++woken;
    });
    std::thread loop([&] { io.run(); });
    // Gives the waiters time to block before the signals. The count holds even if they are late,
    // as fired phases return at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s->Begin();
    s->Complete();
    loop.join();  // io.run returns once the coroutine is done
    blocked.join();
    // Two from the coroutine, one per phase, and one from the blocked thread.
    EXPECT_EQ(woken, 3);
}

}  // namespace
}  // namespace corvelle::proxy
