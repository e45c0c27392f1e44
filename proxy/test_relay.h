// A stand-in relay server for the client's tests: TLS with client
// certificates, the yamux server side, the Auth exchange with a scripted
// answer per attempt, visitor streams with StartProxy, and ReqHop streams
// answered with HopResp and then echoed. Runs on a thread of its own; the
// public methods block and are called from the test thread.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/msg.h"
#include "proxy/tls.h"
#include "proxy/yamux.h"

namespace corvelle::proxy::testing {

class TestRelay {
    boost::asio::io_context io_;
    // Runs `f` on the relay's thread and returns its result.
    template <class F>
    std::invoke_result_t<F> call(F f) {
        return boost::asio::co_spawn(
                   io_, [&]() -> boost::asio::awaitable<std::invoke_result_t<F>> { co_return f(); },
                   boost::asio::use_future)
            .get();
    }

  public:
    enum class Answer { Accept, Refuse, Drop };
    struct Files {
        std::string cert, key, ca;
    };

    // A relay's side of TLS: its certificate, and a client certificate from
    // the CA required of every node.
    static void useRelayTls(boost::asio::ssl::context& tls, const Files& files) {
        tls.use_certificate_chain_file(files.cert);
        tls.use_private_key_file(files.key, boost::asio::ssl::context::pem);
        tls.load_verify_file(files.ca);
        tls.set_verify_mode(boost::asio::ssl::verify_peer |
                            boost::asio::ssl::verify_fail_if_no_peer_cert);
    }

    // Listens on `host` (a literal address); port 0 picks a free one.
    TestRelay(Files files, std::string host = "127.0.0.1", unsigned short port = 0)
        : files_(std::move(files)),
          host_(std::move(host)),
          work_(boost::asio::make_work_guard(io_)) {
        useRelayTls(tls_, files_);
        listen(port);
        thread_ = std::thread([this] { io_.run(); });
    }

    ~TestRelay() {
        kill();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    // The answer to the n-th Auth (1-based); Accept by default.
    void setPolicy(std::function<Answer(int)> policy) {
        call([&] { policy_ = std::move(policy); });
    }

    unsigned short port() const { return port_; }
    std::string address() const {
        return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
               std::to_string(port_);
    }

    int authAttempts() { return attempts_; }
    std::vector<std::string> tokens() {
        return call([&] { return tokens_; });
    }
    // Sessions whose connection is still open (authenticated or not).
    int openSessions() {
        return call([&] {
            int n = 0;
            for (auto& s : sessions_)
                n += s->IsClosed() ? 0 : 1;
            return n;
        });
    }

    // Stops listening and drops every session, as a relay that dies.
    void kill() {
        call([&] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            for (auto& s : sessions_)
                s->Close();
            sessions_.clear();
            active_.reset();
        });
    }
    // Listens again on the same port.
    void restart() {
        call([&] { listen(port_); });
    }

    // Opens a stream on the newest authenticated session, sends `first`
    // (a StartProxy frame unless raw), then `data`, half-closes if asked and
    // returns everything received until the client closes its side.
    Result<std::string> visit(const std::string& target, const std::string& data, bool halfClose,
                              bool raw = false) {
        auto op = [&]() -> boost::asio::awaitable<Result<std::string>> {
            if (!active_ || active_->IsClosed())
                co_return fail("no session");
            auto stream = co_await active_->Open();
            if (!stream)
                co_return fail(stream.error());
            if (!raw) {
                StartProxy start;
                start.TargetAddr = target;
                auto sent = co_await WriteMsg(**stream, start, std::chrono::seconds(5));
                if (!sent)
                    co_return fail(sent.error());
            }
            if (auto ec = co_await writeAll(**stream, boost::asio::buffer(data))) {
                co_return fail(ioError(ec));
            }
            if (halfClose)
                (*stream)->close();
            std::string got;
            std::array<char, 4096> buf;
            while (true) {
                auto r = co_await (*stream)->readSome(boost::asio::buffer(buf));
                if (r.ec)
                    break;
                got.append(buf.data(), r.bytes);
            }
            (*stream)->close();
            co_return got;
        };
        return boost::asio::co_spawn(io_, op(), boost::asio::use_future).get();
    }

  private:
    void listen(unsigned short port) {
        using boost::asio::ip::tcp;
        acceptor_ = tcp::acceptor(io_);
        tcp::endpoint endpoint(boost::asio::ip::make_address(host_), port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
    }

    boost::asio::awaitable<void> acceptLoop() {
        while (true) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec)
                co_return;
            boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
        auto conn = std::make_unique<TlsConn>(std::move(socket), tls_);
        if (co_await conn->handshake(boost::asio::ssl::stream_base::server))
            co_return;
        yamux::Config config;
        config.logger = &quiet_;
        auto session = yamux::Session::Server(std::move(conn), config);
        sessions_.push_back(session);
        auto first = co_await session->Accept();
        if (!first)
            co_return;
        Auth auth;
        if (!co_await ReadMsgInto(**first, auth, std::chrono::seconds(5)))
            co_return;
        const int attempt = ++attempts_;
        tokens_.push_back(auth.Token);
        const Answer answer = policy_ ? policy_(attempt) : Answer::Accept;
        if (answer == Answer::Drop) {
            session->Close();
            co_return;
        }
        AuthResp resp;
        if (answer == Answer::Refuse) {
            resp.Error = "token refused";
        } else {
            resp.ControlId = "ctl-" + std::to_string(attempt);
            active_ = session;
        }
        co_await WriteMsg(**first, resp, std::chrono::seconds(5));
        // Streams the client opens after authenticating ask for a hop.
        while (true) {
            auto s = co_await session->Accept();
            if (!s)
                co_return;
            boost::asio::co_spawn(io_, hop(*s), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> hop(yamux::StreamPtr s) {
        ReqHop req;
        if (!co_await ReadMsgInto(*s, req, std::chrono::seconds(5)))
            co_return;
        HopResp resp;
        if (req.ControlId != "peer")
            resp.Error = "no such control " + req.ControlId;
        co_await WriteMsg(*s, resp, std::chrono::seconds(5));
        if (!resp.Error.empty())
            co_return;
        std::array<char, 4096> buf;
        while (true) {
            auto r = co_await s->readSome(boost::asio::buffer(buf));
            if (r.ec || co_await writeAll(*s, boost::asio::buffer(buf.data(), r.bytes)))
                break;
        }
        s->close();
    }

    Files files_;
    std::string host_;
    unsigned short port_ = 0;
    log::Logger quiet_{-1, log::Level::Fatal};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::vector<std::shared_ptr<yamux::Session>> sessions_;
    std::shared_ptr<yamux::Session> active_;
    std::function<Answer(int)> policy_;
    std::atomic<int> attempts_{0};
    std::vector<std::string> tokens_;
    std::thread thread_;
};

}  // namespace corvelle::proxy::testing
