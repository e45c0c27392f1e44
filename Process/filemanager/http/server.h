// The file manager's HTTP/1.1 server.
//
// Connections are read and written by coroutines on the network threads;
// each request's handler runs on a worker pool and may block (disk, database,
// bcrypt). A request without a body may first be offered to a quick handler
// on the network thread, which answers it when it can do so from memory. The
// handler reads the request body and writes the answer as streams: every read
// and write is carried out by the network threads while the worker waits, so
// a slow disk never stalls the network and nothing large is held in memory.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvelle::fm::http {

// Header fields; names compare without regard to case.
class Headers {
  public:
    std::string get(std::string_view name) const;  // first value, or empty
    bool has(std::string_view name) const;
    void set(std::string name, std::string value);  // replaces every field of that name
    void add(std::string name, std::string value);
    void del(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Reads a request body; implemented by the server.
class BodySource {
  public:
    virtual ~BodySource() = default;
    // Up to n bytes; 0 at the end of the body.
    virtual Result<size_t> read(char* buf, size_t n) = 0;
};

struct Request {
    std::string method;
    std::string target;    // as sent
    std::string path;      // percent-decoded path; routing strips prefixes from it
    std::string rawQuery;  // after "?", not decoded
    Headers headers;
    std::string remoteAddr;
    std::optional<uint64_t> contentLength;
    std::map<std::string, std::string> vars;  // route variables
    BodySource* body = nullptr;

    // The body, refused with "http: request body too large" beyond `limit` bytes.
    Result<std::string> readBody(size_t limit);
    // First value of a query parameter (decoded), or empty.
    std::string query(std::string_view name) const;
    // Value of a cookie, or empty.
    std::string cookie(std::string_view name) const;
};

// A connection taken over as a WebSocket. Calls block the calling handler
// thread; the I/O runs on the network threads.
class WebSocket {
  public:
    virtual ~WebSocket() = default;
    // The next message (text or binary); messages over 64 KiB are refused.
    virtual Result<std::string> read() = 0;
    virtual Result<> writeText(std::string_view text) = 0;
    // Sends a close message with the code and reason, waiting at most
    // `limitMs` milliseconds for the send.
    virtual Result<> close(uint16_t code, std::string_view reason, int limitMs) = 0;
};

class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;
    virtual Headers& header() = 0;
    // Sets the status; the header is sent with the first body bytes or at the end.
    virtual void writeHeader(int status) = 0;
    virtual Result<> write(std::string_view data) = 0;
    virtual bool wroteHeader() const = 0;
    virtual int status() const = 0;
    // Answers the request's WebSocket handshake and takes the connection
    // over; an invalid handshake is answered with an HTTP error. Either way
    // nothing more is written as HTTP and the connection is closed when the
    // handler returns.
    // (The default: no WebSocket support.)
    virtual Result<std::unique_ptr<WebSocket>> upgradeWebSocket();
    // Gives the answer up: nothing more is written and the connection is
    // closed without completing the body, so the client sees a cut-off
    // transfer rather than a complete one.
    virtual void abort() = 0;
    // Writes `length` bytes of the open file `fd` from `offset` on, as write
    // would. The server hands them to the socket without copying them when
    // the answer has a Content-Length; otherwise (and by default) they go
    // through a fixed buffer. A file that ends sooner fails.
    virtual Result<> sendFile(int fd, uint64_t offset, uint64_t length);
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Answers a request on the network thread, where nothing may block, or
// declines it (false): the request then goes to the handler on a worker as if
// this had never run. What it wrote is dropped and the request's path and
// route variables are restored, so it must have no other effect. It runs only
// for requests without a body; its answer is held in memory until it returns
// and must be small (larger writes, sendFile and upgradeWebSocket fail).
using QuickHandler = std::function<bool(ResponseWriter&, Request&)>;

// Error of a body larger than allowed (maps to 413).
bool isBodyTooLarge(const Error& err);
// Error of a request body that breaks HTTP's framing, e.g. a bad chunk size
// (maps to 400).
bool isBodyMalformed(const Error& err);

// Limits that keep slow or stalled clients from holding the server. A
// handler thread that waits for its client (a body read, an answer write, a
// WebSocket message) does not count as working: the pool starts another
// thread for the requests queued meanwhile, so clients that stop sending or
// reading never hold the last worker. Time-outs measure inactivity, not the
// total: a slow transfer that keeps moving is never cut.
struct ServerOptions {
    size_t workers = 64;           // most handlers working (not waiting for their client) at once
    size_t waitingWorkers = 1024;  // most handler threads waiting for their client besides
    // Handler threads kept when there is no work; the others end after
    // `idleWorkerLife` without a job. Once all work is done, the memory the
    // handlers freed is handed back to the system.
    size_t keptWorkers = 2;
    std::chrono::milliseconds idleWorkerLife = std::chrono::seconds(2);
    size_t headerLimit = 64 * 1024;
    // Longest wait for the client's next byte to arrive or be taken while a
    // request body is read, an answer written or a WebSocket served.
    std::chrono::milliseconds ioTimeout = std::chrono::seconds(60);
    // Longest time from opening a connection, or from the end of its last
    // answer, to the complete head of its next request; idle keep-alive
    // connections are closed after it too.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);

    // The defaults, with both time-outs replaced by CORVELLE_HTTP_TIMEOUT_MS
    // (milliseconds) when that is set to a positive number.
    static ServerOptions fromEnvironment();
};

// Marks the calling handler thread as waiting (for its client, or for a
// shared resource such as the password checks) rather than working, for the
// scope's life: the pool may start another thread for queued requests
// meanwhile. Outside the pool's threads it does nothing.
class WaitingScope {
  public:
    WaitingScope();
    ~WaitingScope();
    WaitingScope(const WaitingScope&) = delete;
    WaitingScope& operator=(const WaitingScope&) = delete;

  private:
    bool marked_;
};

// Whether a connection's peer is this host: 127.0.0.0/8, ::1, or either
// mapped into IPv6 (as a dual-stack listener sees IPv4 peers).
bool isLoopbackPeer(const boost::asio::ip::address& address);

// Connections from this host (the tunnel client's, above all) are given a
// congestion control that does not pace: on loopback there is nothing to
// pace for, and BBR's pacing sends each 64 KiB segment of a download from a
// timer interrupt. Connections from other hosts keep the system's choice.
class Server {
  public:
    Server(boost::asio::ip::tcp::acceptor acceptor, Handler handler, ServerOptions options = {},
           QuickHandler quick = {});
    // Stops accepting and waits for running handlers; the acceptor's
    // io_context must still be running, since handlers wait for their I/O.
    ~Server();
    // Starts accepting; `onStop` receives the error that ended accepting.
    void start(std::function<void(Error)> onStop);
    void stop();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvelle::fm::http
