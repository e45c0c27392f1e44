/*
 * Performs blocking HTTP/1.1 exchanges over TCP, TLS or a Unix socket. Client::perform parses the
 * URL, takes an idle connection from the pool or opens a new one, and runs the connect and
 * exchange coroutines on that connection's own event loop in the calling thread. A single deadline
 * covers connecting, the exchange and a possible second try. The pool is the state shared between
 * threads; a connection taken from it belongs to one call until it is given back, which happens
 * after a complete answer to a fully sent request.
 */
#include "common/http_client.h"

#include "common/tls_name.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

namespace corvelle::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace {

// Counted per pool key; a connection given back when its list already holds eight is destroyed,
// which closes it.
constexpr size_t kMaxIdlePerTarget = 8;

struct Target {
    bool tls = false;
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;
    std::string hostHeader;
    std::string path;  // path and query, as given
};

Result<Target> parseUrl(std::string_view url) {
    auto bad = [&] { return fail("http: unsupported URL \"" + std::string(url) + "\""); };
    auto sep = url.find("://");
    if (sep == std::string_view::npos)
        return bad();
    Target t;
    auto scheme = url.substr(0, sep);
    // The comparison may run before the size check because a shorter scheme is followed by ':',
    // which ends the match.
    if (strncasecmp(scheme.data(), "https", 5) == 0 && scheme.size() == 5)
        t.tls = true;
    else if (!(scheme.size() == 4 && strncasecmp(scheme.data(), "http", 4) == 0))
        return bad();
    auto rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    auto path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The fragment is for the client's own use and is never sent to the server.
    if (auto hash = path.find('#'); hash != std::string_view::npos)
        path = path.substr(0, hash);
    // User information before an '@' is refused, not silently dropped.
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return bad();
    t.hostHeader = std::string(authority);
    std::string_view port;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return bad();
        t.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return bad();
            port = after.substr(1);
        }
    } else {
        // Without a colon, `colon` is npos and the substr takes the whole authority as the host.
        auto colon = authority.rfind(':');
        t.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
    }
    if (t.host.empty() || port.find_first_not_of("0123456789") != std::string_view::npos ||
        port.size() > 5)
        return bad();
    t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
    t.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    return t;
}

// One connection with its own event loop, so that any thread can drive it
// to completion (or to the time limit) on its own.
struct Connection {
    // Declared first so that it is destroyed last: the sockets in `stream` are registered with
    // this loop.
    asio::io_context ioc{1};
    std::variant<std::monostate, tcp::socket, local::socket, asio::ssl::stream<tcp::socket>> stream;
    // Lives with the connection and not with one exchange, because a read may take in bytes beyond
    // the message being parsed.
    beast::flat_buffer buffer;

    // Closing makes pending operations on the socket end with an error, which runUntil and
    // exchange use to stop them. A TLS stream is cut at its TCP socket with no closing handshake,
    // and an unconnected one is left alone.
    void close() {
        error_code ignored;
        std::visit(
            [&](auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, asio::ssl::stream<tcp::socket>>)
                    s.lowest_layer().close(ignored);
                else if constexpr (!std::is_same_v<S, std::monostate>)
                    s.close(ignored);
            },
            stream);
    }
};

using ConnPtr = std::unique_ptr<Connection>;

// Runs `op` on the connection's loop until it ends or the deadline passes;
// at the deadline the connection is closed and the operation ends aborted.
error_code runUntil(Connection& c, asio::awaitable<error_code> op,
                    std::chrono::steady_clock::time_point deadline, bool& timedOut) {
    // Stays empty until the coroutine has finished, which is how running out of time is told from
    // ending with an error. An exception leaving the coroutine is turned into io_error.
    std::optional<error_code> done;
    // A loop that ran out of work in an earlier call is stopped, and run_until would return at
    // once without this restart.
    c.ioc.restart();
    asio::co_spawn(c.ioc, std::move(op), [&](std::exception_ptr e, error_code ec) {
        done = e ? make_error_code(boost::system::errc::io_error) : ec;
    });
    c.ioc.run_until(deadline);
    timedOut = false;
    if (!done) {
        timedOut = true;
        c.close();
        c.ioc.restart();
        // Runs with no deadline so that the aborted coroutine really finishes: it refers to `done`
        // and to the caller's objects, which must not go away under it. The code it returns may be
        // anything, so callers test `timedOut` first.
        c.ioc.run();
    }
    return done.value_or(make_error_code(boost::system::errc::timed_out));
}

asio::awaitable<error_code> connectTcp(tcp::socket& socket, const Target& t) {
    error_code ec;
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto endpoints = co_await resolver.async_resolve(t.host, t.port,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return ec;
    // Tries the resolved addresses in turn until one accepts.
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
        socket.set_option(tcp::no_delay(true), ec);
    co_return ec;
}

// The state of one attempt. It is built afresh for a retry, because the parser and both flags
// describe what happened on one particular connection.
struct Exchange {
    bhttp::request<bhttp::string_body> request;
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    bool gotBytes = false;  // some of the answer arrived
    bool sent = false;      // all of the request went out
    uint64_t bodyLimit = 0;

    void newParser() {
        // A parser handles one message, so each answer header starts with a new one, and the limit
        // has to be set again before reading.
        parser.emplace();
        parser->body_limit(bodyLimit);
        if (request.method() == bhttp::verb::head)
            parser->skip(true);
    }
};

template <class Stream>
asio::awaitable<error_code> readAnswer(Stream& s, beast::flat_buffer& buffer, Exchange& x) {
    error_code ec;
    for (;;) {
        x.newParser();
        co_await bhttp::async_read_header(s, buffer, *x.parser,
                                          asio::redirect_error(asio::use_awaitable, ec));
        // Once set it stays set, even across interim answers. perform reads it to decide whether a
        // failed exchange may be repeated.
        x.gotBytes = x.gotBytes || buffer.size() > 0 || x.parser->got_some();
        if (ec)
            co_return ec;
        // 100 or 103 goes round the loop again, while 101 and anything from 200 up is final. An
        // interim answer has no body, so the next header follows directly in the buffer.
        auto status = x.parser->get().result_int();
        // An interim answer: the final one follows.
        if (status < 100 || status >= 200 || status == 101)
            break;
    }
    co_await bhttp::async_read(s, buffer, *x.parser, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// The answer is read while the request is still being sent: a server may
// answer (413, say) and close before it has taken the whole body.
template <class Stream>
asio::awaitable<error_code> exchange(Stream& s, Connection& c, Exchange& x) {
    auto ex = co_await asio::this_coro::executor;
    // Used as a signal and not as a clock: it never expires by itself, and the writer's cancel()
    // wakes whoever waits on it.
    asio::steady_timer written(ex, asio::steady_timer::time_point::max());
    std::optional<error_code> writeResult;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
            error_code ec;
            co_await bhttp::async_write(s, x.request,
                                        asio::redirect_error(asio::use_awaitable, ec));
            writeResult = ec;
            written.cancel();
        },
        asio::detached);
    error_code ec = co_await readAnswer(s, c.buffer, x);
    // The writer holds references to this frame, so the function cannot return while it is
    // running. Closing makes the pending write fail, and the wait lasts until it has. If the
    // writer is already done the wait must be skipped, since its cancel() has passed and the timer
    // would never fire.
    if (!writeResult) {
        // Answered (or failed) before the request was out: the connection
        // cannot carry another exchange.
        c.close();
        error_code ignored;
        co_await written.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // A failed write is reported through this flag alone; the returned code is that of the read,
    // so an early answer such as 413 still counts as an answer.
    x.sent = writeResult && !*writeResult;
    co_return ec;
}

}  // namespace

// Gives the form used in error texts: "GET" becomes "Get" and "pOST" becomes "Post".
std::string methodWord(std::string_view method) {
    std::string out;
    for (size_t i = 0; i < method.size(); ++i) {
        char c = method[i];
        out += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                      : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Names match without regard to case and the first match wins, so later repeats are visible only
// in `headers`. A missing header and an empty one both give an empty string.
std::string Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0)
            return v;
    }
    return {};
}

// The TLS settings and the idle connections, keyed by where they lead.
struct Client::Pool {
    std::mutex mutex;
    std::map<std::string, std::vector<ConnPtr>> idle;

    // Made on the first HTTPS exchange: loading the trust roots costs time
    // and memory that a client talking plain HTTP never needs.
    asio::ssl::context& tls() {
        // Threads that arrive together wait for one initialisation. If it throws, call_once lets
        // the next caller try again.
        std::call_once(tlsOnce_, [this] {
            tls_.emplace(asio::ssl::context::tls_client);
            tls_->set_default_verify_paths();
            tls_->set_verify_mode(asio::ssl::verify_peer);
            SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
            SSL_CTX_set_options(tls_->native_handle(), SSL_OP_NO_RENEGOTIATION);
        });
        return *tls_;
    }

    ConnPtr take(const std::string& key) {
        std::lock_guard lock(mutex);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty())
            return nullptr;
        // The connection given back last is taken first, as the server has had the least time to
        // close it. Removing it from the list gives the caller sole use.
        auto c = std::move(it->second.back());
        it->second.pop_back();
        return c;
    }
    void give(const std::string& key, ConnPtr c) {
        std::lock_guard lock(mutex);
        auto& list = idle[key];
        if (list.size() < kMaxIdlePerTarget)
            list.push_back(std::move(c));
    }

  private:
    std::once_flag tlsOnce_;
    std::optional<asio::ssl::context> tls_;
};

Client::Client() : pool_(std::make_unique<Pool>()) {}
Client::~Client() = default;

namespace {

// `tls`: the client's TLS settings, for an https target.
asio::awaitable<error_code> connect(Connection& c, const Target& t, const std::string& unixSocket,
                                    asio::ssl::context* tls) {
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    // A Unix socket takes precedence over the URL: its host and port are not used for connecting,
    // and no TLS is spoken even for https.
    if (!unixSocket.empty()) {
        // The socket is created inside the connection, here and below, so that close() can reach
        // it if the deadline passes while connecting.
        auto& s = c.stream.emplace<local::socket>(ex);
        co_await s.async_connect(local::endpoint(unixSocket),
                                 asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
    if (!t.tls) {
        co_return co_await connectTcp(c.stream.emplace<tcp::socket>(ex), t);
    }
    auto& s = c.stream.emplace<asio::ssl::stream<tcp::socket>>(ex, *tls);
    // Has to come before the handshake, since that is when the certificate is verified. A failure
    // here ends the call before any network traffic.
    if (!tls::expectPeerName(s.native_handle(), t.host))
        co_return make_error_code(boost::system::errc::invalid_argument);
    if (auto failed = co_await connectTcp(s.next_layer(), t))
        co_return failed;
    co_await s.async_handshake(asio::ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<error_code> exchangeOn(Connection& c, Exchange& x) {
    // The awaitable is awaited in the same expression that creates the lambda, because the
    // coroutine reads its captures through that temporary. Storing the awaitable and awaiting it
    // later would leave them dangling.
    co_return co_await std::visit(
        [&](auto& s) -> asio::awaitable<error_code> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, std::monostate>)
                co_return make_error_code(boost::system::errc::not_connected);
            else
                co_return co_await exchange(s, c, x);
        },
        c.stream);
}

}  // namespace

Result<Response> Client::perform(const Request& request) {
    auto target = parseUrl(request.url);
    if (!target)
        return fail(target.error());
    auto failure = [&](const std::string& text, std::error_code code = {}) {
        return fail(methodWord(request.method) + " \"" + request.url + "\": " + text, code);
    };
    // The method is written into the request line as given, so only the characters of an HTTP
    // token are allowed; a space or line break would change the line's meaning.
    bool token = !request.method.empty() &&
                 std::all_of(request.method.begin(), request.method.end(), [](char ch) {
                     return std::isalnum(static_cast<unsigned char>(ch)) ||
                            std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
                 });
    if (!token)
        return failure("invalid method");
    // The lookup is case-sensitive: "get" is an unknown verb and is sent literally as "get".
    auto method = bhttp::string_to_verb(request.method);

    std::string key = request.unixSocket.empty() ? (target->tls ? "https://" : "http://") +
                                                       target->host + "|" + target->port
                                                 : "unix:" + request.unixSocket;
    auto deadline = std::chrono::steady_clock::now() + request.timeout;

    auto makeExchange = [&] {
        auto x = std::make_unique<Exchange>();
        x->bodyLimit = request.bodyLimit;
        if (method == bhttp::verb::unknown)
            x->request.method_string(request.method);
        else
            x->request.method(method);
        x->request.target(target->path);
        x->request.version(11);
        bool host = false;
        for (const auto& [k, v] : request.headers) {
            host = host || strcasecmp(k.c_str(), "Host") == 0;
            // insert keeps repeated headers, while the set calls below replace. A Host or Accept
            // given by the caller therefore suppresses the default.
            x->request.insert(k, v);
        }
        if (!host)
            x->request.set(bhttp::field::host, target->hostHeader);
        if (x->request.find(bhttp::field::accept) == x->request.end())
            x->request.set(bhttp::field::accept, "*/*");
        std::string cookie;
        for (const auto& [name, value] : request.cookies) {
            if (!cookie.empty())
                cookie += "; ";
            cookie += name + "=" + value;
        }
        // If there are cookies they replace a Cookie header from `request.headers`; with none,
        // that header is left as it is.
        if (!cookie.empty())
            x->request.set(bhttp::field::cookie, cookie);
        x->request.body() = request.body;
        // A POST with an empty body still announces Content-Length: 0, whereas an empty DELETE
        // goes out without a length.
        if (method != bhttp::verb::get && method != bhttp::verb::head &&
            (method == bhttp::verb::post || !request.body.empty()))
            x->request.prepare_payload();
        return x;
    };

    // A kept-alive connection the server has since closed fails before any
    // answer arrives; that exchange is tried once more on a new connection.
    for (int attempt = 0;; ++attempt) {
        // Only the first attempt may use the pool. On the second, `reused` is false, so the
        // `continue` below cannot run again and the loop ends after two exchanges at most.
        ConnPtr c = attempt == 0 ? pool_->take(key) : nullptr;
        bool reused = c != nullptr;
        bool timedOut = false;
        if (!c) {
            c = std::make_unique<Connection>();
            asio::ssl::context* tls = target->tls ? &pool_->tls() : nullptr;
            auto ec =
                runUntil(*c, connect(*c, *target, request.unixSocket, tls), deadline, timedOut);
            if (timedOut)
                return failure("time limit reached while connecting",
                               std::make_error_code(std::errc::timed_out));
            if (ec) {
                // A refused connection and a reached time limit carry a code callers can test;
                // other failures are told apart by their text.
                std::error_code code;
                if (ec == asio::error::connection_refused)
                    code = std::make_error_code(std::errc::connection_refused);
                return failure(ec.message(), code);
            }
        }
        auto x = makeExchange();
        auto ec = runUntil(*c, exchangeOn(*c, *x), deadline, timedOut);
        if (timedOut)
            return failure("time limit reached", std::make_error_code(std::errc::timed_out));
        if (ec) {
            // If part of an answer has arrived, the server has handled the request, and the error
            // is reported without sending it again.
            if (reused && !x->gotBytes)
                continue;
            if (ec == bhttp::error::body_limit)
                return failure("answer too large");
            return failure(ec.message());
        }
        // The parser's view alone is not enough: after an early answer it may say keep-alive
        // although exchange has already closed the connection.
        bool keepAlive = x->sent && x->parser->keep_alive();
        auto& msg = x->parser->get();
        Response response;
        response.status = static_cast<int>(msg.result_int());
        for (const auto& field : msg)
            response.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        response.body = std::move(msg.body());
        if (keepAlive)
            pool_->give(key, std::move(c));
        return response;
    }
}

}  // namespace corvelle::http
