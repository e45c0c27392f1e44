// Deadlines of the tunnel's socket connections.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "proxy/conn.h"

namespace corvelle::proxy::detail {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Runs the socket operation `start()` (completing with an error code and a
// byte count) against `deadline`: the operation loses its bytes when the
// deadline comes first, which is why an expired deadline leaves the
// connection in error.
template <class Start>
boost::asio::awaitable<IoResult> withDeadline(boost::asio::any_io_executor executor,
                                              Clock::time_point deadline, Start start) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (deadline == kNoDeadline) {
        auto [ec, n] = co_await start();
        co_return IoResult{ec, n};
    }
    if (Clock::now() >= deadline)
        co_return IoResult{boost::asio::error::timed_out, 0};
    boost::asio::steady_timer timer(executor, deadline);
    auto result = co_await (start() || timer.async_wait(kTuple));
    if (result.index() == 1)
        co_return IoResult{boost::asio::error::timed_out, 0};
    auto [ec, n] = std::get<0>(result);
    co_return IoResult{ec, n};
}

}  // namespace corvelle::proxy::detail
