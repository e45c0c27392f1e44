// Outgoing connections of the tunnel (plain TCP or TLS with a private root
// and a client certificate) and the two-way copy between two connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "proxy/conn.h"

namespace corvelle::proxy {

// TLS client settings. The peer's certificate is always verified against
// the context's roots and the server name.
struct TlsConfig {
    std::shared_ptr<boost::asio::ssl::context> context;
    // The name the certificate must match; empty means the dialled host.
    std::string serverName;
};

// A client context whose only trusted root is `rootCaPem`, presenting
// `certPem` with its private key `keyPem` (all PEM text).
Result<TlsConfig> NewTlsConfig(std::string_view rootCaPem, std::string_view certPem,
                               std::string_view keyPem);

// Errors of this module that callers tell apart.
enum class DialErrc { timeout = 1, auth = 2 };
const std::error_category& dialCategory();

// "tls: DialWithDialer timed out": the time limit of a Dial ran out during
// the TCP connect or the TLS handshake. A timeout, and temporary.
Error timeoutError();
bool isTimeout(const Error& err);

// The host of "host:port" (the text before the last colon, the whole text
// without one), with the brackets of an IPv6 literal removed.
std::string hostOf(std::string_view address);

// Connects to "host:port" on the current executor. With `tls`, also runs the
// handshake. A positive timeout, or the deadline if sooner, limits the
// connect and the handshake together; running out fails with timeoutError().
// Cancelling the awaiting coroutine ends the attempt.
boost::asio::awaitable<Result<ConnPtr>> Dial(std::string_view network, std::string address,
                                             std::chrono::milliseconds timeout,
                                             const TlsConfig* tls,
                                             Clock::time_point deadline = kNoDeadline);

// Copies a into b and b into a at the same time. Each direction, when it
// ends, closes both connections, which ends the other direction too.
// Returns (bytes written to a, bytes written to b).
boost::asio::awaitable<std::pair<size_t, size_t>> Join(Conn& a, Conn& b);

}  // namespace corvelle::proxy
