/*
 * Opens outgoing connections, optionally with TLS, and pumps data between two open ones. Dial()
 * races connectAndHandshake() against a timer, and losing the race cancels the attempt and
 * destroys its socket. Join() runs copy() once per direction; whichever ends first closes both
 * connections, which makes the other end too. Dial failures come back as Result errors, whose
 * codes let isTimeout() tell an expired limit from other causes.
 */
#include "proxy/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "common/tls_name.h"
#include "proxy/tls.h"
#include "proxy/yamux.h"

namespace corvelle::proxy {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class DialCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "tunnel"; }
    std::string message(int ev) const override {
        switch (static_cast<DialErrc>(ev)) {
            case DialErrc::timeout:
                return "tls: DialWithDialer timed out";
            case DialErrc::auth:
                return "authentication refused";
        }
        return "unknown tunnel error";
    }
};

// Handshake failures can also come from the socket, such as a reset; those keep their plain text
// without the "tls: " prefix.
std::string sslErrorText(const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (ec.category() == asio::error::get_ssl_category())
        return "tls: " + text;
    return text;
}

// Connect and, with TLS, handshake; no time limit of its own.
asio::awaitable<Result<ConnPtr>> connectAndHandshake(std::string address, const TlsConfig* tls) {
    auto executor = co_await asio::this_coro::executor;
    // Splitting at the last colon keeps IPv6 literals whole: "[::1]:443" gives host "::1" and port
    // "443".
    const auto colon = address.rfind(':');
    if (colon == std::string::npos)
        co_return fail("dial tcp " + address + ": missing port in address");
    const std::string host = hostOf(address);
    const std::string port = address.substr(colon + 1);
    tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
    if (rec)
        co_return fail("dial tcp " + address + ": " + rec.message(), std::error_code(rec));
    tcp::socket socket(executor);
    // Tries the resolved endpoints in turn until one accepts; if none does, cec holds the error of
    // the last attempt.
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
    if (cec)
        co_return fail("dial tcp " + address + ": " + cec.message(), std::error_code(cec));
    if (tls == nullptr)
        co_return makeTcpConn(std::move(socket));

    auto conn = std::make_unique<TlsConn>(std::move(socket), *tls->context);
    SSL* ssl = conn->nativeHandle();
    if (ssl == nullptr)
        co_return fail("tls: cannot create the connection");
    const std::string name = tls->serverName.empty() ? host : tls->serverName;
    // Set on the connection itself, so peer verification does not depend on the mode of the shared
    // context. Handing back the current callback leaves it in place.
    SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                   SSL_get_verify_callback(ssl));
    // Must come before the handshake, because that is when the peer's certificate is verified.
    if (!tls::expectPeerName(ssl, name))
        co_return fail("tls: cannot check the certificate for " + name);
    if (auto hec = co_await conn->handshake(ssl::stream_base::client)) {
        conn->close();
        co_return fail(sslErrorText(hec), std::error_code(hec));
    }
    co_return ConnPtr(std::move(conn));
}

// Copies until either side ends, then closes both. A multiplexed stream on
// either side is read out, or written into, without a buffer of the copy's
// own; only a connection that cannot wait for data needs one.
asio::awaitable<size_t> copy(Conn& from, Conn& to) {
    constexpr size_t kBufferSize = 32 * 1024;
    // At most one of the two pointers is set. When both ends are multiplexed streams, the source
    // side drives the copy.
    auto* fromStream = dynamic_cast<yamux::Stream*>(&from);
    auto* toStream = fromStream ? nullptr : dynamic_cast<yamux::Stream*>(&to);
    std::unique_ptr<char[]> buffer;
    size_t written = 0;
    while (true) {
        IoResult r;
        if (fromStream) {
            r = co_await fromStream->writeReceivedTo(to);
        } else if (toStream && !buffer) {
            r = co_await toStream->writeFrom(from);
            // The source cannot wait for readability, which is what Conn::waitReadable() answers
            // by default. Allocating the buffer also switches the branch: with it set, each later
            // pass takes the buffered path below.
            if (r.ec == asio::error::operation_not_supported) {
                buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
                continue;
            }
        } else {
            if (!buffer)
                buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
            r = co_await from.readSome(asio::buffer(buffer.get(), kBufferSize));
            if (!r.ec)
                r.ec = co_await writeAll(to, asio::buffer(buffer.get(), r.bytes));
        }
        // An error is the sole way out of the loop, and eof is the ordinary one. The bytes of the
        // failing pass are not counted, even if part of them was written.
        if (r.ec)
            break;
        written += r.bytes;
    }
    // Closed but not destroyed: the caller owns both connections, and the opposite copy() may
    // still be suspended on them.
    from.close();
    to.close();
    co_return written;
}

}  // namespace

const std::error_category& dialCategory() {
    // Error categories compare by address, so all codes must refer to this one instance.
    static const DialCategory instance;
    return instance;
}

Error timeoutError() {
    return Error("tls: DialWithDialer timed out",
                 std::error_code(static_cast<int>(DialErrc::timeout), dialCategory()));
}

bool isTimeout(const Error& err) {
    // Covers both kinds of expiry: the limit of a Dial, and a connection deadline reported by
    // withDeadline as timed_out.
    return err.code() == std::error_code(static_cast<int>(DialErrc::timeout), dialCategory()) ||
           err.code() == std::error_code(boost::system::error_code(asio::error::timed_out));
}

std::string hostOf(std::string_view address) {
    const auto colon = address.rfind(':');
    std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
    // The size test comes first because front() and back() need a non-empty view.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return std::string(host);
}

Result<TlsConfig> NewTlsConfig(std::string_view rootCaPem, std::string_view certPem,
                               std::string_view keyPem) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1,
                         ec);
    if (!ec && SSL_CTX_set_ciphersuites(context->native_handle(), kTls13Suites) != 1)
        return fail("tls: cipher suites not available");
    if (!ec)
        context->add_certificate_authority(asio::buffer(rootCaPem), ec);
    if (ec)
        return fail("tls: relay CA certificate: " + ec.message());
    context->use_certificate_chain(asio::buffer(certPem), ec);
    if (ec)
        return fail("tls: client certificate: " + ec.message());
    // Loaded after the certificate so that OpenSSL can compare the two: a key that does not belong
    // to the certificate fails here, not at the first handshake.
    context->use_private_key(asio::buffer(keyPem), ssl::context::pem, ec);
    if (ec)
        return fail("tls: client key: " + ec.message());
    context->set_verify_mode(ssl::verify_peer, ec);
    if (ec)
        return fail("tls: " + ec.message());
    return TlsConfig{std::move(context), {}};
}

asio::awaitable<Result<ConnPtr>> Dial(std::string_view network, std::string address,
                                      std::chrono::milliseconds timeout, const TlsConfig* tls,
                                      Clock::time_point deadline) {
    if (network != "tcp")
        co_return fail("dial " + std::string(network) + ": unknown network");
    Clock::time_point limit = deadline;
    // The sooner limit wins: a 10 s timeout with a deadline 3 s away gives 3 s. A zero or negative
    // timeout leaves the deadline alone.
    if (timeout.count() > 0)
        limit = std::min(limit, Clock::now() + timeout);
    if (limit == kNoDeadline)
        co_return co_await connectAndHandshake(std::move(address), tls);

    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The first side to finish without an exception wins, and the other is cancelled. Connect
    // errors are returned as values, so a refused connection ends the race at once instead of
    // waiting for the timer.
    auto result =
        co_await (connectAndHandshake(std::move(address), tls) || timer.async_wait(kTuple));
    if (result.index() == 1)
        co_return fail(timeoutError());
    co_return std::move(std::get<0>(result));
}

asio::awaitable<std::pair<size_t, size_t>> Join(Conn& a, Conn& b) {
    // Waits for both directions, so neither connection is still in use by a copy afterwards.
    // copy(b, a) writes to a, which is why its count comes first.
    auto [toA, toB] = co_await (copy(b, a) && copy(a, b));
    co_return std::pair{toA, toB};
}

}  // namespace corvelle::proxy
