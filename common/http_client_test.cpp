/*
 * Runs the HTTPS client against a real TLS server on the loopback address, served by a thread
 * inside the test process. The server counts the requests it reads, and the tests hold that count
 * against what the client reports: a refused certificate must leave it at 0, and three posts must
 * bring it to 3. The fixture makes the test CA the trust root while a test runs.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace corvelle::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// An HTTPS server that answers every request "ok" and then closes the
// connection without saying so, as a server does whose keep-alive ran out.
class TlsResponder {
  public:
    explicit TlsResponder(const std::string& certName) {
        std::string dir = TEST_CERTS_DIR;
        tls_.use_certificate_chain_file(dir + "/" + certName + ".pem");
        tls_.use_private_key_file(dir + "/" + certName + ".key", asio::ssl::context::pem);
        // The accept coroutine is queued before the thread starts, because run() returns at once
        // when the context has no work.
        asio::co_spawn(ioc_, accept(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~TlsResponder() {
        // stop() makes run() return although an accept is still pending. The join has to finish
        // before the members are destroyed: the thread uses them, and destroying a joinable
        // std::thread ends the program.
        ioc_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    int requests() const { return requests_; }

  private:
    asio::awaitable<void> accept() {
        for (;;) {
            boost::system::error_code ec;
            auto socket =
                co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
            asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
        }
    }
    // Serves one request per connection. The answer carries no "Connection: close", so an HTTP/1.1
    // client may keep the connection for later; leaving the coroutine then destroys the socket
    // without a TLS shutdown.
    asio::awaitable<void> serve(tcp::socket socket) {
        boost::system::error_code ec;
        asio::ssl::stream<tcp::socket> s(std::move(socket), tls_);
        co_await s.async_handshake(asio::ssl::stream_base::server,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        std::string request;
        co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        // Counted before the answer is written, so a client that has the answer finds its request
        // already in the count.
        ++requests_;
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        co_await asio::async_write(s, asio::buffer(answer),
                                   asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::io_context ioc_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    // Port 0 lets the system choose a free port, which port() reads back. Members are initialised
    // in declaration order, so ioc_ must stay above the acceptor.
    tcp::acceptor acceptor_{ioc_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

class ClientTls : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("SSL_CERT_FILE", (std::string(TEST_CERTS_DIR) + "/ca.pem").c_str(), 1);
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }
};

TEST_F(ClientTls, ChecksTheCertificateAgainstTheTrustRootsAndTheName) {
    struct Case {
        const char* cert;
        const char* host;
        bool ok;
    } cases[] = {
        {"relay", "localhost", true},
        {"relay", "127.0.0.1", true},
        {"wrong", "localhost", false},      // signed by the trusted CA, for another name
        {"untrusted", "localhost", false},  // the right name from a CA nobody trusts
    };
    // The client judges the certificate during the handshake, before it sends a request, so a
    // refused case must leave requests() at 0.
    for (const auto& c : cases) {
        TlsResponder server(c.cert);
        Client client;
        auto r = client.perform(
            {.url = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/x"});
        EXPECT_EQ(r.has_value(), c.ok) << c.cert << " " << c.host;
        if (r)
            EXPECT_EQ(r->body, "ok");
        else
            EXPECT_EQ(server.requests(), 0);
    }
}

TEST_F(ClientTls, AKeptConnectionTheServerClosedIsReplacedWithoutAnError) {
    TlsResponder server("relay");
    Client client;
    auto url = "https://localhost:" + std::to_string(server.port()) + "/";
    for (int i = 0; i < 3; ++i) {
        // The server has dropped the connection after each earlier round, so rounds two and three
        // cannot be answered on it. A final count of exactly 3 also shows that no POST was served
        // twice.
        auto r = client.perform({.method = "POST", .url = url, .body = "{}"});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_EQ(server.requests(), 3);
}

TEST(Client, RefusesWhatItCannotSpeak) {
    Client client;
    // In order: another scheme, no scheme, user information, a port above 65535 and an IPv6
    // bracket that is never closed.
    for (const char* url : {"ftp://localhost/", "localhost/x", "http://user@localhost/",
                            "http://localhost:99999999/", "http://[::1/"}) {
        EXPECT_FALSE(client.perform({.url = url})) << url;
    }
    EXPECT_FALSE(client.perform({.method = "BR EW", .url = "http://localhost:1/"}));
}

}  // namespace
}  // namespace corvelle::http
