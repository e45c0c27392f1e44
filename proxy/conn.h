// Byte-stream connections of the tunnel: plain TCP, TLS over TCP and the
// streams of a multiplexed session all look the same to the framing, the
// multiplexer and the copy loops.
//
// A connection is used from the thread that runs its executor (a one-thread
// io_context or a strand). Deadlines work like those of a network socket: an
// operation still running at the deadline fails with timed_out, and every
// later one fails at once until the deadline is cleared or moved.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

#include "common/result.h"

namespace corvelle::proxy {

using Clock = std::chrono::steady_clock;
// No deadline.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

struct IoResult {
    boost::system::error_code ec;
    size_t bytes = 0;
};

class Conn {
  public:
    using executor_type = boost::asio::any_io_executor;

    virtual ~Conn() = default;

    virtual executor_type get_executor() = 0;
    // Reads at least one byte; end of data is boost::asio::error::eof.
    virtual boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buffer) = 0;
    virtual boost::asio::awaitable<IoResult> writeSome(boost::asio::const_buffer buffer) = 0;
    // Ends the connection for writing (a multiplexed stream stays readable
    // until the peer closes too) and, for sockets, for reading as well.
    virtual void close() = 0;
    // Ends the connection in an orderly way. TLS sends its close_notify and
    // waits, until `deadline`, for the peer's before the socket closes, so the
    // peer can tell a finished session from a cut one; a read in progress
    // ends with operation_aborted. Others just close.
    virtual boost::asio::awaitable<void> closeGracefully(Clock::time_point deadline) {
        (void)deadline;
        close();
        co_return;
    }
    // For copies that read into memory shared by many connections: waits
    // (until the read deadline) for data or the end to be there, then takes
    // what is there without waiting (would_block when nothing is). A
    // connection that cannot tell answers operation_not_supported.
    virtual boost::asio::awaitable<boost::system::error_code> waitReadable() {
        co_return boost::asio::error::operation_not_supported;
    }
    virtual IoResult readNow(boost::asio::mutable_buffer buffer) {
        (void)buffer;
        return {boost::asio::error::operation_not_supported, 0};
    }
    virtual void setReadDeadline(Clock::time_point deadline) = 0;
    virtual void setWriteDeadline(Clock::time_point deadline) = 0;

    void setDeadline(Clock::time_point deadline) {
        setReadDeadline(deadline);
        setWriteDeadline(deadline);
    }
    void clearDeadlines() { setDeadline(kNoDeadline); }

    // Asio AsyncReadStream / AsyncWriteStream, for the generic algorithms
    // (boost::asio::async_read and friends). Only the first buffer of a
    // sequence is used per call, as a partial read or write allows.
    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return initiate(true, *boost::asio::buffer_sequence_begin(buffers), {},
                        std::forward<Token>(token));
    }
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return initiate(false, {}, *boost::asio::buffer_sequence_begin(buffers),
                        std::forward<Token>(token));
    }

  private:
    template <class Token>
    auto initiate(bool read, boost::asio::mutable_buffer in, boost::asio::const_buffer out,
                  Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
            [this, read, in, out](auto handler) {
                auto op = [this, read, in, out]() -> boost::asio::awaitable<IoResult> {
                    co_return read ? co_await readSome(in) : co_await writeSome(out);
                };
                boost::asio::co_spawn(
                    get_executor(), std::move(op),
                    [handler = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
                        if (e)
                            std::rethrow_exception(e);
                        std::move(handler)(r.ec, r.bytes);
                    });
            },
            token);
    }
};

using ConnPtr = std::unique_ptr<Conn>;

// Wraps a connected socket (TLS connections: proxy/tls.h).
ConnPtr makeTcpConn(boost::asio::ip::tcp::socket socket);

// Tunnel frames are small and latency matters more than packet count: every
// tunnel socket sends at once.
void setNoDelay(boost::asio::ip::tcp::socket& socket);

// Reads until the buffer is full; a stream that ends early fails with eof.
boost::asio::awaitable<boost::system::error_code> readFull(Conn& conn,
                                                           boost::asio::mutable_buffer buffer);
// Writes every byte, repeating partial writes.
boost::asio::awaitable<boost::system::error_code> writeAll(Conn& conn,
                                                           boost::asio::const_buffer buffer);

// The text of an I/O error as the tunnel reports it ("EOF" for end of data).
std::string ioErrorText(boost::system::error_code ec);
inline Error ioError(boost::system::error_code ec) {
    return Error(ioErrorText(ec), std::error_code(ec));
}

}  // namespace corvelle::proxy
