#include "Process/filemanager/http/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/http_status.h"
#include "common/limits.h"
#include "common/log.h"
#include "common/url.h"

namespace corvelle::fm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Millis = std::chrono::milliseconds;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Formatted once a second per thread: every answer carries it.
const std::string& httpDate() {
    thread_local std::time_t formatted = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != formatted) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        text = buf;
        formatted = now;
    }
    return text;
}

// A body that breaks HTTP's framing (a bad chunk size, say), as opposed to
// one cut off by the client going away.
bool isMalformed(const boost::system::error_code& ec) {
    static const auto& httpErrors = make_error_code(bhttp::error::bad_chunk).category();
    return ec.category() == httpErrors && ec != bhttp::error::partial_message &&
           ec != bhttp::error::end_of_stream;
}

constexpr std::errc kMalformed = std::errc::bad_message;

const Error kTooLarge("http: request body too large",
                      std::make_error_code(std::errc::message_size));

}  // namespace

bool isBodyTooLarge(const Error& err) {
    return err.is(std::errc::message_size);
}

bool isBodyMalformed(const Error& err) {
    return err.is(kMalformed);
}

ServerOptions ServerOptions::fromEnvironment() {
    ServerOptions options;
    if (const char* text = std::getenv("CORVELLE_HTTP_TIMEOUT_MS"); text && *text) {
        char* end = nullptr;
        long long ms = std::strtoll(text, &end, 10);
        if (*end == '\0' && ms > 0) {
            options.ioTimeout = Millis(ms);
            options.idleTimeout = Millis(ms);
        }
    }
    return options;
}

// ---------------------------------------------------------------- Headers

std::string Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (iequals(k, name))
            return v;
    }
    return {};
}

bool Headers::has(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (iequals(k, name))
            return true;
    }
    return false;
}

void Headers::set(std::string name, std::string value) {
    del(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

// ---------------------------------------------------------------- Request

Result<std::string> Request::readBody(size_t limit) {
    std::string out;
    if (!body)
        return out;
    if (contentLength && *contentLength > limit)
        return fail(kTooLarge);
    char buf[16 * 1024];
    for (;;) {
        auto n = body->read(buf, sizeof buf);
        if (!n)
            return fail(n.error());
        if (*n == 0)
            return out;
        if (out.size() + *n > limit)
            return fail(kTooLarge);
        out.append(buf, *n);
    }
}

std::string Request::query(std::string_view name) const {
    return url::formField(rawQuery, name).value_or(std::string());
}

std::string Request::cookie(std::string_view name) const {
    for (const auto& [k, v] : headers.all()) {
        if (!iequals(k, "Cookie"))
            continue;
        if (auto value = url::cookieValue(v, name); !value.empty())
            return value;
    }
    return {};
}

// ---------------------------------------------------------------- writer

Result<std::unique_ptr<WebSocket>> ResponseWriter::upgradeWebSocket() {
    return fail("http: this connection cannot become a WebSocket",
                std::make_error_code(std::errc::operation_not_supported));
}

Result<> ResponseWriter::sendFile(int fd, uint64_t offset, uint64_t length) {
    std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(length, 256 * 1024)));
    while (length > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failErrno("read", errno);
        }
        if (n == 0)
            return fail("read: unexpected end of file");
        CORVELLE_TRY(write(std::string_view(buffer.data(), static_cast<size_t>(n))));
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    return {};
}

// ---------------------------------------------------------------- connection

namespace {

struct Connection : std::enable_shared_from_this<Connection> {
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
    asio::any_io_executor ex;
    asio::steady_timer timer;
    Millis ioTimeout;
    bool expectContinue = false;
    bool bodyFailed = false;  // the request body could not be read to its end
    bool timedOut = false;    // the last operation's deadline passed
    uint64_t deadline = 0;    // generation of the current deadline; 0: none armed

    Connection(tcp::socket s, Millis io)
        : socket(std::move(s)), ex(socket.get_executor()), timer(ex), ioTimeout(io) {}

    // On the network thread: the socket's operations are cancelled (and
    // timedOut set) unless disarm() or another arm() comes within `limit`.
    // The timer is not set again for every operation: a wait already
    // pending that ends no later than the new deadline is kept, and when it
    // ends before the deadline it waits again for the rest.
    void arm(Millis limit) {
        deadline = ++generations_;
        due_ = std::chrono::steady_clock::now() + limit;
        if (!waiting_ || timer.expiry() > due_)
            waitUntilDue();
    }

    void disarm() { deadline = 0; }

    // Ends the pending wait, so that it no longer holds the connection.
    void stopTimer() { timer.cancel(); }

    // Starts a deadline and reports whether the operation that follows ran
    // into it; an operation cancelled by it fails with "timed out".
    void begin(Millis limit) {
        timedOut = false;
        arm(limit);
    }
    boost::system::error_code end(boost::system::error_code ec) {
        disarm();
        if (ec && timedOut)
            return make_error_code(boost::system::errc::timed_out);
        return ec;
    }

    // A completion condition for writes that renews the deadline whenever
    // bytes have moved, so that only a client that stops reading runs into it.
    auto progress() {
        return [this, last = size_t{0}](const boost::system::error_code& ec,
                                        size_t n) mutable -> size_t {
            if (ec)
                return 0;
            if (n > last && deadline != 0) {
                last = n;
                arm(ioTimeout);
            }
            return 64 * 1024;
        };
    }

    // Runs an asynchronous operation on the network thread and waits for it
    // on the calling worker thread, which counts as waiting meanwhile. The
    // operation fails with "timed out" when the client lets `limit` pass
    // without progress (by default the connection's I/O time-out).
    template <class Start>
    std::pair<boost::system::error_code, size_t> await(Start start,
                                                       std::optional<Millis> limit = {}) {
        // The promise is shared with the completion: the waiting worker may
        // wake and leave while set_value is still running on the network thread.
        auto done = std::make_shared<std::promise<std::pair<boost::system::error_code, size_t>>>();
        auto future = done->get_future();
        Millis timeout = limit.value_or(ioTimeout);
        asio::post(ex, [this, &start, done, timeout] {
            begin(timeout);
            start([this, done](boost::system::error_code ec, size_t n) {
                done->set_value({end(ec), n});
            });
        });
        WaitingScope waiting;
        return future.get();
    }

    // Writes from the handler's worker. The connection waits for its handler,
    // so nothing else uses the socket meanwhile: the bytes go straight into
    // it, without a round trip through the network thread, and the worker
    // waits only when the client's window is full, for at most the I/O
    // time-out without progress.
    Result<> writeRaw(std::vector<asio::const_buffer> buffers) {
        std::vector<iovec> iov;
        iov.reserve(buffers.size());
        for (const auto& b : buffers) {
            if (b.size() > 0)
                iov.push_back({const_cast<void*>(b.data()), b.size()});
        }
        size_t first = 0;
        while (first < iov.size()) {
            msghdr m{};
            m.msg_iov = iov.data() + first;
            m.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
            ssize_t n = ::sendmsg(socket.native_handle(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                auto left = static_cast<size_t>(n);
                while (left > 0 && left >= iov[first].iov_len)
                    left -= iov[first++].iov_len;
                if (left > 0) {
                    iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                    iov[first].iov_len -= left;
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                return fail("write: " + std::system_category().message(errno),
                            std::error_code(errno, std::system_category()));
            CORVELLE_TRY(waitWritable("write"));
        }
        return {};
    }

    // Waits on a worker (which counts as waiting meanwhile) until the socket
    // takes more bytes; fails when the client takes none for the I/O time-out.
    Result<> waitWritable(std::string_view what) {
        pollfd p{socket.native_handle(), POLLOUT, 0};
        int ready;
        {
            WaitingScope waiting;
            ready = ::poll(&p, 1, static_cast<int>(ioTimeout.count()));
        }
        if (ready == 0)
            return fail(std::string(what) + ": i/o timeout",
                        std::make_error_code(std::errc::timed_out));
        if (ready < 0 && errno != EINTR)
            return failErrno("poll", errno);
        return {};
    }

  private:
    // Starts the one wait that counts (cancelling any other), until due_.
    void waitUntilDue() {
        timer.expires_at(due_);
        uint64_t wait = ++waitsStarted_;
        waiting_ = true;
        timer.async_wait([self = shared_from_this(), wait](boost::system::error_code ec) {
            self->onTimer(wait, ec);
        });
    }

    void onTimer(uint64_t wait, boost::system::error_code ec) {
        if (wait != waitsStarted_)
            return;  // replaced by a later wait
        waiting_ = false;
        if (ec || deadline == 0)
            return;
        if (std::chrono::steady_clock::now() < due_) {
            waitUntilDue();
            return;
        }
        deadline = 0;
        timedOut = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    }

    uint64_t generations_ = 0;
    std::chrono::steady_clock::time_point due_;  // when the armed deadline passes
    uint64_t waitsStarted_ = 0;                  // the last one is the wait that counts
    bool waiting_ = false;                       // that wait has not ended yet
};

class Body : public BodySource {
  public:
    explicit Body(Connection& c) : c_(c) {}

    Result<size_t> read(char* buf, size_t n) override {
        // After a failure the parser's state is unknown: every later read
        // reports the same failure instead of waiting on the connection.
        if (failed_)
            return fail(*failed_);
        auto r = readSome(buf, n);
        if (!r) {
            failed_ = r.error();
            c_.bodyFailed = true;
        }
        return r;
    }

  private:
    Result<size_t> readSome(char* buf, size_t n) {
        if (n == 0)
            return size_t{0};
        if (c_.expectContinue) {
            c_.expectContinue = false;
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            CORVELLE_TRY(c_.writeRaw({asio::buffer(kContinue, sizeof kContinue - 1)}));
        }
        for (;;) {
            if (c_.parser->is_done())
                return size_t{0};
            // Beast reads no more than the buffer's free capacity, which after
            // the header is a few hundred bytes: make room for large reads.
            if (c_.buffer.capacity() - c_.buffer.size() < kBodyRead)
                c_.buffer.reserve(c_.buffer.size() + kBodyRead);
            auto& body = c_.parser->get().body();
            body.data = buf;
            body.size = n;
            auto [ec, transferred] = c_.await(
                [&](auto done) { bhttp::async_read_some(c_.socket, c_.buffer, *c_.parser, done); });
            (void)transferred;
            size_t got = n - c_.parser->get().body().size;
            if (ec == bhttp::error::need_buffer)
                ec = {};
            if (ec && isMalformed(ec))
                return fail("read body: " + ec.message(), std::make_error_code(kMalformed));
            if (ec)
                return fail("read body: " + ec.message(), ec);
            if (got > 0)
                return got;
        }
    }

    static constexpr size_t kBodyRead = 64 * 1024;
    Connection& c_;
    std::optional<Error> failed_;
};

class Socket : public WebSocket {
  public:
    explicit Socket(Connection& c) : c_(c), ws_(c.socket) {
        ws_.read_message_max(64 * 1024);
        ws_.set_option(beast::websocket::stream_base::decorator(
            [](beast::websocket::response_type& res) { res.set(bhttp::field::server, ""); }));
    }

    Result<> accept() {
        auto [ec, n] = c_.await([&](auto done) {
            ws_.async_accept(c_.parser->get(),
                             [done](boost::system::error_code e) mutable { done(e, 0); });
        });
        (void)n;
        if (ec)
            return fail("websocket: " + ec.message(), ec);
        return {};
    }

    // A client that sends nothing within the I/O time-out fails the read.
    Result<std::string> read() override {
        if (failed_)
            return fail(*failed_);
        beast::flat_buffer buffer;
        auto [ec, n] = c_.await([&](auto done) { ws_.async_read(buffer, done); });
        (void)n;
        if (ec)
            return failed("websocket read: " + ec.message(), ec);
        return beast::buffers_to_string(buffer.data());
    }

    // A client that takes nothing within the I/O time-out fails the write;
    // after a failure every later call fails at once.
    Result<> writeText(std::string_view text) override {
        if (failed_)
            return fail(*failed_);
        ws_.text(true);
        auto [ec, n] = c_.await(
            [&](auto done) { ws_.async_write(asio::buffer(text.data(), text.size()), done); });
        (void)n;
        if (ec)
            return failed("websocket write: " + ec.message(), ec);
        return {};
    }

    Result<> close(uint16_t code, std::string_view reason, int limitMs) override {
        // A connection that failed, or a client that went silent, takes no
        // closing handshake.
        if (failed_)
            return fail(*failed_);
        beast::websocket::close_reason why(static_cast<beast::websocket::close_code>(code),
                                           beast::string_view(reason.data(), reason.size()));
        auto [ec, n] = c_.await(
            [&](auto done) {
                ws_.async_close(why, [done](boost::system::error_code e) mutable { done(e, 0); });
            },
            Millis(limitMs));
        (void)n;
        if (ec)
            return fail("websocket close: " + ec.message(), ec);
        return {};
    }

  private:
    std::unexpected<Error> failed(std::string message, boost::system::error_code ec) {
        failed_ = Error(std::move(message), ec);
        return fail(*failed_);
    }

    Connection& c_;
    beast::websocket::stream<tcp::socket&> ws_;
    std::optional<Error> failed_;
};

class Writer : public ResponseWriter {
  public:
    // A quick writer (for a quick handler on the network thread) never
    // waits: it holds the whole answer until finish, and refuses what does
    // not fit in its buffer.
    Writer(Connection& c, bool head, bool keepAlive, unsigned version, bool quick)
        : c_(c), head_(head), keepAlive_(keepAlive), version_(version), quick_(quick) {}

    Headers& header() override { return headers_; }
    void writeHeader(int status) override {
        if (!wroteHeader_) {
            status_ = status;
            wroteHeader_ = true;
        }
    }
    bool wroteHeader() const override { return wroteHeader_; }
    int status() const override { return status_; }

    void abort() override {
        if (!failed_)
            failed_ = Error("http: answer aborted");
        keepAlive_ = false;
    }

    Result<> sendFile(int fd, uint64_t offset, uint64_t length) override {
        if (quick_)
            return refuse();
        if (!wroteHeader_)
            writeHeader(200);
        if (failed_)
            return fail(*failed_);
        if (head_ || !bodyAllowed() || length == 0)
            return {};
        if (chunked_ || (!sent_ && !headers_.has("Content-Length")))
            return ResponseWriter::sendFile(fd, offset, length);
        if (!sent_) {
            std::string head = headerText(std::nullopt);
            std::string pending = std::move(buffered_);
            buffered_.clear();
            CORVELLE_TRY(send(head, pending));
        }
        // The connection waits for this handler, so nothing else uses the
        // socket meanwhile: the kernel copies from the file straight into it.
        int sock = c_.socket.native_handle();
        auto off = static_cast<off_t>(offset);
        while (length > 0) {
            ssize_t n = ::sendfile(sock, fd, &off,
                                   static_cast<size_t>(std::min<uint64_t>(length, 1 << 30)));
            if (n > 0) {
                length -= static_cast<uint64_t>(n);
                bodySent_ += static_cast<uint64_t>(n);
                continue;
            }
            if (n == 0)
                return sendFailed(Error("sendfile: unexpected end of file"));
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return sendFailed(Error::fromErrno("sendfile", errno));
            if (auto writable = c_.waitWritable("sendfile"); !writable)
                return sendFailed(writable.error());
        }
        return {};
    }

    Result<> write(std::string_view data) override {
        if (upgraded_)
            return fail("http: connection has been taken over",
                        std::make_error_code(std::errc::not_connected));
        if (!wroteHeader_)
            writeHeader(200);
        if (failed_)
            return fail(*failed_);
        if (head_ || !bodyAllowed())
            return {};
        if (!sent_) {
            bool fits = buffered_.size() + data.size() <= kBuffer;
            if (fits && (quick_ || !headers_.has("Content-Length"))) {
                buffered_.append(data);
                return {};
            }
            if (quick_)
                return refuse();
            chunked_ = !headers_.has("Content-Length");
            if (chunked_ && version_ < 11)
                keepAlive_ = false;
            std::string head = headerText(std::nullopt);
            std::string pending = std::move(buffered_);
            buffered_.clear();
            if (chunked_) {
                pending += data;
                return send(head, pending);
            }
            CORVELLE_TRY(send(head, pending));
        }
        return send({}, data);
    }

    Result<std::unique_ptr<WebSocket>> upgradeWebSocket() override {
        if (quick_)
            return refuse();
        if (upgraded_ || sent_)
            return fail("http: answer already started",
                        std::make_error_code(std::errc::invalid_argument));
        upgraded_ = true;
        keepAlive_ = false;
        wroteHeader_ = true;
        auto socket = std::make_unique<Socket>(c_);
        if (auto accepted = socket->accept(); !accepted) {
            status_ = 400;
            return fail(accepted.error());
        }
        status_ = 101;
        return std::unique_ptr<WebSocket>(std::move(socket));
    }

    // Completes the answer; false when the connection cannot be reused. What
    // is still to be sent is left in tail() for the network thread to write,
    // which saves the worker a round trip for every small answer.
    bool finish() {
        if (upgraded_)
            return false;
        if (!wroteHeader_)
            writeHeader(200);
        if (failed_)
            return false;
        if (!sent_) {
            std::optional<size_t> length;
            if (!headers_.has("Content-Length") && bodyAllowed())
                length = buffered_.size();
            tail_ = headerText(length);
            if (!head_ && bodyAllowed()) {
                tail_ += buffered_;
                bodySent_ += buffered_.size();
            }
            buffered_.clear();
            sent_ = true;
        } else if (chunked_ && !head_) {
            tail_ = "0\r\n\r\n";
        }
        if (!chunked_ && !head_ && bodyAllowed() && declared_ && *declared_ != bodySent_) {
            // A body shorter (or longer) than its Content-Length: the
            // connection cannot carry another answer.
            return false;
        }
        return keepAlive_;
    }

    const std::string& tail() const { return tail_; }

    // Whether writing failed, was refused or the answer was given up.
    bool failed() const { return failed_.has_value(); }

    void close() { keepAlive_ = false; }

  private:
    static constexpr size_t kBuffer = 64 * 1024;

    bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

    std::string headerText(std::optional<size_t> length) {
        std::string out;
        out.reserve(256);
        out += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
        out += std::to_string(status_);
        out += ' ';
        out += corvelle::http::statusText(status_);
        out += "\r\n";
        if (!headers_.has("Date"))
            headers_.set("Date", httpDate());
        if (length)
            headers_.set("Content-Length", std::to_string(*length));
        if (chunked_)
            headers_.set("Transfer-Encoding", "chunked");
        if (!bodyAllowed()) {
            headers_.del("Content-Length");
            headers_.del("Transfer-Encoding");
        } else if (auto declared = headers_.get("Content-Length"); !declared.empty()) {
            declared_ = std::strtoull(declared.c_str(), nullptr, 10);
        } else if (!length && !chunked_ && !headers_.has("Content-Length")) {
            keepAlive_ = false;
        }
        if (!keepAlive_) {
            headers_.set("Connection", "close");
        } else if (version_ < 11) {
            headers_.set("Connection", "keep-alive");
        }
        for (const auto& [k, v] : headers_.all()) {
            // Header injection is impossible: line breaks never reach the wire.
            if (k.find_first_of("\r\n:") != std::string::npos ||
                v.find_first_of("\r\n") != std::string::npos) {
                continue;
            }
            out += k;
            out += ": ";
            out += v;
            out += "\r\n";
        }
        out += "\r\n";
        return out;
    }

    Result<> send(std::string_view head, std::string_view data) {
        std::vector<asio::const_buffer> buffers;
        std::string chunkHead;
        if (!head.empty())
            buffers.push_back(asio::buffer(head.data(), head.size()));
        if (!data.empty()) {
            if (chunked_) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", data.size());
                chunkHead = size;
                buffers.push_back(asio::buffer(chunkHead));
                buffers.push_back(asio::buffer(data.data(), data.size()));
                buffers.push_back(asio::buffer("\r\n", 2));
            } else {
                buffers.push_back(asio::buffer(data.data(), data.size()));
            }
            bodySent_ += data.size();
        }
        sent_ = true;
        if (buffers.empty())
            return {};
        auto r = c_.writeRaw(std::move(buffers));
        if (!r) {
            failed_ = r.error();
            keepAlive_ = false;
        }
        return r;
    }

    std::unexpected<Error> refuse() {
        failed_ = Error("http: the answer needs a worker",
                        std::make_error_code(std::errc::operation_would_block));
        return fail(*failed_);
    }

    Result<> sendFailed(Error err) {
        failed_ = err;
        keepAlive_ = false;
        return fail(std::move(err));
    }

    Connection& c_;
    Headers headers_;
    int status_ = 200;
    bool wroteHeader_ = false;
    bool head_;
    bool keepAlive_;
    unsigned version_;
    bool quick_;
    bool sent_ = false;
    bool upgraded_ = false;
    bool chunked_ = false;
    std::string buffered_;
    std::string tail_;
    std::optional<Error> failed_;
    std::optional<uint64_t> declared_;  // Content-Length sent
    uint64_t bodySent_ = 0;
};

}  // namespace

// Threads for the handlers, started as the load needs them. At most `limit`
// of them work at once; a thread that waits for its client (WaitingScope)
// gives its place up meanwhile, and up to `waitingLimit` more threads are
// started so that queued requests go on. Beyond the first `kept`, a thread
// ends after `idleLife` without work, so that a server returns to a few
// threads when a burst of clients is over; and once no job is left, the heap
// pages that the jobs freed are returned to the system (a listing of many
// files or many answers at once would otherwise stay resident for good).
//
// Waking a sleeping thread costs more than most jobs here (a listing of a
// small folder), so a job is not given a thread of its own while another
// thread works: that one takes the next job when it is done, and a busy
// pool runs job after job without a wake-up. So that a held-up job (a slow
// disk, a long listing) does not hold up the ones queued behind it, one idle
// thread watches the queue meanwhile, and takes the next job itself once no
// job has been taken for `stallAfter`, which adds a thread each time that
// passes without progress.
class WorkerPool {
  public:
    using Clock = std::chrono::steady_clock;

    WorkerPool(size_t limit, size_t waitingLimit, size_t kept, std::chrono::milliseconds idleLife,
               std::chrono::microseconds stallAfter = std::chrono::milliseconds(1))
        : limit_(std::max<size_t>(limit, 1)),
          threadLimit_(limit_ + waitingLimit),
          kept_(kept),
          idleLife_(idleLife),
          stallAfter_(stallAfter) {}
    ~WorkerPool() { join(); }

    void post(std::move_only_function<void()> job) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(job));
        size_t wakes = dispatch();
        lock.unlock();
        wake(wakes);
    }

    // Runs what is queued, then ends the threads.
    void join() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        ended_.wait(lock, [this] { return threads_ == 0; });
    }

    // The pool whose job the calling thread runs, or null.
    static WorkerPool* current() { return current_; }

    void beginWaiting() {
        std::unique_lock lock(mutex_);
        --working_;
        size_t wakes = dispatch();
        lock.unlock();
        wake(wakes);
    }

    void endWaiting() {
        std::lock_guard lock(mutex_);
        ++working_;
    }

  private:
    // Hands a queued job to an idle thread, or to a new one, when no thread
    // works that would take it next; otherwise makes sure the queue is
    // watched. Called with the mutex held; returns how many threads to wake
    // once it is released (woken under the mutex, a thread would only block
    // on it again).
    size_t dispatch() {
        if (!unclaimed())
            return 0;
        if (working_ + signals_ > 0)
            return callWatcher();
        if (idle_ <= signals_) {
            if (threads_ >= threadLimit_)
                return 0;
            startThread();
        }
        ++signals_;
        return 1;
    }

    // Makes sure one idle thread watches the queue (see the class); returns
    // how many threads to wake for that.
    size_t callWatcher() {
        if (watcher_ || watchCalled_)
            return 0;
        watchCalled_ = true;
        if (idle_ > signals_)
            return 1;
        if (threads_ < threadLimit_)
            startThread();  // it sees the call as it starts
        return 0;
    }

    void startThread() {
        ++threads_;
        ++idle_;
        std::thread([this] { run(); }).detach();
    }

    void wake(size_t wakes) {
        for (; wakes > 0; --wakes)
            wake_.notify_one();
    }

    // Whether a queued job waits that no thread was woken for, and there is
    // room to run it.
    bool unclaimed() const { return queue_.size() > signals_ && working_ + signals_ < limit_; }

    // The watcher's turn: false when it stops watching without a job to take.
    bool watch(std::unique_lock<std::mutex>& lock) {
        for (;;) {
            wake_.wait_for(lock, stallAfter_, [this] { return signals_ > 0 || stopping_; });
            if (signals_ > 0) {
                --signals_;
                return true;
            }
            if (stopping_ || !unclaimed())
                return false;
            if (Clock::now() - lastTaken_ >= stallAfter_)
                return true;
        }
    }

    void run() {
        current_ = this;
        std::unique_lock lock(mutex_);
        for (;;) {
            // A thread that has just finished a job goes on with the next
            // one nobody was woken for, rather than waking another thread
            // for it and going to sleep.
            if (!unclaimed()) {
                auto due = [this] { return signals_ > 0 || stopping_ || watchCalled_; };
                // Threads that may end, or memory to release, need a
                // time-out; otherwise a kept thread sleeps until there is work.
                bool woken = true;
                if (threads_ > kept_ || freed_)
                    woken = wake_.wait_for(lock, idleLife_, due);
                else
                    wake_.wait(lock, due);
                if (signals_ > 0) {
                    --signals_;
                } else if (watchCalled_ && !stopping_) {
                    watchCalled_ = false;
                    watcher_ = true;
                    bool take = watch(lock);
                    watcher_ = false;
                    if (!take)
                        continue;
                } else if (!(stopping_ && !queue_.empty())) {
                    // Nothing to do: the thread ends when it has idled long
                    // enough (and is not among those kept) or at the end.
                    if (stopping_ || (!woken && threads_ > kept_)) {
                        --idle_;
                        --threads_;
                        if (threads_ == 0)
                            ended_.notify_all();
                        return;
                    }
                    if (!woken)
                        releaseFreedMemory(lock);
                    continue;
                }
                if (queue_.empty())
                    continue;
            }
            auto job = std::move(queue_.front());
            queue_.pop_front();
            --idle_;
            ++working_;
            lastTaken_ = Clock::now();
            // A thread that took a job without a wake-up of its own (one that
            // had just finished, started or watched) leaves the wake-ups and
            // the watch call sent meanwhile to the idle threads that remain:
            // those that no idle thread is left to take are dropped, so that
            // a thread is started for them when they are needed again.
            signals_ = std::min(signals_, idle_);
            if (watchCalled_ && idle_ <= signals_)
                watchCalled_ = false;
            // The jobs still queued are watched while this one runs.
            size_t wakes = unclaimed() ? callWatcher() : 0;
            lock.unlock();
            wake(wakes);
            job();
            lock.lock();
            --working_;
            ++idle_;
            freed_ = true;
        }
    }

    // Called with the mutex held by an idle thread once no job has run for a
    // while; the trimming itself runs unlocked.
    void releaseFreedMemory(std::unique_lock<std::mutex>& lock) {
        if (!freed_ || working_ > 0 || idle_ < threads_ || !queue_.empty())
            return;
        freed_ = false;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
    }

    static thread_local WorkerPool* current_;

    const size_t limit_;
    const size_t threadLimit_;
    const size_t kept_;
    const std::chrono::milliseconds idleLife_;
    const std::chrono::microseconds stallAfter_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::move_only_function<void()>> queue_;
    size_t threads_ = 0;
    size_t idle_ = 0;              // threads not running a job
    size_t working_ = 0;           // threads running a job and not waiting for a client
    size_t signals_ = 0;           // wake-ups sent and not yet taken: each takes one job
    bool watcher_ = false;         // an idle thread watches the queue
    bool watchCalled_ = false;     // a thread is woken (or started) to watch it
    Clock::time_point lastTaken_;  // when a thread last took a job
    bool freed_ = false;           // jobs have run since the memory was last released
    bool stopping_ = false;
};

thread_local WorkerPool* WorkerPool::current_ = nullptr;

WaitingScope::WaitingScope() : marked_(WorkerPool::current() != nullptr) {
    if (marked_)
        WorkerPool::current()->beginWaiting();
}

WaitingScope::~WaitingScope() {
    if (marked_)
        WorkerPool::current()->endWaiting();
}

namespace {

// Reno is always allowed, to every user, and never paces by itself.
constexpr std::string_view kLoopbackCongestionControl = "reno";

// The kernel's longest congestion control name, with its terminating zero.
constexpr size_t kCongestionControlNameMax = 16;

std::string congestionControl(int fd) {
    char name[kCongestionControlNameMax] = {};
    socklen_t size = sizeof name;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &size) != 0)
        return {};
    return std::string(name, strnlen(name, size));
}

bool setCongestionControl(int fd, std::string_view name) {
    return ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(),
                        static_cast<socklen_t>(name.size())) == 0;
}

}  // namespace

bool isLoopbackPeer(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    tcp::acceptor acceptor;
    Handler handler;
    QuickHandler quick;
    ServerOptions options;
    WorkerPool workers;
    // The system's congestion control, which connections from other hosts
    // get back; empty when the listener kept it.
    std::string remoteCongestionControl;

    Impl(tcp::acceptor a, Handler h, ServerOptions o, QuickHandler q)
        : acceptor(std::move(a)),
          handler(std::move(h)),
          quick(std::move(q)),
          options(o),
          workers(o.workers, o.waitingWorkers, o.keptWorkers, o.idleWorkerLife) {
        // A connection takes the listener's congestion control when it is
        // set up; changing it later would leave a paced one paced.
        std::string system = congestionControl(acceptor.native_handle());
        if (!system.empty() && system != kLoopbackCongestionControl &&
            setCongestionControl(acceptor.native_handle(), kLoopbackCongestionControl))
            remoteCongestionControl = std::move(system);
    }

    // Runs `job` on a worker and waits for it without blocking the network
    // thread. The completion is posted to the coroutine's own executor, so
    // the coroutine is only ever resumed on the network thread.
    asio::awaitable<bool> onWorker(std::function<bool()> job) {
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
            [this](auto handler, std::function<bool()> work) {
                workers.post([handler = std::move(handler), work = std::move(work)]() mutable {
                    bool result = work();
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [handler = std::move(handler), result]() mutable {
                        std::move(handler)(result);
                    });
                });
            },
            asio::use_awaitable, std::move(job));
    }

    // Sends what the worker left for the network thread.
    asio::awaitable<bool> sendTail(std::shared_ptr<Connection> c, const Writer& w, bool reuse) {
        if (!w.tail().empty()) {
            c->begin(c->ioTimeout);
            auto [ec, n] =
                co_await asio::async_write(c->socket, asio::buffer(w.tail()), c->progress(),
                                           asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (c->end(ec))
                reuse = false;
        }
        co_return reuse;
    }

    asio::awaitable<bool> runHandler(std::shared_ptr<Connection> c, Request& request, Writer& w) {
        bool reuse = co_await onWorker([this, &request, &w] {
            try {
                handler(w, request);
            } catch (const std::exception& e) {
                log::error("http handler failed", {log::errorField(e.what())});
                w.close();
            } catch (...) {
                log::error("http handler failed", {log::errorField("unknown exception")});
                w.close();
            }
            return w.finish();
        });
        co_return co_await sendTail(c, w, reuse);
    }

    // Offers the request to the quick handler; false when it declined, with
    // the request as it was.
    bool runQuick(Request& request, Writer& w) {
        std::string path = request.path;
        bool answered = false;
        try {
            answered = quick(w, request) && !w.failed();
        } catch (...) {
            // The handler on the worker meets the same failure and reports it.
        }
        if (!answered) {
            request.path = std::move(path);
            request.vars.clear();
        }
        return answered;
    }

    // `self` keeps the server alive for as long as its connections run.
    asio::awaitable<void> session([[maybe_unused]] std::shared_ptr<Impl> self,
                                  std::shared_ptr<Connection> c) {
        std::string remote;
        boost::system::error_code ec;
        auto endpoint = c->socket.remote_endpoint(ec);
        if (!ec) {
            // "host:port", an IPv6 host in brackets; IPv4 clients of a
            // dual-stack listener appear with their IPv4 address.
            auto address = endpoint.address();
            if (address.is_v6() && address.to_v6().is_v4_mapped())
                address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
            remote = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
            remote += ":" + std::to_string(endpoint.port());
        }
        for (;;) {
            c->parser.emplace();
            c->parser->header_limit(static_cast<std::uint32_t>(options.headerLimit));
            c->parser->body_limit(boost::none);
            // The whole head must arrive within the idle time-out: this
            // ends idle keep-alive connections and clients that trickle
            // their headers in.
            c->begin(options.idleTimeout);
            auto [readErr, n] = co_await bhttp::async_read_header(
                c->socket, c->buffer, *c->parser, asio::as_tuple(asio::use_awaitable));
            (void)n;
            auto rerr = c->end(readErr);
            if (rerr) {
                if (rerr != bhttp::error::end_of_stream && rerr != asio::error::eof &&
                    rerr != asio::error::connection_reset && !c->timedOut) {
                    static const char kBad[] =
                        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request";
                    c->begin(c->ioTimeout);
                    auto [werr, wn] =
                        co_await asio::async_write(c->socket, asio::buffer(kBad, sizeof kBad - 1),
                                                   asio::as_tuple(asio::use_awaitable));
                    (void)wn;
                    c->end(werr);
                }
                break;
            }
            auto& msg = c->parser->get();
            Request request;
            request.method = std::string(msg.method_string());
            request.target = std::string(msg.target());
            std::string_view target = request.target;
            if (auto scheme = target.find("://");
                scheme != std::string_view::npos && target.front() != '/') {
                auto slash = target.find('/', scheme + 3);
                target =
                    slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            }
            auto q = target.find('?');
            auto decoded = url::decodePath(target.substr(0, q));
            if (q != std::string_view::npos)
                request.rawQuery = std::string(target.substr(q + 1));
            for (const auto& field : msg) {
                request.headers.add(std::string(field.name_string()), std::string(field.value()));
            }
            request.remoteAddr = remote;
            if (auto len = c->parser->content_length())
                request.contentLength = *len;
            c->expectContinue = iequals(request.headers.get("Expect"), "100-continue");
            Body body(*c);
            request.body = &body;
            bool head = request.method == "HEAD";
            std::optional<Writer> writer;
            bool reuse;
            if (!decoded) {
                // A path with a broken percent-escape reaches no handler.
                writer.emplace(*c, head, msg.keep_alive(), msg.version(), false);
                writer->header().set("Content-Type", "text/plain; charset=utf-8");
                writer->writeHeader(400);
                writer->close();
                reuse = co_await runStatic(c, *writer);
            } else {
                request.path = std::move(*decoded);
                // Without a body (and so without "100 Continue" to send) the
                // quick handler has nothing to wait for.
                bool answered = false;
                if (quick && c->parser->is_done() && !c->expectContinue) {
                    writer.emplace(*c, head, msg.keep_alive(), msg.version(), true);
                    answered = runQuick(request, *writer);
                }
                if (answered) {
                    reuse = co_await sendTail(c, *writer, writer->finish());
                } else {
                    writer.emplace(*c, head, msg.keep_alive(), msg.version(), false);
                    reuse = co_await runHandler(c, request, *writer);
                }
            }
            if (c->bodyFailed)
                reuse = false;
            // A body the handler left unread is skipped (up to a bound) so
            // that the connection can carry the next request.
            size_t skipped = 0;
            while (reuse && !c->parser->is_done()) {
                char scratch[8192];
                c->parser->get().body().data = scratch;
                c->parser->get().body().size = sizeof scratch;
                c->begin(c->ioTimeout);
                auto [readErr, dn] = co_await bhttp::async_read_some(
                    c->socket, c->buffer, *c->parser, asio::as_tuple(asio::use_awaitable));
                (void)dn;
                auto derr = c->end(readErr);
                skipped += sizeof scratch - c->parser->get().body().size;
                if ((derr && derr != bhttp::error::need_buffer) || skipped > 256 * 1024) {
                    reuse = false;
                }
            }
            if (!reuse)
                break;
        }
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        c->socket.close(ignored);
        c->stopTimer();
    }

    // Completes a writer whose answer was decided without a handler.
    asio::awaitable<bool> runStatic(std::shared_ptr<Connection> c, Writer& w) {
        bool reuse = co_await onWorker([&w] {
            (void)w.write("400 Bad Request");
            return w.finish();
        });
        co_return co_await sendTail(c, w, reuse);
    }

    // `self` is taken when the loop is made, not when it first runs: the
    // server may be gone by then, and the loop must keep what it uses.
    asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self,
                                     std::function<void(Error)> onStop) {
        bool shortage = false;  // the last accept failed for want of descriptors
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
                    if (onStop)
                        onStop(Error("server stopped", ec));
                    co_return;
                }
                if (ec == asio::error::connection_aborted)
                    continue;
                // Too many open files and the like pass as connections close;
                // until then the pending connection would fail again at once.
                if (limits::isAcceptShortage(ec)) {
                    if (!shortage)
                        log::warning("http accept error", {log::errorField(ec.message())});
                    shortage = true;
                    asio::steady_timer wait(acceptor.get_executor(), limits::kAcceptBackoff);
                    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
                    continue;
                }
                if (onStop)
                    onStop(Error("accept: " + ec.message(), ec));
                co_return;
            }
            shortage = false;
            socket.set_option(tcp::no_delay(true), ec);
            if (!remoteCongestionControl.empty()) {
                auto peer = socket.remote_endpoint(ec);
                if (!ec && !isLoopbackPeer(peer.address()))
                    setCongestionControl(socket.native_handle(), remoteCongestionControl);
            }
            auto c = std::make_shared<Connection>(std::move(socket), options.ioTimeout);
            asio::co_spawn(c->ex, self->session(self, c), asio::detached);
        }
    }
};

Server::Server(tcp::acceptor acceptor, Handler handler, ServerOptions options, QuickHandler quick)
    : impl_(std::make_shared<Impl>(std::move(acceptor), std::move(handler), options,
                                   std::move(quick))) {}

Server::~Server() {
    stop();
    impl_->workers.join();
}

void Server::start(std::function<void(Error)> onStop) {
    asio::co_spawn(impl_->acceptor.get_executor(), impl_->acceptLoop(impl_, std::move(onStop)),
                   asio::detached);
}

void Server::stop() {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

}  // namespace corvelle::fm::http
