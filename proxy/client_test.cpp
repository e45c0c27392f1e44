/*
 * Runs the tunnel client against an in-process TLS relay and a plain TCP server on loopback, then
 * checks what visitors receive, how many Auth attempts the relay counted and what the client
 * logged. ClientTest supplies the log file, the echo server and a client factory; a test adds a
 * TestRelay, calls Start and sends visitors through it. Visitor bytes travel from the relay over a
 * session stream to the echo server and back. The later TLS tests skip the fixture and use
 * TlsEnds, which runs both ends of one connection as coroutines on one io_context.
 */
#include "proxy/client.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "proxy/test_relay.h"
#include "proxy/test_util.h"

namespace corvelle::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::TestRelay;
using namespace asio::experimental::awaitable_operators;

// Gives an empty string when the file can't be opened, so a missing certificate shows up later as
// a failed NewTlsConfig and a missing log as a count of zero.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Certificates made at build time by make_test_certs.sh.
struct Certs {
    fs::path dir;
    TestRelay::Files relay;      // for localhost, 127.0.0.1 and ::1
    TestRelay::Files wrongName;  // for elsewhere.test only
    TestRelay::Files untrusted;  // right names, another CA
    std::string caPem, clientCertPem, clientKeyPem;
};

// Built on the first call and shared by all tests afterwards; the inner c is a separate local that
// the lambda fills and returns into the static one.
const Certs& certs() {
    static const Certs c = [] {
        Certs c;
        c.dir = TEST_CERTS_DIR;
        const std::string d = c.dir.string();
        // Fills Files in the order certificate, key, CA. The CA entry is ca.pem for all three
        // sets, including the untrusted one, whose own certificate was signed by a different CA.
        auto files = [&](const std::string& name) {
            return TestRelay::Files{d + "/" + name + ".pem", d + "/" + name + ".key",
                                    d + "/ca.pem"};
        };
        c.relay = files("relay");
        c.wrongName = files("wrong");
        c.untrusted = files("untrusted");
        c.caPem = readFile(c.dir / "ca.pem");
        c.clientCertPem = readFile(c.dir / "client.pem");
        c.clientKeyPem = readFile(c.dir / "client.key");
        return c;
    }();
    return c;
}

// A local HTTP-ish server: reads a request up to the blank line and answers
// it back as the body, then closes. Counts connections that ended before a
// whole request arrived.
class EchoServer {
  public:
    // Port 0 lets the kernel pick a free port, which port() then reports. The thread starts in the
    // body, not the initializer list, because run() uses stopping_ and connections_, which are
    // declared after thread_ and must be constructed first.
    EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer() {
        // Wake the blocking accept with a connection of our own.
        stopping_ = true;
        tcp::socket wake(io_);
        boost::system::error_code ignored;
        wake.connect(acceptor_.local_endpoint(), ignored);
        // The accept thread has to end before connections_ is walked, since it is the one that
        // appends to that vector without a lock.
        thread_.join();
        for (auto& t : connections_)
            t.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    int endedEarly() const { return endedEarly_; }

  private:
    void run() {
        while (true) {
            boost::system::error_code ec;
            tcp::socket s = acceptor_.accept(ec);
            if (ec || stopping_)
                return;
            // One thread per connection, so a visitor that stalls halfway through its request
            // doesn't keep the next one from being accepted. The threads are kept for the
            // destructor to join.
            connections_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
        }
    }
    void serve(tcp::socket s) {
        std::string request;
        boost::system::error_code ec;
        // Reads in chunks, so request may also hold bytes past the blank line; these are echoed
        // and counted too. For "a\r\n\r\n" the answer carries Content-Length: 5. A peer that
        // closes first yields an error here, which is what endedEarly_ counts.
        asio::read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", ec);
        if (ec) {
            ++endedEarly_;
            return;
        }
        std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.size()) + "\r\n\r\n" +
            request;
        asio::write(s, asio::buffer(answer), ec);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::vector<std::thread> connections_;
    // Atomic because the connection threads raise it while the test thread polls it through
    // endedEarly().
    std::atomic<int> endedEarly_{0};
    std::atomic<bool> stopping_{false};
};

// Descriptors open in this process.
int openDescriptors() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// A port on which nothing listens.
unsigned short deadPort() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Waits (up to 10 s) for a condition that the client reaches in the background.
template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the final sleep, so a condition met during those last 10 ms still
    // counts.
    return condition();
}

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid keeps parallel test processes apart and the counter keeps the tests within one
        // process apart, so the counts in logCount start from an empty file.
        logPath_ = fs::temp_directory_path() / ("corvelle-tunnel-log-" + std::to_string(getpid()) +
                                                "-" + std::to_string(counter_++));
        logFd_ = open(logPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
        SetLogger(logFd_, log::Level::Debug, log::Logger::Form::Text);
    }
    void TearDown() override {
        // Order matters: the client goes first because its background work still logs, then the
        // logger moves to stderr, and then the descriptor is closed. Closing it earlier would
        // leave the logger writing to a closed, or by then reused, descriptor.
        client_.reset();
        SetLogger(2, log::Level::Debug, log::Logger::Form::Auto);
        close(logFd_);
        fs::remove(logPath_);
    }

    // Builds a client that dials the given relays and forwards visitors to echo_. The short
    // default wait keeps reconnect tests quick; tests that count many attempts pass 5 ms, and the
    // silent stream test shortens io instead.
    std::unique_ptr<Client> makeClient(std::vector<std::string> addrs,
                                       std::chrono::milliseconds wait = 20ms,
                                       std::chrono::milliseconds io = 5s) {
        auto tls = NewTlsConfig(certs().caPem, certs().clientCertPem, certs().clientKeyPem);
        EXPECT_TRUE(tls) << tls.error().message();
        ClientOptions options;
        options.reconnectWait = wait;
        options.ioTimeout = io;
        // The options hold a pointer, so quiet_ must outlive the client. TearDown resets client_
        // first, and client_ is also declared after quiet_ and echo_, so it would be destroyed
        // before them anyway.
        options.yamux.logger = &quiet_;
        const unsigned short local = echo_.port();
        return NewClient(std::move(addrs), *tls, fixedLocalAddr(local), options);
    }

    std::string logText() { return readFile(logPath_); }
    // Counts plain substring matches over the whole log so far, so a short text also matches
    // longer lines that contain it. Callers add the level or the msg quotes where they need one
    // exact line.
    int logCount(const std::string& text) {
        std::string log = logText();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    static inline int counter_ = 0;
    fs::path logPath_;
    int logFd_ = -1;
    log::Logger quiet_{-1, log::Level::Fatal};
    EchoServer echo_;
    std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, AuthenticatesAndVisitorsReachTheLocalServer) {
    TestRelay relay(certs().relay);
    client_ = makeClient({relay.address()});
    ASSERT_TRUE(client_->Start("svc-sub", false));
    EXPECT_EQ(client_->Id(), "ctl-1");
    // The relay saw exactly one token, the string given to Start, so the client authenticated once
    // and passed the token on unchanged.
    EXPECT_EQ(relay.tokens(), std::vector<std::string>{"svc-sub"});

    // Whatever the StartProxy names, the local server answers.
    const std::string request = "GET /api/resources/docs/ HTTP/1.1\r\nHost: x\r\n\r\n";
    // Neither target is an address the echo server listens on, so an answer proves that the client
    // dials its configured local address instead.
    for (std::string target : {"127.0.0.1:1", "elsewhere:80"}) {
        auto answer = relay.visit(target, request, false);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(*answer, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.size()) +
                               "\r\n\r\n" + request);
    }
    // A visitor that goes away before the request is complete ends the local connection.
    auto cut = relay.visit("x:1", "GET / HT", true);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, "");
    // The local server learns of the cut in its own thread after visit has returned, hence the
    // polling.
    EXPECT_TRUE(eventually([&] { return echo_.endedEarly() == 1; }));
    // Three lines for three visitors: the two that were answered and the one that was cut.
    EXPECT_TRUE(eventually([&] { return logCount("Client::manager::handler bytesLocal: ") == 3; }));
    EXPECT_EQ(logCount("Authenticated with server, client id: ctl-1"), 1);
}

TEST_F(ClientTest, BadStreamsAreClosedAndTheSessionStays) {
    TestRelay relay(certs().relay);
    client_ = makeClient({relay.address()});
    ASSERT_TRUE(client_->Start("svc", false));
    // Not a frame at all, and a length over the limit.
    for (std::string raw : {std::string("garbage!"), std::string("\xff\xff\xff\x7f", 4)}) {
        // With the last argument true, the relay sends these bytes in place of a StartProxy
        // message. The empty result means that the client closed the stream without answering.
        auto r = relay.visit("", raw, false, true);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "");
    }
    EXPECT_EQ(logCount("Client::manager::handler read start proxy message error"), 2);
    // The session still carries visitors.
    auto ok = relay.visit("x:1", "a\r\n\r\n", false);
    ASSERT_TRUE(ok);
    EXPECT_NE(ok->find("200 OK"), std::string::npos);
    // Still one Auth attempt, so the later visitor was carried by the first session and not by a
    // new one made after a reconnect.
    EXPECT_EQ(relay.authAttempts(), 1);
}

TEST_F(ClientTest, SilentStreamIsClosedAfterTheTimeout) {
    TestRelay relay(certs().relay);
    // The limit also covers the TLS handshake, slow under sanitizers.
    client_ = makeClient({relay.address()}, 20ms, 1s);
    ASSERT_TRUE(client_->Start("svc", false));
    // The relay opens a stream and sends nothing.
    auto r = relay.visit("", "", false, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");
    EXPECT_EQ(logCount("Client::manager::handler read start proxy message error"), 1);
    EXPECT_EQ(logCount("i/o timeout"), 1);
    // The timeout hits the stream alone; the session it ran on stays open.
    EXPECT_EQ(relay.openSessions(), 1);
}

TEST_F(ClientTest, UnreachableLocalServerClosesOnlyThatStream) {
    TestRelay relay(certs().relay);
    // Built by hand instead of with makeClient, which ties the client to the running echo server;
    // here the local address has to be a port that refuses connections.
    auto tls = NewTlsConfig(certs().caPem, certs().clientCertPem, certs().clientKeyPem);
    ClientOptions options;
    options.ioTimeout = 5s;
    options.reconnectWait = 20ms;
    const unsigned short dead = deadPort();
    client_ = NewClient({relay.address()}, *tls, fixedLocalAddr(dead), options);
    ASSERT_TRUE(client_->Start("svc", false));
    auto r = relay.visit("x:1", "hello", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");
    EXPECT_EQ(logCount("dial local address error"), 1);
    EXPECT_EQ(relay.openSessions(), 1);
}

TEST_F(ClientTest, UnreachableRelaysAreRetriedForEver) {
    const std::string a = "127.0.0.1:" + std::to_string(deadPort());
    const std::string b = "127.0.0.1:" + std::to_string(deadPort());
    client_ = makeClient({a, b}, 5ms);
    // With false, a failed first attempt is returned to the caller and the client stays stopped.
    // With true, as further down, Start succeeds regardless and the attempts go on in the
    // background.
    auto first = client_->Start("svc", false);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "get control connection error");
    EXPECT_EQ(logCount("try to run control first time error"), 1);

    ASSERT_TRUE(client_->Start("svc", true));
    ASSERT_TRUE(eventually([&] { return logCount("seconds to reconnect") >= 5; }));
    EXPECT_TRUE(client_->running());
    // Stopping first freezes the log, so the counts below can't change between two reads of the
    // file.
    client_->Stop();
    // Every attempt logs one failure per relay, then the missing connection.
    const int attempts = logCount("msg=\"Start running!\"");
    // One attempt came from the failed first Start, and at least five more were each followed by a
    // logged wait: 1 + 5 = 6.
    EXPECT_GE(attempts, 6);
    EXPECT_EQ(logCount("msg=\"Client::Run dial proxy with address " + a + " error\""), attempts);
    EXPECT_EQ(logCount("msg=\"Client::Run dial proxy with address " + b + " error\""), attempts);
    // The level and the quotes single out the line written per attempt. The bare words could also
    // match a line that reports the same error elsewhere.
    EXPECT_EQ(logCount("level=debug msg=\"get control connection error\""), attempts);
}

TEST_F(ClientTest, RefusedTokenOnFirstStartFailsAndLeavesTheClientStopped) {
    TestRelay relay(certs().relay);
    relay.setPolicy([](int) { return TestRelay::Answer::Refuse; });
    client_ = makeClient({relay.address()});
    auto r = client_->Start("bad", false);
    ASSERT_FALSE(r);
    // The caller can tell a refusal from a network failure, and the relay's own message comes
    // through unchanged.
    EXPECT_TRUE(isAuthError(r.error()));
    EXPECT_EQ(r.error().message(), "token refused");
    EXPECT_FALSE(client_->running());
    EXPECT_EQ(logCount("try to run control first time error"), 1);
    EXPECT_EQ(logCount("Client::Run auth response with error"), 1);
    EXPECT_EQ(relay.authAttempts(), 1);
}

// How many Auth attempts happen in all before the client gives up, for
// scripted relay answers: 20 refusals in a row are tolerated after each
// session, the 21st stops the client; a failure that is not a refusal
// neither counts nor resets.
TEST_F(ClientTest, RefusalsAreCountedUntilTheClientStops) {
    using A = TestRelay::Answer;
    // The policy gets the number of the Auth attempt, starting at 1, and returns the relay's
    // answer. The wanted count adds the attempt made by Start, or the attempts up to the accepted
    // one, to the 21 that exhaust the limit: 1 + 21 = 22, one more for the drop makes 23, and 12 +
    // 21 = 33.
    struct Case {
        std::string name;
        std::function<A(int)> policy;
        int wantAttempts;
    } cases[] = {
        {"always refused", [](int) { return A::Refuse; }, 1 + 21},
        {"a dropped connection in between", [](int n) { return n == 6 ? A::Drop : A::Refuse; },
         1 + 21 + 1},
        {"a session in between resets the count",
         [](int n) { return n == 12 ? A::Accept : A::Refuse; }, 12 + 21},
    };
    for (const auto& c : cases) {
        TestRelay relay(certs().relay);
        relay.setPolicy(c.policy);
        client_ = makeClient({relay.address()}, 5ms);
        ASSERT_TRUE(client_->Start("svc", true)) << c.name;
        if (c.name == "a session in between resets the count") {
            ASSERT_TRUE(eventually([&] { return relay.authAttempts() == 12; }));
            // The relay counts attempt 12 before the client has handled the answer, so the id is
            // awaited too. The id carries the attempt number, not the number of sessions: this is
            // the first session, yet it is ctl-12.
            ASSERT_TRUE(eventually([&] { return client_->Id() == "ctl-12"; }));
            // Ends the session that reset the count. Dials that fail before the relay listens
            // again are not refusals, so they leave the count alone; attempts 13 to 33 are the 21
            // refusals that stop the client.
            relay.kill();
            relay.restart();
        }
        EXPECT_TRUE(eventually([&] { return !client_->running(); })) << c.name;
        EXPECT_EQ(relay.authAttempts(), c.wantAttempts) << c.name;
        // Ten times the 5 ms reconnect wait, long enough for a client that was still retrying to
        // show up as another attempt.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(relay.authAttempts(), c.wantAttempts) << c.name << ": attempts after stopping";
        EXPECT_EQ(logCount("level=error msg=\"Run with auth error\""), 1) << c.name;
        client_.reset();
        // Switches to a new, empty log, so that the next case can again expect exactly one "Run
        // with auth error" line.
        SetUp();
    }
}

TEST_F(ClientTest, ReconnectsAfterTheRelayRestartsWithoutLeakingDescriptors) {
    TestRelay relay(certs().relay);
    client_ = makeClient({relay.address()});
    ASSERT_TRUE(client_->Start("svc", false));
    // Taken with one session up, the same state as at the end of the loop, so the two counts can
    // be compared for equality.
    const int before = openDescriptors();
    // Starts at 2 because the first Start already made ctl-1. Dials that fail while the relay is
    // down never reach Auth, so the id goes up by one per round.
    for (int round = 2; round <= 6; ++round) {
        relay.kill();
        // Some attempts fail while nothing listens.
        ASSERT_TRUE(eventually(
            [&] { return logCount("Client::Run dial proxy with address") >= 2 * (round - 1); }));
        relay.restart();
        ASSERT_TRUE(eventually([&] { return client_->Id() == "ctl-" + std::to_string(round); }))
            << "round " << round;
        auto r = relay.visit("x:1", "r\r\n\r\n", false);
        ASSERT_TRUE(r);
        EXPECT_NE(r->find("200 OK"), std::string::npos);
    }
    EXPECT_EQ(openDescriptors(), before);
    // Rounds 2 to 6 make five kills, each leading to at least one failed attempt and one session
    // shutdown.
    EXPECT_GE(logCount("get control connection error"), 5);
    EXPECT_GE(logCount("Client::stopper Shutdown complete"), 5);
}

TEST_F(ClientTest, ParallelDialUsesExactlyOneRelay) {
    TestRelay a(certs().relay), b(certs().relay);
    // One address refuses and two would work, so the client has to get past a failure and also
    // choose between two good connections.
    client_ = makeClient({"127.0.0.1:" + std::to_string(deadPort()), a.address(), b.address()});
    ASSERT_TRUE(client_->Start("svc", false));
    // The token goes out on the chosen connection alone; the relay that lost sees no Auth attempt.
    EXPECT_EQ(a.authAttempts() + b.authAttempts(), 1);
    // The losing connection, if it got through TLS at all, is closed.
    EXPECT_TRUE(eventually([&] { return a.openSessions() + b.openSessions() == 1; }));
    EXPECT_EQ(logCount("using "), 1);
}

TEST_F(ClientTest, TlsChecksTheRelayCertificate) {
    // host is the address the relay listens on. dialHost replaces it in the address given to the
    // client, so that the certificate is checked against a name while the relay still listens on
    // 127.0.0.1.
    struct Case {
        std::string name;
        TestRelay::Files files;
        std::string host;
        std::string dialHost;  // empty: the relay's own address
        bool wantOk;
    } cases[] = {
        {"IPv4 address", certs().relay, "127.0.0.1", "", true},
        {"IPv6 address in brackets", certs().relay, "::1", "", true},
        {"host name", certs().relay, "127.0.0.1", "localhost", true},
        {"name not in the certificate", certs().wrongName, "127.0.0.1", "", false},
        {"another CA", certs().untrusted, "127.0.0.1", "", false},
    };
    for (const auto& c : cases) {
        TestRelay relay(c.files, c.host);
        const std::string address =
            c.dialHost.empty() ? relay.address() : c.dialHost + ":" + std::to_string(relay.port());
        client_ = makeClient({address});
        auto r = client_->Start("svc", false);
        // The error is read only on failure, as a successful result has none.
        EXPECT_EQ(bool(r), c.wantOk) << c.name << (r ? "" : ": " + r.error().message());
        // A relay whose certificate fails the check must see zero Auth attempts: the handshake
        // ends before the token is sent.
        EXPECT_EQ(relay.authAttempts(), c.wantOk ? 1 : 0) << c.name;
        client_.reset();
    }
}

TEST_F(ClientTest, StopEndsTheSessionOrTheWait) {
    TestRelay relay(certs().relay);
    client_ = makeClient({relay.address()});
    ASSERT_TRUE(client_->Start("svc", false));
    ASSERT_EQ(relay.openSessions(), 1);
    client_->Stop();
    EXPECT_FALSE(client_->running());
    // Stop has returned, but the relay notices the closed connection in its own time, so this side
    // is polled.
    EXPECT_TRUE(eventually([&] { return relay.openSessions() == 0; }));
    EXPECT_EQ(logCount("Client::stopper Begin Shutdown"), 1);
    client_->Stop();  // stopped already: returns at once

    // Started again, and stopped while waiting to reconnect.
    relay.kill();
    // A second client beside the stopped client_, with a wait long enough for Stop to fall inside
    // it. The relay is down, so this client gets no further than the dial.
    auto waiting = makeClient({relay.address()}, 200ms);
    ASSERT_TRUE(waiting->Start("svc", true));
    EXPECT_TRUE(waiting->running());
    ASSERT_TRUE(eventually([&] { return logCount("seconds to reconnect") >= 1; }));
    waiting->Stop();
    EXPECT_FALSE(waiting->running());
    EXPECT_EQ(relay.authAttempts(), 1);

    // A stopped client starts again.
    relay.restart();
    // The second client never authenticated, so this is the relay's second Auth attempt and the id
    // is ctl-2.
    ASSERT_TRUE(client_->Start("svc", false));
    EXPECT_EQ(client_->Id(), "ctl-2");
}

TEST_F(ClientTest, ProxyStreamsToAnotherClient) {
    TestRelay relay(certs().relay);
    client_ = makeClient({relay.address()});
    // Asking before Start has to give an error instead of waiting for a session.
    auto none = client_->GetProxyStream("peer", "x:1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "control session == nil");
    ASSERT_TRUE(client_->Start("svc", false));

    auto refused = client_->GetProxyStream("nobody", "x:1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "no such control nobody");

    // RunProxy joins a connection with a hop stream; the relay echoes.
    asio::io_context io;
    // Makes a connected pair of sockets on one thread: connect completes from the listen backlog,
    // before accept is called. The acceptor is local to the lambda and closes once the pair
    // exists.
    auto [mine, theirs] = [&] {
        tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket a(io);
        a.connect(acc.local_endpoint());
        return std::pair{std::move(a), acc.accept()};
    }();
    // RunProxy blocks until both directions have ended, so it gets its own thread while this one
    // plays the visitor.
    std::thread proxy([&, s = std::move(theirs)]() mutable {
        EXPECT_TRUE(client_->RunProxy(std::move(s), "peer", "x:1"));
    });
    asio::write(mine, asio::buffer("through the relay", 17));
    std::string got(17, '\0');
    // Waits for all 17 bytes to come back before closing; closing sooner could cut the echo short
    // and change the second byte count in the log line below.
    asio::read(mine, asio::buffer(got));
    // Our side ending ends both directions.
    mine.close();
    proxy.join();
    EXPECT_EQ(got, "through the relay");
    EXPECT_EQ(logCount("RunProxy::RunProxy pipe over [bytesToConn]: 17 [bytesToPxyConn]: 17"), 1);
}

// The two ends of one tunnel connection under test: a relay's TLS listener
// on a free loopback port, and the node's TLS settings for it.
struct TlsEnds {
    asio::io_context io;
    asio::ssl::context serverTls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    Result<TlsConfig> clientTls =
        NewTlsConfig(certs().caPem, certs().clientCertPem, certs().clientKeyPem);

    TlsEnds() { TestRelay::useRelayTls(serverTls, certs().relay); }

    // The relay's side, after its handshake.
    asio::awaitable<asio::ssl::stream<tcp::socket>> accept() {
        asio::ssl::stream<tcp::socket> s(co_await acceptor.async_accept(asio::use_awaitable),
                                         serverTls);
        co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_return s;
    }
    // The node's side, dialled as the client dials a relay.
    asio::awaitable<Result<ConnPtr>> dial() {
        const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
        // Awaited here instead of handing back Dial's awaitable, which keeps the local address
        // string alive in this frame until the dial is done.
        co_return co_await Dial("tcp", address, 5s, &*clientTls);
    }
};

// An orderly Close ends the TLS connection with close_notify after the
// frames already written, so the relay reads a clean end (eof) instead of a
// cut stream (stream_truncated); a relay that never answers the close_notify
// holds the connection only until the write timeout.
TEST(OrderlyClose, TlsSessionEndsWithCloseNotify) {
    namespace ssl = asio::ssl;
    for (bool relayAnswers : {true, false}) {
        TlsEnds ends;
        ASSERT_TRUE(ends.clientTls);
        log::Logger quiet(-1, log::Level::Fatal);
        yamux::Config config;
        config.logger = &quiet;
        config.connectionWriteTimeout = 200ms;

        std::string received;
        boost::system::error_code relayEnd, afterNotify;
        // The outer lambda is a temporary that lives until runSync returns. That matters because a
        // coroutine lambda reads its captures from the closure object, which must exist for as
        // long as the coroutine runs.
        testing::runSync(ends.io, [&]() -> asio::awaitable<void> {
            auto relaySide = [&]() -> asio::awaitable<void> {
                auto s = co_await ends.accept();
                std::array<char, 4096> buf;
                while (true) {
                    // as_tuple returns the error instead of throwing it, since how the stream ends
                    // is the very thing being checked.
                    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf),
                                                              asio::as_tuple(asio::use_awaitable));
                    received.append(buf.data(), n);
                    if (ec) {
                        relayEnd = ec;
                        break;
                    }
                }
                if (relayAnswers) {
                    co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
                } else {
                    // Silent: the client closes the socket after its wait.
                    auto [ec, n] = co_await s.next_layer().async_read_some(
                        asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                    afterNotify = ec;
                }
            };
            auto clientSide = [&]() -> asio::awaitable<void> {
                auto conn = co_await ends.dial();
                // EXPECT and an explicit co_return, because ASSERT macros contain a plain return,
                // which a coroutine may not have.
                EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
                if (!conn)
                    co_return;
                auto session = yamux::Session::Client(std::move(*conn), config);
                auto stream = co_await session->Open();
                co_await writeAll(**stream, asio::buffer(std::string("last words")));
                // Called right after the write, so the relay receiving "last words" shows that
                // Close lets frames already written go out first.
                session->Close();
                co_await session->waitConnClosed(Clock::now() + 10s);
            };
            // Runs both sides at once and finishes when both have; an exception in one cancels the
            // other.
            co_await (relaySide() && clientSide());
        }());
        // Searched for instead of compared, as the relay sees raw session bytes with frame headers
        // around the payload.
        EXPECT_NE(received.find("last words"), std::string::npos) << relayAnswers;
        EXPECT_EQ(relayEnd, asio::error::eof) << relayEnd.message();
        if (!relayAnswers) {
            EXPECT_EQ(afterNotify, asio::error::eof) << afterNotify.message();
        }
    }
}

// A bytes pattern that tells a lost, doubled or reordered piece apart.
std::string pattern(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + seed + i / 4093) & 0xff);
    return out;
}

// The TLS connection against Asio's own TLS stream as the relay: both ways
// at once with megabytes each (a side that only read after writing would
// stall on full socket buffers), through a key update the relay asks for
// mid-transfer (answered while reading), to an orderly end. And a relay that
// cuts the connection without close_notify is told apart from one that ends it.
TEST(TlsConn, CarriesBothWaysAndTellsAnOrderlyEndFromACut) {
    namespace ssl = asio::ssl;
    constexpr size_t kSize = 6 * 1024 * 1024;
    const std::string up = pattern(kSize, 1), down = pattern(kSize, 2);
    for (bool orderly : {true, false}) {
        TlsEnds ends;
        ASSERT_TRUE(ends.clientTls);

        std::string relayGot, clientGot;
        boost::system::error_code clientEnd;
        testing::runSync(ends.io, [&]() -> asio::awaitable<void> {
            auto relaySide = [&]() -> asio::awaitable<void> {
                auto s = co_await ends.accept();
                if (!orderly) {
                    // A known amount of data and then a bare TCP close: the client must deliver
                    // all 100000 bytes before it reports the cut.
                    co_await asio::async_write(s, asio::buffer(down.data(), 100000),
                                               asio::use_awaitable);
                    s.next_layer().close();
                    co_return;
                }
                auto send = [&]() -> asio::awaitable<void> {
                    for (size_t at = 0; at < kSize; at += 100000) {
                        // Hit exactly, on the eleventh piece, because at moves in steps of 100000.
                        // SSL_key_update only schedules the message, which goes out with the next
                        // write; REQUESTED obliges the client to update its own sending keys as
                        // well.
                        if (at == 1000000)
                            SSL_key_update(s.native_handle(), SSL_KEY_UPDATE_REQUESTED);
                        // The last piece is shorter: 62 full pieces leave 6291456 - 6200000 =
                        // 91456 bytes.
                        const size_t n = std::min<size_t>(100000, kSize - at);
                        co_await asio::async_write(s, asio::buffer(down.data() + at, n),
                                                   asio::use_awaitable);
                    }
                };
                auto receive = [&]() -> asio::awaitable<void> {
                    relayGot.resize(kSize);
                    co_await asio::async_read(s, asio::buffer(relayGot), asio::use_awaitable);
                };
                co_await (send() && receive());
                co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
            };
            auto clientSide = [&]() -> asio::awaitable<void> {
                auto conn = co_await ends.dial();
                EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
                if (!conn)
                    co_return;
                auto send = [&]() -> asio::awaitable<void> {
                    // In the cut case nobody on the relay side reads. Closing a socket with unread
                    // data sends a reset, which could hide the truncated end this case looks for.
                    if (orderly) {
                        EXPECT_FALSE(co_await writeAll(**conn, asio::buffer(up)));
                    }
                };
                auto receive = [&]() -> asio::awaitable<void> {
                    std::vector<char> buf(64 * 1024);
                    while (true) {
                        auto r = co_await (*conn)->readSome(asio::buffer(buf));
                        // Appended before the error is looked at, so bytes that arrive together
                        // with the end still count.
                        clientGot.append(buf.data(), r.bytes);
                        if (r.ec) {
                            clientEnd = r.ec;
                            break;
                        }
                    }
                };
                co_await (send() && receive());
                co_await (*conn)->closeGracefully(Clock::now() + 5s);
            };
            co_await (relaySide() && clientSide());
        }());
        if (orderly) {
            // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of binary
            // data.
            EXPECT_TRUE(relayGot == up);
            EXPECT_TRUE(clientGot == down) << clientGot.size();
            EXPECT_EQ(clientEnd, asio::error::eof) << clientEnd.message();
        } else {
            EXPECT_TRUE(clientGot == down.substr(0, 100000)) << clientGot.size();
            EXPECT_EQ(clientEnd, ssl::error::stream_truncated) << clientEnd.message();
        }
    }
}

// Records that have all arrived come out of one read, as many as the buffer
// takes, instead of one record (at most 16 KiB) per read; what is left stays
// for the next read.
TEST(TlsConn, OneReadTakesEveryRecordThatHasArrived) {
    constexpr size_t kSize = 64 * 1024;
    const std::string down = pattern(kSize, 3);
    struct Case {
        size_t buffer;
        std::vector<size_t> reads;
    };
    // A buffer of 65536 bytes takes all the data in one read. One of 40000 takes two full
    // 16384-byte records and 7232 bytes of the third; the second read returns the other 25536.
    for (const Case& c : std::vector<Case>{{kSize, {kSize}}, {40000, {40000, kSize - 40000}}}) {
        TlsEnds ends;
        ASSERT_TRUE(ends.clientTls);
        std::vector<size_t> reads;
        std::string got;
        testing::runSync(ends.io, [&]() -> asio::awaitable<void> {
            // Serves as a signal between the two coroutines: it never expires, and cancel() wakes
            // whoever is waiting. As a cancel before the wait would be lost, each side sets its
            // flag first and the waiter loops on that flag.
            asio::steady_timer wake(ends.io, Clock::time_point::max());
            bool sent = false, done = false;
            auto relaySide = [&]() -> asio::awaitable<void> {
                auto s = co_await ends.accept();
                s.next_layer().set_option(tcp::no_delay(true));  // no record held back
                co_await asio::async_write(s, asio::buffer(down), asio::use_awaitable);
                sent = true;  // on loopback, every byte waits at the client now
                wake.cancel();
                // Keeps the relay's stream, and so the connection, open until the client has read
                // everything.
                while (!done)
                    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
            };
            auto clientSide = [&]() -> asio::awaitable<void> {
                auto conn = co_await ends.dial();
                EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
                if (!conn)
                    co_return;
                while (!sent)
                    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
                std::vector<char> buf(c.buffer);
                while (got.size() < kSize) {
                    auto r = co_await (*conn)->readSome(asio::buffer(buf));
                    if (r.ec)
                        break;
                    reads.push_back(r.bytes);
                    got.append(buf.data(), r.bytes);
                }
                done = true;
                wake.cancel();
                (*conn)->close();
            };
            co_await (relaySide() && clientSide());
        }());
        EXPECT_TRUE(got == down) << got.size();
        EXPECT_EQ(reads, c.reads) << c.buffer;
    }
}

// An exception leaves as an error whose message is "panic: " followed by what(); a function that
// returns normally has its result passed through.
TEST(PanicToError, TurnsExceptionsIntoErrors) {
    auto r = panicToError([]() -> Result<> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "panic: boom");
    EXPECT_TRUE(panicToError([]() -> Result<> { return {}; }));
}

// The bracketed case matters most: the colons inside the brackets belong to the IPv6 address and
// the one after them starts the port. An address without a port comes back unchanged.
TEST(HostOf, StripsPortAndBrackets) {
    struct Case {
        std::string address, host;
    } cases[] = {
        {"relay.example.com:45626", "relay.example.com"},
        {"127.0.0.1:45626", "127.0.0.1"},
        {"[::1]:45626", "::1"},
        {"noport", "noport"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hostOf(c.address), c.host) << c.address;
}

TEST(Dial, TimeoutCoversConnectAndHandshake) {
    // A listener that accepts TCP but never speaks TLS.
    asio::io_context io;
    // accept is not called at all. The kernel completes the TCP connect from the backlog, so the
    // dial gets as far as the handshake and waits there for an answer.
    tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto tls = NewTlsConfig(certs().caPem, certs().clientCertPem, certs().clientKeyPem);
    ASSERT_TRUE(tls);
    const std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    auto r = asio::co_spawn(io, Dial("tcp", address, 100ms, &*tls), asio::use_future);
    // Runs the dial to its end on this thread, so get() below finds the result ready. run()
    // returns once no work is left, so the timed-out dial must not leave an operation pending.
    io.run();
    auto result = r.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "tls: DialWithDialer timed out");
    EXPECT_TRUE(isTimeout(result.error()));
}

// A relay that takes the client's order (OpenSSL's and Go's servers do)
// settles on AES-128-GCM, not on OpenSSL's first choice, AES-256-GCM.
TEST(Dial, OffersAes128GcmFirst) {
    TlsEnds ends;
    ASSERT_TRUE(ends.clientTls);
    std::string suite;
    testing::runSync(ends.io, [&]() -> asio::awaitable<void> {
        auto relaySide = [&]() -> asio::awaitable<void> {
            auto s = co_await ends.accept();
            // Read on the relay's side after its handshake, when the suite has been settled.
            suite = SSL_CIPHER_get_name(SSL_get_current_cipher(s.native_handle()));
        };
        auto clientSide = [&]() -> asio::awaitable<void> {
            auto conn = co_await ends.dial();
            EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
        };
        co_await (relaySide() && clientSide());
    }());
    EXPECT_EQ(suite, "TLS_AES_128_GCM_SHA256");
}

}  // namespace
}  // namespace corvelle::proxy
