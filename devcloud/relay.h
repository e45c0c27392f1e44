// The relay half of the stand-in cloud (program corvelle-devrelay).
//
// Nodes connect to the tunnel port over TLS, presenting a client certificate
// of the local CA, and run the yamux client side on it. The first stream
// carries Auth: the token must be the subdomain of a service in the stand-in
// cloud's state file (re-read when it changes); the answer is an AuthResp
// with a fresh ControlId. A stream a node opens with ReqHop is joined to a
// new stream on the named control session (StartProxy first), after an empty
// HopResp.
//
// Visitors connect to the visitor port with plain HTTP. Each connection is
// routed by the first label of its Host header ("mynode" of
// "mynode.localhost:8790") to the newest session of that subdomain: the relay
// opens a stream there, sends StartProxy, then the bytes of the request it
// has read and from then on copies both ways. A subdomain the cloud does not
// know is answered 404, a known one without a session 502.
//
// A Relay lives on one thread: its executor must be a one-thread io_context
// or a strand, and its methods are called there.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/result.h"
#include "proxy/yamux.h"

namespace corvelle::devcloud {

struct RelayOptions {
    std::string statePath;                         // the stand-in cloud's state file
    std::string certFile;                          // relay certificate chain (PEM)
    std::string keyFile;                           // its private key (PEM)
    std::string caFile;                            // CA that node certificates must chain to (PEM)
    std::string tunnelListen = "127.0.0.1:45626";  // host:port, port 0 for any free one
    std::string visitorListen = "127.0.0.1:8790";
    // Limit of the TLS handshake, of Auth and each message exchange, and of
    // a visitor's request head.
    std::chrono::milliseconds ioTimeout = std::chrono::seconds(60);
    proxy::yamux::Config yamux = {};
    log::Logger* logger = nullptr;  // null: the program's standard logger
};

class Relay {
  public:
    // Loads the certificates and binds both ports; serving starts with start().
    static Result<std::unique_ptr<Relay>> Create(boost::asio::any_io_executor executor,
                                                 RelayOptions options);
    ~Relay();

    unsigned short tunnelPort() const;
    unsigned short visitorPort() const;

    void start();
    // Stops listening and ends every node session (with TLS close_notify)
    // and every visitor connection.
    void stop();
    // stop(), then waits until every node connection is closed, or `deadline`.
    boost::asio::awaitable<void> stopAndWait(proxy::Clock::time_point deadline);

    // Authenticated node sessions still open.
    size_t sessions() const;

    struct Impl;

  private:
    explicit Relay(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The first label of a Host header's host, lower-cased: "mynode" for
// "MyNode.localhost:8790"; empty when there is none.
std::string subdomainOfHost(std::string_view host);

}  // namespace corvelle::devcloud
