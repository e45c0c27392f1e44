#include "proxy/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <variant>

namespace corvelle::proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A socket or TLS stream with deadlines. A deadline races the operation
// against a timer; the operation loses its bytes when the timer wins, which
// is why an expired deadline leaves the connection in error.
template <class Stream>
class AsioConn final : public Conn {
  public:
    explicit AsioConn(Stream stream) : stream_(std::move(stream)) {}

    executor_type get_executor() override { return stream_.get_executor(); }

    asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
        if (closing_)
            co_return IoResult{asio::error::operation_aborted, 0};
        reading_ = true;
        auto r =
            co_await run(readDeadline_, [&] { return stream_.async_read_some(buffer, kTuple); });
        reading_ = false;
        if (readDone_)
            readDone_->cancel();
        co_return r;
    }

    asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override {
        co_return co_await run(writeDeadline_,
                               [&] { return stream_.async_write_some(buffer, kTuple); });
    }

    void close() override {
        boost::system::error_code ignored;
        stream_.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
        stream_.lowest_layer().close(ignored);
    }

    asio::awaitable<void> closeGracefully(Clock::time_point deadline) override {
        if constexpr (kTls) {
            if (!closing_) {
                closing_ = true;
                boost::system::error_code ignored;
                // The TLS shutdown reads the peer's close_notify itself: a
                // read still waiting is ended first.
                if (reading_) {
                    stream_.lowest_layer().cancel(ignored);
                    asio::steady_timer done(stream_.get_executor(), deadline);
                    readDone_ = &done;
                    while (reading_ && Clock::now() < deadline)
                        co_await done.async_wait(kTuple);
                    readDone_ = nullptr;
                }
                if (!reading_) {
                    asio::steady_timer timer(stream_.get_executor(), deadline);
                    co_await (stream_.async_shutdown(kTuple) || timer.async_wait(kTuple));
                }
            }
        }
        close();
    }

    void setReadDeadline(Clock::time_point deadline) override { readDeadline_ = deadline; }
    void setWriteDeadline(Clock::time_point deadline) override { writeDeadline_ = deadline; }

  private:
    template <class Start>
    asio::awaitable<IoResult> run(Clock::time_point deadline, Start start) {
        if (deadline == kNoDeadline) {
            auto [ec, n] = co_await start();
            co_return IoResult{ec, n};
        }
        if (Clock::now() >= deadline)
            co_return IoResult{asio::error::timed_out, 0};
        asio::steady_timer timer(stream_.get_executor(), deadline);
        auto result = co_await (start() || timer.async_wait(kTuple));
        if (result.index() == 1)
            co_return IoResult{asio::error::timed_out, 0};
        auto [ec, n] = std::get<0>(result);
        co_return IoResult{ec, n};
    }

    static constexpr bool kTls = !std::is_same_v<Stream, asio::ip::tcp::socket>;

    Stream stream_;
    bool reading_ = false;
    bool closing_ = false;
    asio::steady_timer* readDone_ = nullptr;  // wakes closeGracefully when a read ends
    Clock::time_point readDeadline_ = kNoDeadline;
    Clock::time_point writeDeadline_ = kNoDeadline;
};

// Frames are small and latency matters more than packet count.
void noDelay(asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace

ConnPtr makeTcpConn(asio::ip::tcp::socket socket) {
    noDelay(socket);
    return std::make_unique<AsioConn<asio::ip::tcp::socket>>(std::move(socket));
}

ConnPtr makeTlsConn(asio::ssl::stream<asio::ip::tcp::socket> stream) {
    noDelay(stream.next_layer());
    return std::make_unique<AsioConn<asio::ssl::stream<asio::ip::tcp::socket>>>(std::move(stream));
}

asio::awaitable<boost::system::error_code> readFull(Conn& conn, asio::mutable_buffer buffer) {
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
