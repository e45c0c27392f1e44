#include "proxy/tls.h"

#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cstring>

#include "proxy/deadline.h"

namespace corvelle::proxy {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::kTuple;

// OpenSSL's transport: records go to and come from the connection's buffers,
// never to the socket directly, so that many records share one system call.
struct TlsBio {
    static TlsConn& conn(BIO* bio) { return *static_cast<TlsConn*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, int length) {
        BIO_clear_retry_flags(bio);
        conn(bio).out_.append(data, static_cast<size_t>(length));
        return length;
    }

    static int read(BIO* bio, char* data, int length) {
        BIO_clear_retry_flags(bio);
        TlsConn& c = conn(bio);
        const size_t n = std::min(c.inEnd_ - c.inBegin_, static_cast<size_t>(length));
        if (n == 0) {
            BIO_set_retry_read(bio);
            return -1;
        }
        std::memcpy(data, c.in_.get() + c.inBegin_, n);
        c.inBegin_ += n;
        return static_cast<int>(n);
    }

    static long ctrl(BIO* bio, int cmd, long, void*) {
        switch (cmd) {
            case BIO_CTRL_FLUSH:
                return 1;
            case BIO_CTRL_PENDING:
                return static_cast<long>(conn(bio).inEnd_ - conn(bio).inBegin_);
            default:
                return 0;
        }
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        // One method table for the life of the program.
        static BIO_METHOD* const instance = [] {
            BIO_METHOD* m =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvelle tunnel");
            if (m != nullptr) {
                BIO_meth_set_write(m, &TlsBio::write);
                BIO_meth_set_read(m, &TlsBio::read);
                BIO_meth_set_ctrl(m, &TlsBio::ctrl);
                BIO_meth_set_create(m, &TlsBio::create);
            }
            return m;
        }();
        return instance;
    }
};

TlsConn::TlsConn(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)),
      ssl_(SSL_new(context.native_handle())),
      in_(std::make_unique_for_overwrite<char[]>(kTlsChunk)) {
    setNoDelay(socket_);
    BIO_METHOD* method = TlsBio::method();
    if (!ssl_ || method == nullptr)
        return;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        ssl_.reset();
        return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_.get(), bio, bio);  // the SSL owns the one reference
    // Only a read may then need input from the socket (TLS 1.3 has no
    // renegotiation at all), so the reading and the writing coroutine never
    // both read the socket.
    SSL_set_options(ssl_.get(), SSL_OP_NO_RENEGOTIATION);
}

TlsConn::~TlsConn() = default;

asio::awaitable<error_code> TlsConn::handshake(asio::ssl::stream_base::handshake_type type) {
    if (!ssl_)
        co_return asio::error::no_memory;
    if (type == asio::ssl::stream_base::client)
        SSL_set_connect_state(ssl_.get());
    else
        SSL_set_accept_state(ssl_.get());
    auto r = co_await perform([this](size_t*) { return SSL_do_handshake(ssl_.get()); }, kNoDeadline,
                              true);
    co_return r.ec;
}

asio::awaitable<IoResult> TlsConn::readSome(asio::mutable_buffer buffer) {
    if (closing_)
        co_return IoResult{asio::error::operation_aborted, 0};
    if (Clock::now() >= readDeadline_)
        co_return IoResult{asio::error::timed_out, 0};
    if (buffer.size() == 0)
        co_return IoResult{};
    reading_ = true;
    // One record is at most 16 KiB: after the first, the records already
    // read from the socket are decrypted into the rest of the buffer too,
    // so that a large read costs one call instead of one per record. An
    // error after some bytes is left for the next call, which gets it again.
    auto r = co_await perform(
        [&](size_t* n) {
            auto* data = static_cast<unsigned char*>(buffer.data());
            const int rc = SSL_read_ex(ssl_.get(), data, buffer.size(), n);
            if (rc != 1)
                return rc;
            while (*n < buffer.size() && (inEnd_ > inBegin_ || SSL_pending(ssl_.get()) > 0)) {
                size_t more = 0;
                if (SSL_read_ex(ssl_.get(), data + *n, buffer.size() - *n, &more) != 1) {
                    ERR_clear_error();
                    break;
                }
                *n += more;
            }
            return rc;
        },
        readDeadline_, false);
    reading_ = false;
    if (readDone_)
        readDone_->cancel();
    co_return r;
}

asio::awaitable<IoResult> TlsConn::writeSome(asio::const_buffer buffer) {
    if (Clock::now() >= writeDeadline_)
        co_return IoResult{asio::error::timed_out, 0};
    if (buffer.size() == 0)
        co_return IoResult{};
    const size_t size = std::min(buffer.size(), kTlsChunk);
    co_return co_await perform(
        [&](size_t* n) { return SSL_write_ex(ssl_.get(), buffer.data(), size, n); }, writeDeadline_,
        true);
}

void TlsConn::close() {
    error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
}

asio::awaitable<void> TlsConn::closeGracefully(Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (!closing_) {
        closing_ = true;
        error_code ignored;
        // The TLS shutdown reads the peer's close_notify itself: a read
        // still waiting is ended first.
        if (reading_) {
            socket_.cancel(ignored);
            asio::steady_timer done(socket_.get_executor(), deadline);
            readDone_ = &done;
            while (reading_ && Clock::now() < deadline)
                co_await done.async_wait(kTuple);
            readDone_ = nullptr;
        }
        if (!reading_) {
            // Sends close_notify, then reads until the peer's.
            auto shutdown = [this](size_t*) {
                int rc = SSL_shutdown(ssl_.get());
                if (rc == 0)
                    rc = SSL_shutdown(ssl_.get());
                return rc;
            };
            asio::steady_timer timer(socket_.get_executor(), deadline);
            co_await (perform(shutdown, kNoDeadline, true) || timer.async_wait(kTuple));
        }
    }
    close();
}

template <class Op>
asio::awaitable<IoResult> TlsConn::perform(Op op, Clock::time_point deadline, bool join) {
    while (true) {
        ERR_clear_error();
        size_t n = 0;
        const int rc = op(&n);
        const int sslError = SSL_get_error(ssl_.get(), rc);
        const auto sysError = static_cast<int>(ERR_get_error());
        // What OpenSSL wrote (handshake messages, records, alerts,
        // close_notify, answers to a key update) goes out before the result.
        if (!out_.empty()) {
            if (auto ec = co_await flush(deadline, join))
                co_return IoResult{ec, 0};
        }
        switch (sslError) {
            case SSL_ERROR_NONE:
                co_return IoResult{{}, n};
            case SSL_ERROR_ZERO_RETURN:
                co_return IoResult{asio::error::eof, 0};
            case SSL_ERROR_WANT_READ:
                if (auto ec = co_await readNetwork(deadline))
                    co_return IoResult{ec, 0};
                continue;
            case SSL_ERROR_SSL:
                co_return IoResult{error_code(sysError, asio::error::get_ssl_category()), 0};
            case SSL_ERROR_SYSCALL:
                co_return IoResult{sysError == 0
                                       ? error_code(asio::ssl::error::unspecified_system_error)
                                       : error_code(sysError, asio::error::get_ssl_category()),
                                   0};
            default:
                co_return IoResult{asio::ssl::error::unexpected_result, 0};
        }
    }
}

asio::awaitable<error_code> TlsConn::readNetwork(Clock::time_point deadline) {
    // OpenSSL asks for more only with less than one record left here.
    if (inBegin_ == inEnd_) {
        inBegin_ = inEnd_ = 0;
    } else if (inBegin_ > 0) {
        std::memmove(in_.get(), in_.get() + inBegin_, inEnd_ - inBegin_);
        inEnd_ -= inBegin_;
        inBegin_ = 0;
    }
    auto r = co_await detail::withDeadline(socket_.get_executor(), deadline, [&] {
        return socket_.async_read_some(asio::buffer(in_.get() + inEnd_, kTlsChunk - inEnd_),
                                       kTuple);
    });
    if (r.ec == asio::error::eof && (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) == 0)
        co_return asio::ssl::error::stream_truncated;  // cut without close_notify
    if (r.ec)
        co_return r.ec;
    inEnd_ += r.bytes;
    co_return error_code{};
}

asio::awaitable<error_code> TlsConn::flush(Clock::time_point deadline, bool join) {
    if (flushing_) {
        if (!join)
            co_return error_code{};
        while (flushing_) {
            if (Clock::now() >= deadline)
                co_return asio::error::timed_out;
            asio::steady_timer wake(socket_.get_executor(), deadline);
            flushWaiters_.push_back(&wake);
            co_await wake.async_wait(kTuple);
            std::erase(flushWaiters_, &wake);
        }
        if (flushError_ || out_.empty())
            co_return flushError_;
    }
    flushing_ = true;
    error_code ec;
    while (!out_.empty() && !ec) {
        std::swap(out_, sending_);
        out_.clear();
        // write_some, not async_write: the composed write sends at most
        // 64 KiB per system call, which splits a few bytes of every larger
        // batch into a segment of their own (and a wake-up of the peer).
        for (asio::const_buffer rest = asio::buffer(sending_); rest.size() > 0 && !ec;) {
            auto r = co_await detail::withDeadline(socket_.get_executor(), deadline, [&] {
                return socket_.async_write_some(rest, kTuple);
            });
            ec = r.ec;
            rest += r.bytes;
        }
    }
    sending_.clear();
    flushing_ = false;
    flushError_ = ec;
    for (auto* waiter : flushWaiters_)
        waiter->cancel();
    co_return ec;
}

}  // namespace corvelle::proxy
