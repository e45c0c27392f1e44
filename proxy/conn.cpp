/*
 * Puts a TCP socket behind the Conn interface and builds whole-buffer transfers on top of any
 * Conn. Awaited socket operations go through detail::withDeadline, which receives the stored
 * deadline by value when the operation starts, so moving a deadline affects the next operation and
 * not one already waiting. Failures travel as error codes, and the transfer loops stop at the
 * first one.
 */
#include "proxy/conn.h"

#include "proxy/deadline.h"

namespace corvelle::proxy {

namespace asio = boost::asio;

namespace {

// A TCP socket with deadlines.
class TcpConn final : public Conn {
  public:
    explicit TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
        setNoDelay(socket_);
    }

    executor_type get_executor() override { return socket_.get_executor(); }

    asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
        co_return co_await detail::withDeadline(socket_.get_executor(), readDeadline_, [&] {
            return socket_.async_read_some(buffer, detail::kTuple);
        });
    }

    asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override {
        co_return co_await detail::withDeadline(socket_.get_executor(), writeDeadline_, [&] {
            return socket_.async_write_some(buffer, detail::kTuple);
        });
    }

    asio::awaitable<boost::system::error_code> waitReadable() override {
        auto r = co_await detail::withDeadline(
            socket_.get_executor(), readDeadline_,
            [&]() -> asio::awaitable<std::tuple<boost::system::error_code, size_t>> {
                // A wait yields just an error code, while withDeadline unpacks a code and a byte
                // count, hence the added zero.
                auto [ec] =
                    co_await socket_.async_wait(asio::socket_base::wait_read, detail::kTuple);
                co_return std::tuple{ec, size_t{0}};
            });
        co_return r.ec;
    }

    IoResult readNow(asio::mutable_buffer buffer) override {
        if (Clock::now() >= readDeadline_)
            return {asio::error::timed_out, 0};
        boost::system::error_code ec;
        if (!socket_.non_blocking())  // asked once: each change is a system call
            socket_.non_blocking(true, ec);
        // If the switch to non-blocking mode failed, the read is skipped, since a blocking one
        // could stall the executor's thread. With no data there, read_some sets would_block.
        const size_t n = ec ? 0 : socket_.read_some(buffer, ec);
        return {ec, n};
    }

    void close() override {
        boost::system::error_code ignored;
        // Errors are dropped so that a repeated close does no harm: under Join() both copy
        // directions close both connections.
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
    }

    void setReadDeadline(Clock::time_point deadline) override { readDeadline_ = deadline; }
    void setWriteDeadline(Clock::time_point deadline) override { writeDeadline_ = deadline; }

  private:
    asio::ip::tcp::socket socket_;
    Clock::time_point readDeadline_ = kNoDeadline;
    Clock::time_point writeDeadline_ = kNoDeadline;
};

}  // namespace

void setNoDelay(asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

ConnPtr makeTcpConn(asio::ip::tcp::socket socket) {
    return std::make_unique<TcpConn>(std::move(socket));
}

asio::awaitable<boost::system::error_code> readFull(Conn& conn, asio::mutable_buffer buffer) {
    // An empty buffer succeeds without touching the connection. A 4-byte header arriving as 1 and
    // then 3 bytes shrinks the buffer from 4 to 3 to 0. On failure the caller does not learn how
    // many bytes had arrived.
    while (buffer.size() > 0) {
        auto r = co_await conn.readSome(buffer);
        if (r.ec)
            co_return r.ec;
        buffer += r.bytes;
    }
    co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> writeAll(Conn& conn, asio::const_buffer buffer) {
    while (buffer.size() > 0) {
        auto r = co_await conn.writeSome(buffer);
        if (r.ec)
            co_return r.ec;
        buffer += r.bytes;
    }
    co_return boost::system::error_code{};
}

std::string ioErrorText(boost::system::error_code ec) {
    if (ec == asio::error::eof)
        return "EOF";
    if (ec == asio::error::timed_out)
        return "i/o timeout";
    return ec.message();
}

}  // namespace corvelle::proxy
