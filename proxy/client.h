// The tunnel client: keeps one authenticated, TLS-protected yamux session
// (the control session) to one of the relay servers and connects every
// stream the relay opens on it to a local address.
//
// A Client runs its network work on a thread of its own. Its public methods
// block and are called from other threads, never from that thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "proxy/dial.h"
#include "proxy/msg.h"
#include "proxy/shutdown.h"
#include "proxy/yamux.h"

namespace corvelle::proxy {

// Tunnel I/O time limit for dials and for each message exchange.
inline constexpr std::chrono::milliseconds ioTimeout = std::chrono::seconds(60);
// Refusals of the token tolerated since the last session; one more stops the client.
inline constexpr int kAuthRefusalsTolerated = 20;

// The tunnel's own logger (standard error, debug level, until SetLogger).
log::Logger& logger();
void SetLogger(int fd, log::Level level, log::Logger::Form form);

// The relay refused the token; the text is the relay's.
Error AuthError(std::string text);
bool isAuthError(const Error& err);

// Runs `fn`; an exception escaping it becomes the error "panic: <what>".
Result<> panicToError(const std::function<Result<>()>& fn);

// The local address ("host:port") a StartProxy asks to be connected to.
using GetLocalAddrFunc = std::function<std::string(const StartProxy&)>;
// The file server's choice: every stream goes to 127.0.0.1:<port>, whatever
// the StartProxy names.
GetLocalAddrFunc fixedLocalAddr(unsigned short port);

// Timing of a client; the defaults are the production values.
struct ClientOptions {
    std::chrono::milliseconds ioTimeout = proxy::ioTimeout;
    std::chrono::milliseconds reconnectWait = std::chrono::seconds(3);
    yamux::Config yamux = {};  // accept backlog 256, keep-alive 30 s, write timeout 10 s, 256 KiB
};

class clientControl {
  public:
    std::string id;
    std::vector<std::string> serverAddrs;
    TlsConfig tlsConfig;
    GetLocalAddrFunc getLocalAddr;
    std::shared_ptr<yamux::Session> session;
    std::shared_ptr<class shutdown> shutdown;
    std::shared_ptr<class shutdown> managerShutdown;
    ClientOptions options;

    // One control session: dial every relay at once, take the first TLS
    // connection, authenticate with `token`, start the accepting and stopper
    // tasks. Returns the session's latch; runs on the client's thread.
    boost::asio::awaitable<Result<std::shared_ptr<class shutdown>>> Run(std::string token);

  private:
    boost::asio::awaitable<Result<ConnPtr>> dialRelays();
    boost::asio::awaitable<void> manager(std::shared_ptr<yamux::Session> session,
                                         std::shared_ptr<class shutdown> sessionShutdown,
                                         std::shared_ptr<class shutdown> managerDone);
    boost::asio::awaitable<void> handler(yamux::StreamPtr stream);
    boost::asio::awaitable<void> stopper(std::shared_ptr<yamux::Session> session,
                                         std::shared_ptr<class shutdown> sessionShutdown,
                                         std::shared_ptr<class shutdown> managerDone);
    yamux::StreamPtr authStream_;  // kept open for the life of the session
};

clientControl NewControl(std::vector<std::string> serverAddrs, TlsConfig tlsConfig,
                         GetLocalAddrFunc getLocalAddr);

class Client {
  public:
    Client(clientControl control, ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects once, then keeps reconnecting in the background. With
    // ignoreErr, a failed first attempt is retried by the background task.
    Result<> Start(const std::string& token, bool ignoreErr);
    // Ends the session and the reconnect task and waits for both.
    void Stop();
    std::string Id();
    bool running();

    // A stream through the relay to `targetAddr` at another client's control
    // session. The stream belongs to executor() and is used there.
    Result<yamux::StreamPtr> GetProxyStream(const std::string& targetControlId,
                                            const std::string& targetAddr);
    // Copies between `connection` and such a stream until either ends.
    Result<> RunProxy(boost::asio::ip::tcp::socket connection, const std::string& targetControlId,
                      const std::string& targetAddr);

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

  private:
    Result<std::shared_ptr<class shutdown>> runControl(const std::string& token);
    void keepalive(std::string token);

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread ioThread_;

    std::shared_mutex mutex_;
    clientControl control;
    std::shared_ptr<class shutdown> controlShutdown;
    std::shared_ptr<class shutdown> aliveShutdown;
    bool start = false;
    std::thread reconnectThread_;
    std::mutex joinMutex_;
};

std::unique_ptr<Client> NewClient(std::vector<std::string> serverAddrs, TlsConfig tlsConfig,
                                  GetLocalAddrFunc getLocalAddr, ClientOptions options = {});

}  // namespace corvelle::proxy
