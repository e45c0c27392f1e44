// Outgoing HTTP/1.1 client (Beast over OpenSSL): HTTPS with the system trust
// roots (or $SSL_CERT_FILE / $SSL_CERT_DIR), certificate and host-name checks
// always on, no proxy, no redirects, connections kept alive and reused per
// target, one time limit for the whole exchange, answer bodies of at most
// 64 MiB or the request's lower limit.
// Safe to use from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvelle::http {

using Header = std::pair<std::string, std::string>;
using Cookie = std::pair<std::string, std::string>;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::vector<Cookie> cookies;  // sent as one "Cookie" header, names and values unchanged
    std::string body;
    std::chrono::milliseconds timeout{60000};
    uint64_t bodyLimit = 64ull << 20;  // a larger answer body fails the exchange
    std::string unixSocket;            // connect to this Unix socket instead of the URL's host
};

struct Response {
    int status = 0;
    std::string body;
    std::vector<Header> headers;
    std::string header(std::string_view name) const;  // case-insensitive, first match
};

class Client {
  public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Performs the exchange. Only transport failures (resolution, connection,
    // TLS, time-out, a cut-off answer) are errors; any status is a Response.
    Result<Response> perform(const Request& request);

  private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

// "Get", "Post", ... as used in error texts.
std::string methodWord(std::string_view method);

}  // namespace corvelle::http
