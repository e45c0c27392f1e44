// TLS over a TCP socket, driven through OpenSSL with the network I/O in
// large pieces: a write encrypts up to kTlsChunk bytes into many records and
// sends them with one system call, and a read takes whatever the socket
// has (up to kTlsChunk) and decrypts record after record from it. A stream
// built on one socket operation per record spends most of its time in the
// kernel at loopback speeds.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <vector>

#include "proxy/conn.h"

namespace corvelle::proxy {

inline constexpr size_t kTlsChunk = 256 * 1024;

// The TLS 1.3 suites the tunnel offers, in this order. OpenSSL's own order
// starts with AES-256-GCM; AES-128-GCM first is the order Go's TLS stack
// (the relays') prefers on processors with AES instructions, and it takes
// about a quarter less time per byte, which on a download is most of the
// tunnel's own work.
inline constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Errors are those of boost::asio::ssl::stream: OpenSSL errors in Asio's
// ssl category, stream_truncated for a connection cut without close_notify,
// eof after the peer's close_notify.
class TlsConn final : public Conn {
  public:
    // A connection with a new SSL of `context`; set up the SSL (server name,
    // verification) through nativeHandle(), then run handshake(). The
    // handle is null when OpenSSL could not allocate it.
    TlsConn(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
    ~TlsConn() override;
    TlsConn(const TlsConn&) = delete;
    TlsConn& operator=(const TlsConn&) = delete;

    SSL* nativeHandle() { return ssl_.get(); }
    boost::asio::awaitable<boost::system::error_code> handshake(
        boost::asio::ssl::stream_base::handshake_type type);

    executor_type get_executor() override { return socket_.get_executor(); }
    boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buffer) override;
    boost::asio::awaitable<IoResult> writeSome(boost::asio::const_buffer buffer) override;
    void close() override;
    boost::asio::awaitable<void> closeGracefully(Clock::time_point deadline) override;
    void setReadDeadline(Clock::time_point deadline) override { readDeadline_ = deadline; }
    void setWriteDeadline(Clock::time_point deadline) override { writeDeadline_ = deadline; }

  private:
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    friend struct TlsBio;

    // Runs one OpenSSL call, sends what it produced and, while it wants
    // more input, reads from the socket and runs it again.
    // `join`: when another coroutine is sending, wait for it (a writer);
    // otherwise leave the bytes to it (a reader, which must not wait for a
    // writer that may be stuck until the peer reads in turn).
    template <class Op>
    boost::asio::awaitable<IoResult> perform(Op op, Clock::time_point deadline, bool join);
    boost::asio::awaitable<boost::system::error_code> readNetwork(Clock::time_point deadline);
    // Sends every byte OpenSSL has produced. One coroutine sends at a time,
    // until nothing is left: bytes added meanwhile go with it.
    boost::asio::awaitable<boost::system::error_code> flush(Clock::time_point deadline, bool join);

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<SSL, SslFree> ssl_;
    // Cipher text read from the socket, not yet taken by OpenSSL: [inBegin_, inEnd_).
    std::unique_ptr<char[]> in_;
    size_t inBegin_ = 0;
    size_t inEnd_ = 0;
    std::string out_;      // cipher text produced by OpenSSL, not yet being sent
    std::string sending_;  // cipher text of the socket write in progress
    bool flushing_ = false;
    boost::system::error_code flushError_;
    std::vector<boost::asio::steady_timer*> flushWaiters_;  // woken when a flush ends
    bool reading_ = false;
    bool closing_ = false;
    boost::asio::steady_timer* readDone_ = nullptr;  // wakes closeGracefully when a read ends
    Clock::time_point readDeadline_ = kNoDeadline;
    Clock::time_point writeDeadline_ = kNoDeadline;
};

}  // namespace corvelle::proxy
