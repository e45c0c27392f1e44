/*
 * Accepts node connections on one port and visitors' HTTP connections on another, and joins each
 * visitor to the node that serves it. A node passes a TLS handshake, becomes a yamux session and
 * authenticates on its first stream with a subdomain from the cloud's state. A visitor's Host
 * header then selects a session by subdomain, while a node's later streams select one by
 * ControlId; both ways open a stream to the target and send StartProxy before joining.
 * Relay::Create() binds the ports, start() runs the accept loops, and stop() closes listeners,
 * sessions and visitors.
 */
#include "devcloud/relay.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <variant>

#include "common/http_status.h"
#include "devcloud/cloud_state.h"
#include "proxy/dial.h"
#include "proxy/msg.h"
#include "proxy/tls.h"

namespace corvelle::devcloud {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace yamux = proxy::yamux;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using proxy::Clock;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Largest visitor request head (request line and headers) read before routing.
constexpr size_t kMaxHead = 64 * 1024;

// Each byte becomes two digits, high half first, so 16 bytes give 32 characters and a byte of 0x0a
// gives "0a".
std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The result is a view into the argument's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The value of the first Host header of a request head; empty without one.
std::string hostHeader(std::string_view head) {
    // Starting at the first line break skips the request line. Each round then handles the text
    // between two breaks, and a break at the very end of the head ends the loop.
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const size_t start = at + 2;
        const size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "host")
            return std::string(trim(line.substr(colon + 1)));
        at = end;
    }
    return {};
}

// The length counts bytes of text, and "Connection: close" matches answer(), which closes the
// connection after writing.
std::string plainAnswer(int status, const std::string& text) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::statusText(status)) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

Result<tcp::endpoint> parseEndpoint(const std::string& hostPort) {
    const auto colon = hostPort.rfind(':');
    if (colon == std::string::npos)
        return fail("listen address " + hostPort + ": want HOST:PORT");
    boost::system::error_code ec;
    auto address = asio::ip::make_address(proxy::hostOf(hostPort), ec);
    if (ec)
        return fail("listen address " + hostPort + ": " + ec.message());
    int port = 0;
    // std::stoi throws on text without a number and on overflow; both become -1 and fail the range
    // check below, as does 70000. Port 0 passes and lets the system choose.
    try {
        port = std::stoi(hostPort.substr(colon + 1));
    } catch (...) {
        port = -1;
    }
    if (port < 0 || port > 65535)
        return fail("listen address " + hostPort + ": bad port");
    return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// The error code is passed through the steps, so the first failure skips the rest and is the one
// reported.
Result<tcp::acceptor> listenOn(asio::any_io_executor executor, const std::string& hostPort) {
    auto parsed = parseEndpoint(hostPort);
    if (!parsed)
        return fail(parsed.error());
    const tcp::endpoint endpoint = *parsed;
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail("listen on " + hostPort + ": " + ec.message(), std::error_code(ec));
    return acceptor;
}

}  // namespace

std::string subdomainOfHost(std::string_view host) {
    host = trim(host);
    if (host.starts_with('['))  // an IPv6 literal has no subdomain
        return {};
    // Without a colon or dot, find() gives npos and substr() keeps the whole text.
    // "App1.example.com:8080" becomes "App1.example.com", then "app1"; "app1" stays as it is.
    host = host.substr(0, host.find(':'));
    return lower(host.substr(0, host.find('.')));
}

// Holds all that the coroutines share. They keep it alive through shared_from_this(), so it may
// outlive the Relay. The maps and sets have no lock of their own, so the executor must not run
// these coroutines in parallel.
struct Relay::Impl : std::enable_shared_from_this<Impl> {
    struct Node {
        std::shared_ptr<yamux::Session> session;
        std::string controlId;
    };

    Impl(asio::any_io_executor ex, RelayOptions opts)
        : executor(ex),
          options(std::move(opts)),
          state(options.statePath),
          tunnelAcceptor(ex),
          visitorAcceptor(ex) {}

    log::Logger& logger() { return options.logger ? *options.logger : log::standard(); }

    // Subdomains of every service in the cloud's state, as it is now on disk.
    bool knownSubdomain(const std::string& name) {
        // A service record without a subdomain reads as "" below, so an empty name would match it.
        if (name.empty())
            return false;
        // Held for the whole search, because a refresh can replace the data that the references
        // below point into.
        std::lock_guard lock(state.mutex());
        state.refreshIfEdited();
        const auto& resources = state.data()["resources"];
        if (!resources.is_object())
            return false;
        for (const auto& [code, resource] : resources.items()) {
            if (!resource.is_object() || !resource.contains("services") ||
                !resource["services"].is_array())
                continue;
            for (const auto& service : resource["services"]) {
                if (service.is_object() && service.value("subdomain", std::string()) == name)
                    return true;
            }
        }
        return false;
    }

    awaitable<void> acceptNodes() {
        auto self = shared_from_this();
        while (true) {
            auto [ec, socket] = co_await tunnelAcceptor.async_accept(kTuple);
            if (ec) {
                // stop() closes the acceptor, which ends the loop here; other errors are logged
                // and accepting goes on.
                if (ec == asio::error::operation_aborted || !tunnelAcceptor.is_open())
                    co_return;
                logger().error("relay accept node connection error",
                               {log::errorField(ec.message())});
                continue;
            }
            // Each connection gets its own coroutine, so a slow handshake does not hold up the
            // next node.
            asio::co_spawn(executor, serveNode(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> acceptVisitors() {
        auto self = shared_from_this();
        while (true) {
            auto [ec, socket] = co_await visitorAcceptor.async_accept(kTuple);
            if (ec) {
                if (ec == asio::error::operation_aborted || !visitorAcceptor.is_open())
                    co_return;
                logger().error("relay accept visitor error", {log::errorField(ec.message())});
                continue;
            }
            asio::co_spawn(executor, serveVisitor(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> serveNode(tcp::socket socket) {
        auto self = shared_from_this();
        boost::system::error_code ignored;
        const std::string peer = socket.remote_endpoint(ignored).address().to_string();
        auto conn = std::make_unique<proxy::TlsConn>(std::move(socket), tls);
        asio::steady_timer limit(executor, options.ioTimeout);
        // Whichever finishes first cancels the other. Index 1 means that the timer won, which is
        // turned into a timed_out error below.
        auto handshake =
            co_await (conn->handshake(ssl::stream_base::server) || limit.async_wait(kTuple));
        const boost::system::error_code hec =
            handshake.index() == 1 ? asio::error::timed_out : std::get<0>(handshake);
        if (hec) {
            logger().info("relay node TLS handshake error",
                          {{"peer", peer}, log::errorField(hec.message())});
            conn->close();
            co_return;
        }
        auto session = yamux::Session::Server(std::move(conn), options.yamux);
        // Entered before authentication so that stop() can also close a session still waiting for
        // it. This set owns the session on behalf of controls, which has only weak pointers.
        open.insert(session);
        co_await authenticateAndServe(session, peer);
        session->Close();
        open.erase(session);
    }

    awaitable<void> authenticateAndServe(std::shared_ptr<yamux::Session> session,
                                         std::string peer) {
        // A node that does not authenticate in time is dropped.
        auto authenticated = std::make_shared<bool>(false);
        // Accept() below takes no deadline, so this timer is what ends the wait for a node that
        // never opens a stream. The callback shares ownership of the session and the flag, so it
        // can still run after this coroutine has ended.
        auto watchdog = std::make_shared<asio::steady_timer>(executor, options.ioTimeout);
        watchdog->async_wait([session, authenticated](boost::system::error_code ec) {
            // A cancelled timer arrives with an error and does nothing; one that expires after
            // authentication finds the flag set.
            if (!ec && !*authenticated)
                session->Close();
        });
        // Cancels the timer on every way out of the coroutine, early returns included.
        struct CancelWatchdog {
            std::shared_ptr<asio::steady_timer> timer;
            ~CancelWatchdog() { timer->cancel(); }
        } cancel{watchdog};

        auto first = co_await session->Accept();
        if (!first)
            co_return;
        proxy::Auth auth;
        if (auto r = co_await proxy::ReadMsgInto(**first, auth, options.ioTimeout); !r) {
            logger().info("relay read auth message error",
                          {{"peer", peer}, log::errorField(r.error())});
            co_return;
        }
        proxy::AuthResp resp;
        // The token is itself the subdomain to serve, and must belong to a service in the state.
        if (!knownSubdomain(auth.Token)) {
            resp.Error = "unknown token \"" + auth.Token + "\"";
            logger().info("relay auth refused", {{"peer", peer}, {"token", auth.Token}});
            co_await proxy::WriteMsg(**first, resp, options.ioTimeout);
            co_return;  // the caller closes the session once the answer is out
        }
        // Identifies this one session: a node that connects again gets a new ControlId, though its
        // subdomain stays the same. The session is entered in the maps only after this answer was
        // written, so no visitor is sent to it earlier.
        resp.ControlId = randomHex(16);
        if (auto r = co_await proxy::WriteMsg(**first, resp, options.ioTimeout); !r) {
            logger().info("relay write auth response error",
                          {{"peer", peer}, log::errorField(r.error())});
            co_return;
        }
        *authenticated = true;
        (*first)->clearDeadlines();
        const std::string subdomain = auth.Token;
        const std::string controlId = resp.ControlId;
        // The newest session of a subdomain takes its visitors.
        nodes[subdomain] = Node{session, controlId};
        controls[controlId] = session;
        logger().info("relay node authenticated",
                      {{"peer", peer}, {"subdomain", subdomain}, {"control", controlId}});

        auto authStream = *first;  // kept open for the life of the session, as the node does
        // Every further stream from the node is a hop request. Accept() fails once the session is
        // over, which leads to the cleanup below.
        while (true) {
            auto stream = co_await session->Accept();
            if (!stream)
                break;
            asio::co_spawn(executor, hop(*stream), asio::detached);
        }
        controls.erase(controlId);
        // The comparison matters when a node reconnects: if session B has replaced A under the
        // same subdomain, the end of A must not remove B.
        if (auto it = nodes.find(subdomain); it != nodes.end() && it->second.session == session)
            nodes.erase(it);
        logger().info("relay node session ended",
                      {{"subdomain", subdomain},
                       {"control", controlId},
                       log::errorField(session->closeReason().message())});
        authStream->close();
    }

    // A stream a node opened to reach another node's session.
    awaitable<void> hop(yamux::StreamPtr stream) {
        auto self = shared_from_this();
        proxy::ReqHop req;
        if (auto r = co_await proxy::ReadMsgInto(*stream, req, options.ioTimeout); !r) {
            logger().info("relay read hop request error", {log::errorField(r.error())});
            stream->reset();
            co_return;
        }
        proxy::HopResp resp;
        yamux::StreamPtr target;
        auto it = controls.find(req.ControlId);
        // The weak pointer gives null when the session is already gone, which is answered like an
        // unknown ControlId.
        auto session = it == controls.end() ? nullptr : it->second.lock();
        if (!session || session->IsClosed()) {
            resp.Error = "no control session " + req.ControlId;
        } else if (auto opened = co_await session->Open(Clock::now() + options.ioTimeout);
                   !opened) {
            resp.Error = "open stream error: " + opened.error().message();
        } else {
            target = *opened;
            proxy::StartProxy start;
            start.TargetAddr = req.TargetAddr;
            if (auto r = co_await proxy::WriteMsg(*target, start, options.ioTimeout); !r) {
                resp.Error = "start proxy error: " + r.error().message();
                target->reset();
                // From here on an empty target means failure, and resp.Error holds the reason.
                target.reset();
            }
        }
        // The requester gets its answer in both cases. It goes on to the join only if there is a
        // target and the answer was written; if just the write failed, the opened target is reset
        // so that it does not linger.
        if (auto r = co_await proxy::WriteMsg(*stream, resp, options.ioTimeout); !r || !target) {
            stream->close();
            if (target)
                target->reset();
            co_return;
        }
        // The deadlines were meant for the short messages; left in place, they could cut off a
        // long transfer.
        stream->clearDeadlines();
        target->clearDeadlines();
        co_await proxy::Join(*stream, *target);
    }

    awaitable<void> serveVisitor(tcp::socket socket) {
        auto self = shared_from_this();
        proxy::ConnPtr conn = proxy::makeTcpConn(std::move(socket));
        visitors.insert(conn.get());
        // Removes the raw pointer from visitors on every exit. Declared after conn, it is
        // destroyed first, so stop() never finds a pointer to a destroyed connection.
        struct Forget {
            Impl* impl;
            proxy::Conn* conn;
            ~Forget() { impl->visitors.erase(conn); }
        } forget{this, conn.get()};

        // The request head, and whatever of the body came with it.
        std::string head;
        size_t end = std::string::npos;
        // Set once for the whole head, not per read, so a visitor sending a byte at a time is
        // still cut off after ioTimeout.
        conn->setReadDeadline(Clock::now() + options.ioTimeout);
        while (end == std::string::npos) {
            if (head.size() >= kMaxHead) {
                co_await answer(*conn, 431, "request header too large\n");
                co_return;
            }
            const size_t had = head.size();
            // Makes room for up to 16384 more bytes without passing kMaxHead, then shrinks to what
            // arrived. Four full reads reach 65536, and if the head has not ended by then the
            // answer is 431.
            head.resize(std::min(kMaxHead, had + 16 * 1024));
            auto r = co_await conn->readSome(asio::buffer(head.data() + had, head.size() - had));
            head.resize(had + r.bytes);
            if (r.ec) {
                conn->close();
                co_return;
            }
            // Steps back three bytes because the end mark may be split between reads: with 100
            // bytes before this read, the search starts at 97.
            end = head.find("\r\n\r\n", had >= 3 ? had - 3 : 0);
        }
        // The two extra bytes keep the line break that ends the last header line and leave out the
        // empty line and any body.
        const std::string host = hostHeader(std::string_view(head).substr(0, end + 2));
        const std::string subdomain = subdomainOfHost(host);
        if (subdomain.empty()) {
            co_await answer(*conn, 400, "the Host header names no service\n");
            co_return;
        }
        auto node = nodes.find(subdomain);
        if (node == nodes.end() || node->second.session->IsClosed()) {
            // Tells a known service whose node is away (502) from a name that is not in the state
            // (404).
            if (knownSubdomain(subdomain))
                co_await answer(*conn, 502, "the node of " + subdomain + " is not connected\n");
            else
                co_await answer(*conn, 404, "no service " + subdomain + "\n");
            co_return;
        }
        // Takes its own reference, because while Open() waits the node's session may end and its
        // map entry be erased, leaving the iterator invalid.
        auto session = node->second.session;
        auto stream = co_await session->Open(Clock::now() + options.ioTimeout);
        if (!stream) {
            co_await answer(*conn, 502, "open stream error: " + stream.error().message() + "\n");
            co_return;
        }
        proxy::StartProxy start;
        // The node gets the Host value as the visitor sent it, with port and letter case, not the
        // shortened subdomain.
        start.TargetAddr = host;
        if (auto r = co_await proxy::WriteMsg(**stream, start, options.ioTimeout); !r) {
            (*stream)->reset();
            co_await answer(*conn, 502, "start proxy error: " + r.error().message() + "\n");
            co_return;
        }
        (*stream)->clearDeadlines();
        conn->clearDeadlines();
        // These bytes were already taken from the visitor's connection, so they must reach the
        // node before the join carries the rest.
        if (auto ec = co_await proxy::writeAll(**stream, asio::buffer(head))) {
            (*stream)->reset();
            conn->close();
            co_return;
        }
        // Frees up to 64 KiB that would otherwise be held as long as the connection lasts.
        head = std::string();
        co_await proxy::Join(*conn, **stream);
    }

    awaitable<void> answer(proxy::Conn& conn, int status, const std::string& text) {
        conn.setWriteDeadline(Clock::now() + options.ioTimeout);
        // The temporary answer text lives until the awaited write is complete, so the buffer stays
        // valid.
        co_await proxy::writeAll(conn, asio::buffer(plainAnswer(status, text)));
        conn.close();
    }

    // Listeners close first so that no new connections come in. The loops run over copies because
    // closing can let coroutines erase their entries from the sets; those entries are left for the
    // coroutines to remove.
    void stop() {
        boost::system::error_code ignored;
        tunnelAcceptor.close(ignored);
        visitorAcceptor.close(ignored);
        for (auto& session : std::vector(open.begin(), open.end()))
            session->Close();
        for (auto* visitor : std::vector(visitors.begin(), visitors.end()))
            visitor->close();
        nodes.clear();
        controls.clear();
    }

    asio::any_io_executor executor;
    // Must stay before state, which is constructed from options.statePath; members are initialised
    // in the order of declaration.
    RelayOptions options;
    CloudState state;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor tunnelAcceptor;
    tcp::acceptor visitorAcceptor;
    std::set<std::shared_ptr<yamux::Session>> open;  // every node session, authenticated or not
    std::map<std::string, Node> nodes;               // by subdomain
    std::map<std::string, std::weak_ptr<yamux::Session>> controls;  // by ControlId
    // Not owned: each pointer belongs to a running serveVisitor(), which removes it.
    std::set<proxy::Conn*> visitors;
};

Relay::Relay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Relay::~Relay() = default;

Result<std::unique_ptr<Relay>> Relay::Create(asio::any_io_executor executor, RelayOptions options) {
    auto impl = std::make_shared<Impl>(executor, std::move(options));
    const auto& o = impl->options;
    // A state file that does not exist yet is read once it appears.
    std::error_code missing;
    // load() would create a missing file, so it is called only when there is one. Otherwise the
    // recorded time stays zero, equal to that of a missing file, and refreshIfEdited() does
    // nothing until the file appears.
    if (std::filesystem::exists(o.statePath, missing)) {
        if (auto loaded = impl->state.load(); !loaded)
            return fail(loaded.error());
    } else {
        impl->state.data() = emptyState();
    }
    boost::system::error_code ec;
    impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                              ssl::context::no_tlsv1_1,
                          ec);
    if (!ec)
        impl->tls.use_certificate_chain_file(o.certFile, ec);
    if (ec)
        return fail("relay certificate " + o.certFile + ": " + ec.message());
    impl->tls.use_private_key_file(o.keyFile, ssl::context::pem, ec);
    if (ec)
        return fail("relay key " + o.keyFile + ": " + ec.message());
    impl->tls.load_verify_file(o.caFile, ec);
    if (ec)
        return fail("relay CA " + o.caFile + ": " + ec.message());
    // Nodes must present a certificate of the CA.
    impl->tls.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // Both ports are bound here, so tunnelPort() and visitorPort() work before start(), even when
    // port 0 was asked for.
    auto tunnel = listenOn(executor, o.tunnelListen);
    if (!tunnel)
        return fail(tunnel.error());
    auto visitor = listenOn(executor, o.visitorListen);
    if (!visitor)
        return fail(visitor.error());
    impl->tunnelAcceptor = std::move(*tunnel);
    impl->visitorAcceptor = std::move(*visitor);
    return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

unsigned short Relay::tunnelPort() const {
    // Needs an open acceptor: after stop() this call throws.
    return impl_->tunnelAcceptor.local_endpoint().port();
}

unsigned short Relay::visitorPort() const {
    return impl_->visitorAcceptor.local_endpoint().port();
}

// Connections made between Create() and this call wait in the listen queue.
void Relay::start() {
    asio::co_spawn(impl_->executor, impl_->acceptNodes(), asio::detached);
    asio::co_spawn(impl_->executor, impl_->acceptVisitors(), asio::detached);
}

void Relay::stop() {
    impl_->stop();
}

awaitable<void> Relay::stopAndWait(Clock::time_point deadline) {
    auto impl = impl_;
    // Copied before stopping, because sessions leave the open set as their coroutines finish. The
    // deadline is one point in time shared by all the waits, not a period for each session.
    std::vector sessions(impl->open.begin(), impl->open.end());
    impl->stop();
    for (auto& session : sessions)
        co_await session->waitConnClosed(deadline);
}

size_t Relay::sessions() const {
    size_t n = 0;
    for (const auto& [name, node] : impl_->nodes)
        n += node.session->IsClosed() ? 0 : 1;
    return n;
}

}  // namespace corvelle::devcloud
