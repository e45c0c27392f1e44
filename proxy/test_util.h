// Helpers for the tunnel's tests: connected socket pairs and running a
// coroutine to completion on a one-thread io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "proxy/conn.h"

namespace corvelle::proxy::testing {

// Two TCP sockets connected to each other over the loopback interface.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socketPair(
    boost::asio::io_context& io) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket a(io);
    a.connect(acceptor.local_endpoint());
    tcp::socket b = acceptor.accept();
    return {std::move(a), std::move(b)};
}

inline std::pair<ConnPtr, ConnPtr> connPair(boost::asio::io_context& io) {
    auto [a, b] = socketPair(io);
    return {makeTcpConn(std::move(a)), makeTcpConn(std::move(b))};
}

// Runs the io_context until `co` has finished and returns its result.
template <class Awaitable>
auto runSync(boost::asio::io_context& io, Awaitable co) {
    auto future = boost::asio::co_spawn(io, std::move(co), boost::asio::use_future);
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (io.run_one() == 0)
            throw std::runtime_error("runSync: io_context ran out of work");
    }
    return future.get();
}

}  // namespace corvelle::proxy::testing
