// corvelle-bench-tunnel-visitor: HTTP/1.1 visitors for the tunnel benchmark.
//
//   corvelle-bench-tunnel-visitor download PORT HOST PATH CONNECTIONS [CA]
//       CONNECTIONS concurrent GETs of PATH (one per connection, read to the
//       end); prints "<bytes> <seconds> <MB/s> <CPU seconds of this
//       program>". With CA, over TLS verified against that CA (the name
//       checked is 127.0.0.1), offering the TLS 1.3 suites in the order the
//       tunnel offers them.
//   corvelle-bench-tunnel-visitor latency PORT HOST PATH COUNT
//       COUNT GETs one after the other, each on a new connection; prints the
//       50th and 90th percentile of the request time in microseconds.
// HOST is the Host header; connections go to 127.0.0.1:PORT. The environment
// variable VISITOR_HEADER ("Name: value"), when set, is sent as one more
// header field (the sign-in token of the file manager's routes).
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/tls.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
    unsigned short port;
    std::string request;
    asio::ssl::context* tls = nullptr;
};

// Keeps the first 12 bytes of an answer ("HTTP/1.1 200") in `status`.
void keepStatus(std::array<char, 13>& status, const char* data, size_t n, size_t before) {
    for (size_t i = before; i < 12 && i - before < n; ++i)
        status[i] = data[i - before];
}

// One request on a new connection; returns the bytes received (0: failed,
// or not 200 OK).
asio::awaitable<size_t> fetch(const Target& t) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    auto [cec] =
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), t.port}, kTuple);
    if (cec) {
        std::fprintf(stderr, "connect: %s\n", cec.message().c_str());
        co_return 0;
    }
    socket.set_option(tcp::no_delay(true));
    std::vector<char> buf(256 * 1024);
    std::array<char, 13> status{};
    size_t total = 0;
    if (t.tls) {
        asio::ssl::stream<tcp::socket> s(std::move(socket), *t.tls);
        s.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (hec) {
            std::fprintf(stderr, "handshake: %s\n", hec.message().c_str());
            co_return 0;
        }
        co_await asio::async_write(s, asio::buffer(t.request), kTuple);
        while (true) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
            keepStatus(status, buf.data(), n, total);
            total += n;
            if (ec)
                break;
        }
    } else {
        co_await asio::async_write(socket, asio::buffer(t.request), kTuple);
        while (true) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
            keepStatus(status, buf.data(), n, total);
            total += n;
            if (ec)
                break;
        }
    }
    if (std::string_view(status.data(), std::min<size_t>(total, 12)) != "HTTP/1.1 200") {
        std::fprintf(stderr, "answer is not 200 OK: %.12s\n", status.data());
        co_return 0;
    }
    co_return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(
            stderr,
            "usage: corvelle-bench-tunnel-visitor download|latency PORT HOST PATH N [CA]\n");
        return 2;
    }
    const std::string mode = argv[1];
    Target target;
    target.port = static_cast<unsigned short>(std::atoi(argv[2]));
    target.request = std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: " + argv[3] +
                     "\r\nConnection: close\r\n";
    if (const char* header = std::getenv("VISITOR_HEADER"); header && *header)
        target.request += std::string(header) + "\r\n";
    target.request += "\r\n";
    const int n = std::atoi(argv[5]);
    asio::ssl::context tls(asio::ssl::context::tls_client);
    if (argc > 6) {
        // The suites in the tunnel's order, so that the peer does the same
        // cryptography as the tunnel.
        SSL_CTX_set_ciphersuites(tls.native_handle(), corvelle::proxy::kTls13Suites);
        tls.load_verify_file(argv[6]);
        tls.set_verify_mode(asio::ssl::verify_peer);
        target.tls = &tls;
    }
    asio::io_context io(1);
    if (mode == "download") {
        size_t bytes = 0;
        int failed = 0;
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    const size_t got = co_await fetch(target);
                    bytes += got;
                    failed += got == 0;
                },
                asio::detached);
        }
        io.run();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        auto cpu = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        std::printf("%zu %.3f %.1f %.3f\n", bytes, seconds, bytes / seconds / 1e6,
                    cpu(usage.ru_utime) + cpu(usage.ru_stime));
        return failed ? 1 : 0;
    }
    if (mode == "latency") {
        std::vector<double> micros;
        int failed = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < n; ++i) {
                    const auto start = Clock::now();
                    failed += (co_await fetch(target)) == 0;
                    micros.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                }
            },
            asio::detached);
        io.run();
        std::sort(micros.begin(), micros.end());
        std::printf("%.1f %.1f\n", micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
        return failed ? 1 : 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
