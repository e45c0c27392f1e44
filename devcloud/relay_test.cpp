/*
 * Drives a real relay over loopback: proxy clients play the nodes, small HTTP servers stand behind
 * them, and plain blocking sockets play the visitors. A request goes from the test's socket
 * through the relay and a client to a LocalServer, and the answer comes back the same way. The
 * relay and its io_context run on one background thread while the test body runs on another, so
 * starting, stopping, counting sessions and destroying are handed to the relay's thread and waited
 * for. The fixture writes the state file before it creates the relay, and at the end drops the
 * clients first, then the relay, then the thread.
 */
#include "devcloud/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "proxy/client.h"

namespace corvelle::devcloud {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Certificates made at build time by make-relay-certs.sh.
struct Certs {
    // Must stay the first member: the initializers below use it, and members are initialized in
    // the order of their declaration.
    std::string dir = RELAY_CERTS_DIR;
    std::string caPem = readFile(dir + "/ca.pem");
    std::string nodePem = readFile(dir + "/node.pem");
    std::string nodeKey = readFile(dir + "/node.key");
};
const Certs& certs() {
    static const Certs c;
    return c;
}

// Test data in which lost or misplaced blocks show. The letters go up by 7 modulo 26 (a, h, o, v,
// c, ...), which alone would repeat every 26 bytes; i / 1000 shifts them by one more letter per
// thousand, so that the text repeats only after 26,000 bytes. Byte 1000 is 7001 % 26 = 7, an 'h',
// where the plain sequence would have 'g'.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return s;
}

// Waits (up to 10 s) for a condition reached in the background.
template <class F>
bool eventually(F condition) {
    // The condition runs on the calling thread, so what it reads must be atomic or fetched from
    // the relay's thread.
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // Catches a change made during the last sleep.
    return condition();
}

// The descriptor that the directory iterator itself holds is counted as well, but in every
// reading, so comparisons between readings stay right.
int openDescriptors() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// The descriptor count once connections that are still closing in the
// background have gone: the same over five readings 20 ms apart.
int settledDescriptors() {
    // Any change sets the count of equal readings back to 0: after 20, 21 it takes five more
    // readings of 21 to finish. A number that never settles ends the loop after 200 readings,
    // about 4 s, with the latest one.
    int last = openDescriptors(), same = 0;
    for (int i = 0; i < 200 && same < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        const int now = openDescriptors();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// The node's local HTTP server, one thread per connection:
//   GET /big/<n>   n bytes of pattern()
//   GET /endless   data until the connection fails
//   anything else  "<name> <path>"
// Counts connections whose answer could not be written to the end.
class LocalServer {
  public:
    explicit LocalServer(std::string name)
        : name_(std::move(name)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        // Started in the body, not in the initializer list, because run() uses the mutex and the
        // atomics, which are declared after thread_ and would not exist yet.
        thread_ = std::thread([this] { run(); });
    }
    ~LocalServer() {
        // The order matters: the flag is set first, then a connection wakes the blocking accept,
        // and run() sees the flag and returns. Once it is joined, no thread can be added to
        // connections_. Joining those waits for serve() to end, so a peer that stays connected
        // without finishing its request would hold up the destructor.
        stopping_ = true;
        tcp::socket wake(io_);
        boost::system::error_code ignored;
        wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : connections_)
            t.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    int cutShort() const { return cutShort_; }
    int active() const { return active_; }

  private:
    void run() {
        while (true) {
            boost::system::error_code ec;
            tcp::socket s = acceptor_.accept(ec);
            if (ec || stopping_)
                return;
            // Counted before the connection's thread exists, so a connection that has been
            // accepted but not yet served already shows in active().
            ++active_;
            std::lock_guard lock(mutex_);
            // The lambda is mutable so that it can move the socket out of its capture. Finished
            // threads stay in the vector until the destructor joins them.
            connections_.emplace_back([this, s = std::move(s)]() mutable {
                serve(std::move(s));
                // serve() took the socket by value and has closed it by now, so active() == 0 also
                // means that the accepted descriptors are gone. The descriptor test relies on
                // this.
                --active_;
            });
        }
    }
    void serve(tcp::socket s) {
        std::string request;
        boost::system::error_code ec;
        // n covers the head with its blank line, but request may hold more: the read can bring in
        // the start of the body.
        const size_t n = asio::read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", ec);
        if (ec)
            return;
        const std::string line = request.substr(0, request.find("\r\n"));
        // The text between the first and the last space. In "GET /a HTTP/1.1" these are at 3 and
        // 6, so 2 characters are taken from position 4.
        const std::string path =
            line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        if (path == "/endless") {
            asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\n")), ec);
            const std::string chunk = pattern(64 * 1024);
            // Ends only when a write fails, that is, once the visitor's leaving has come back
            // through the relay and the client to this socket.
            while (!ec)
                asio::write(s, asio::buffer(chunk), ec);
            ++cutShort_;
            return;
        }
        std::string body = name_ + " " + path;
        if (path.starts_with("/big/")) {
            body = pattern(std::stoul(path.substr(5)));
        } else if (path.starts_with("/upload/")) {
            const size_t want = std::stoul(path.substr(8));
            std::string got = request.substr(n);  // what came with the head
            const size_t have = got.size();
            // Makes room for the whole body, or cuts off what exceeds it. If 500 of 3,000,000
            // bytes came with the head, the read below waits for the other 2,999,500.
            got.resize(want);
            if (have < want)
                asio::read(s, asio::buffer(got.data() + have, want - have), ec);
            body = !ec && got == pattern(want) ? "received whole" : "received damaged";
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
        asio::write(s, asio::buffer(answer), ec);
        if (ec)
            ++cutShort_;
    }

    std::string name_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::atomic<int> cutShort_{0}, active_{0};
    std::atomic<bool> stopping_{false};
};

class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's state
        // file.
        dir_ = fs::temp_directory_path() / ("corvelle-relay-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        writeState({"mynode", "other"});
        proxy::SetLogger(-1, log::Level::Fatal, log::Logger::Form::Text);
        // Without this guard run() would find nothing to do and return before the relay is
        // started.
        work_.emplace(asio::make_work_guard(io_));
        thread_ = std::thread([this] { io_.run(); });
        startRelay(0, 0);
    }
    void TearDown() override {
        // Clients go first, so that none tries to reconnect to a relay that is closing.
        // stopRelay() hands work to the io thread and waits for it, so the guard may be released
        // and the thread joined only afterwards.
        clients_.clear();
        stopRelay();
        work_.reset();
        thread_.join();
        proxy::SetLogger(2, log::Level::Debug, log::Logger::Form::Auto);
        fs::remove_all(dir_);
    }

    // The stand-in cloud's state with one file service per subdomain.
    void writeState(const std::vector<std::string>& subdomains) {
        nlohmann::json services = nlohmann::json::array();
        int id = 100;
        for (const auto& s : subdomains)
            services.push_back(
                {{"id", id++}, {"service_type_id", 7}, {"subdomain", s}, {"started", 2}});
        nlohmann::json state = {{"resources", {{"machine", {{"services", services}}}}}};
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement. The rename then replaces the old state in one step, and the relay cannot read
        // a half-written one.
        std::ofstream(dir_ / "state.json.tmp") << state.dump();
        fs::rename(dir_ / "state.json.tmp", dir_ / "state.json");
    }

    // Runs f on the relay's thread and blocks until its result is there, so f may capture the
    // caller's locals by reference. Calling it from the io thread itself would deadlock, as that
    // thread would wait for its own work.
    template <class F>
    auto onRelay(F f) {
        return asio::co_spawn(
                   io_, [&]() -> asio::awaitable<std::invoke_result_t<F>> { co_return f(); },
                   asio::use_future)
            .get();
    }

    void startRelay(unsigned short tunnel, unsigned short visitors) {
        RelayOptions o;
        o.statePath = (dir_ / "state.json").string();
        o.certFile = certs().dir + "/relay.pem";
        o.keyFile = certs().dir + "/relay.key";
        o.caFile = certs().dir + "/ca.pem";
        o.tunnelListen = "127.0.0.1:" + std::to_string(tunnel);
        o.visitorListen = "127.0.0.1:" + std::to_string(visitors);
        o.ioTimeout = 5s;
        o.yamux.logger = &quiet_;
        o.logger = &quiet_;
        auto relay = Relay::Create(io_.get_executor(), o);
        // A failed assertion leaves only this function; relay_ then stays null, which stopRelay()
        // accepts.
        ASSERT_TRUE(relay) << relay.error().message();
        relay_ = std::move(*relay);
        // Read before start(), while the relay is not yet active on its own thread. A restart
        // passes these numbers back in to listen on the same ports.
        tunnelPort_ = relay_->tunnelPort();
        visitorPort_ = relay_->visitorPort();
        onRelay([&] {
            relay_->start();
            return 0;
        });
    }
    void stopRelay() {
        if (!relay_)
            return;
        asio::co_spawn(io_, relay_->stopAndWait(proxy::Clock::now() + 5s), asio::use_future).get();
        // The relay is destroyed on its own thread too, after its connections have had up to 5 s
        // to close.
        onRelay([&] {
            relay_.reset();
            return 0;
        });
    }
    size_t relaySessions() {
        return onRelay([&] { return relay_->sessions(); });
    }

    // Starts a node that forwards to `local`. The client is kept in clients_ even when the start
    // was refused, and the outcome is left in lastStart_. The returned reference survives later
    // calls, since the vector holds pointers.
    proxy::Client& connect(const std::string& token, LocalServer& local, bool expectOk = true) {
        auto tls = proxy::NewTlsConfig(certs().caPem, certs().nodePem, certs().nodeKey);
        EXPECT_TRUE(tls) << tls.error().message();
        proxy::ClientOptions options;
        options.reconnectWait = 20ms;
        options.ioTimeout = 5s;
        options.yamux.logger = &quiet_;
        clients_.push_back(proxy::NewClient({"127.0.0.1:" + std::to_string(tunnelPort_)}, *tls,
                                            proxy::fixedLocalAddr(local.port()), options));
        auto started = clients_.back()->Start(token, false);
        EXPECT_EQ(bool(started), expectOk) << (started ? "" : started.error().message());
        lastStart_ = started;
        return *clients_.back();
    }

    // One visitor connection: sends `request` (in two pieces when asked),
    // returns everything received until the relay closes.
    std::string visit(const std::string& request, bool split = false) {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), visitorPort_}, ec);
        // A refused connection gives an empty answer, which is how the restart test sees that
        // nothing listens.
        if (ec)
            return "";
        if (split) {
            const size_t half = request.size() / 2;
            asio::write(s, asio::buffer(request.data(), half), ec);
            // Gives the first half time to arrive alone, so that the relay has to put the head
            // together from two reads.
            std::this_thread::sleep_for(20ms);
            asio::write(s, asio::buffer(request.data() + half, request.size() - half), ec);
        } else {
            asio::write(s, asio::buffer(request), ec);
        }
        std::string got;
        // Reads to the end of the connection and overwrites any write error: the relay may answer
        // and close before it has taken the whole request.
        asio::read(s, asio::dynamic_buffer(got), ec);
        return got;
    }
    std::string get(const std::string& host, const std::string& path, bool split = false) {
        return visit("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: t\r\n\r\n",
                     split);
    }
    std::string host(const std::string& subdomain) {
        return subdomain + ".localhost:" + std::to_string(visitorPort_);
    }

    // An answer without a line end is returned as it is, so an empty answer gives an empty status
    // line.
    static std::string statusLine(const std::string& answer) {
        return answer.substr(0, answer.find("\r\n"));
    }
    static std::string body(const std::string& answer) {
        auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? "" : answer.substr(at + 4);
    }

    fs::path dir_;
    log::Logger quiet_{-1, log::Level::Fatal};
    asio::io_context io_;
    // Optional, so that TearDown can release the guard while the fixture still exists.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::unique_ptr<Relay> relay_;
    unsigned short tunnelPort_ = 0, visitorPort_ = 0;
    std::vector<std::unique_ptr<proxy::Client>> clients_;
    Result<> lastStart_;
};

TEST_F(RelayTest, VisitorsAreRoutedByTheFirstLabelOfTheirHost) {
    LocalServer local("mynode");
    connect("mynode", local);
    EXPECT_EQ(relaySessions(), 1u);

    struct Case {
        std::string name, request;
        bool split;
        std::string status, body;
    } cases[] = {
        {"page", "GET /a/b?c=1 HTTP/1.1\r\nHost: " + host("mynode") + "\r\n\r\n", false,
         "HTTP/1.1 200 OK", "mynode /a/b?c=1"},
        {"head in two pieces, host in capitals, header name in lower case",
         "GET /x HTTP/1.1\r\nAccept: */*\r\nhost: MyNode.LOCALHOST\r\n\r\n", true,
         "HTTP/1.1 200 OK", "mynode /x"},
        {"a service the cloud does not know",
         "GET / HTTP/1.1\r\nHost: " + host("nobody") + "\r\n\r\n", false, "HTTP/1.1 404 Not Found",
         "no service nobody\n"},
        {"a known service without a node", "GET / HTTP/1.1\r\nHost: " + host("other") + "\r\n\r\n",
         false, "HTTP/1.1 502 Bad Gateway", "the node of other is not connected\n"},
        {"no Host header", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request", "the Host header names no service\n"},
        {"an address for a host", "GET / HTTP/1.1\r\nHost: [::1]:8790\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request", "the Host header names no service\n"},
        {"a head without end",
         "GET / HTTP/1.1\r\nHost: " + host("mynode") + "\r\nX: " + std::string(70000, 'x'), false,
         "HTTP/1.1 431 Request Header Fields Too Large", "request header too large\n"},
    };
    // "other" is in the state that SetUp wrote but has no client here, hence 502 and not the 404
    // of "nobody". The last request sends 70,000 bytes of one header without a blank line and must
    // be refused, not waited for.
    for (const auto& c : cases) {
        const std::string answer = visit(c.request, c.split);
        EXPECT_EQ(statusLine(answer), c.status) << c.name;
        EXPECT_EQ(body(answer), c.body) << c.name;
    }

    // A large answer arrives whole, past the stream window many times over.
    const std::string big = get(host("mynode"), "/big/3000000");
    EXPECT_EQ(statusLine(big), "HTTP/1.1 200 OK");
    // Compared with == inside EXPECT_TRUE, so that a failure prints the size and not three
    // megabytes of text.
    EXPECT_TRUE(body(big) == pattern(3000000)) << body(big).size();
    // A request body that comes with the head is passed on with it.
    const std::string post =
        visit("POST /p HTTP/1.1\r\nHost: " + host("mynode") + "\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(body(post), "mynode /p");
    // A large request body arrives whole too, the other way through the windows.
    const std::string upload = visit("POST /upload/3000000 HTTP/1.1\r\nHost: " + host("mynode") +
                                     "\r\nContent-Length: 3000000\r\n\r\n" + pattern(3000000));
    // The server compares the bytes with the pattern itself; its short reply carries the verdict
    // back.
    EXPECT_EQ(body(upload), "received whole");
}

TEST_F(RelayTest, OnlySubdomainsTheCloudKnowsAuthenticate) {
    LocalServer local("n");
    connect("nobody", local, false);
    // An assertion, because the next lines may read the error only if there is one.
    ASSERT_FALSE(lastStart_);
    EXPECT_TRUE(proxy::isAuthError(lastStart_.error()));
    EXPECT_EQ(lastStart_.error().message(), "unknown token \"nobody\"");
    connect("", local, false);
    EXPECT_TRUE(proxy::isAuthError(lastStart_.error()));
    // The refused clients are still in clients_, but neither counts as a session.
    EXPECT_EQ(relaySessions(), 0u);

    // A service added to the cloud afterwards is known at once.
    writeState({"mynode", "other", "late"});
    auto& late = connect("late", local);
    EXPECT_EQ(late.Id().size(), 32u);
    // The "n" is the name of the LocalServer, which does not depend on the subdomain.
    EXPECT_EQ(body(get(host("late"), "/")), "n /");
}

TEST_F(RelayTest, VisitorLeavingMidTransferEndsOnlyItsStream) {
    LocalServer local("mynode");
    auto& client = connect("mynode", local);
    const std::string id = client.Id();
    {
        asio::io_context io;
        tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), visitorPort_});
        asio::write(s,
                    asio::buffer("GET /endless HTTP/1.1\r\nHost: " + host("mynode") + "\r\n\r\n"));
        std::string got(1 << 20, '\0');
        // Returns only with the full mebibyte, so the transfer is well under way when the socket
        // closes at the end of the block.
        asio::read(s, asio::buffer(got));
        EXPECT_EQ(got.substr(0, 8), "HTTP/1.1");
    }  // the visitor goes away while the node is still sending
    EXPECT_TRUE(eventually([&] { return local.cutShort() == 1; }));
    EXPECT_TRUE(eventually([&] { return local.active() == 0; }));
    EXPECT_EQ(body(get(host("mynode"), "/after")), "mynode /after");
    // A reconnected client would have got a fresh id, so the same id shows that the session itself
    // survived the broken stream.
    EXPECT_EQ(client.Id(), id);
    EXPECT_EQ(relaySessions(), 1u);
}

TEST_F(RelayTest, NodesReconnectAfterTheRelayRestartsWithoutLeakingDescriptors) {
    LocalServer local("mynode");
    auto& client = connect("mynode", local);
    EXPECT_EQ(body(get(host("mynode"), "/0")), "mynode /0");
    // One visit has run and closed before the baseline is taken, so descriptors that stay open
    // after a first request are part of it.
    ASSERT_TRUE(eventually([&] { return local.active() == 0; }));
    const int before = settledDescriptors();
    for (int round = 1; round <= 5; ++round) {
        const std::string id = client.Id();
        stopRelay();
        EXPECT_EQ(statusLine(get(host("mynode"), "/")), "") << "nothing listens";
        // The same ports again, because the client knows only the address it was given at the
        // start.
        startRelay(tunnelPort_, visitorPort_);
        // Waits for both sides: the client has its new id and the relay counts the session. Either
        // alone could leave the next visit without a node.
        ASSERT_TRUE(eventually([&] { return client.Id() != id && relaySessions() == 1; }))
            << "round " << round;
        EXPECT_EQ(body(get(host("mynode"), "/r")), "mynode /r") << "round " << round;
    }
    // One descriptor lost per round would leave the count 5 above the baseline. It is polled, as
    // connections close in the background.
    EXPECT_TRUE(eventually([&] { return local.active() == 0 && openDescriptors() == before; }))
        << openDescriptors() << " descriptors, " << before << " before";
}

TEST_F(RelayTest, HopsReachAnotherNode) {
    LocalServer localA("node-a"), localB("node-b");
    auto& a = connect("mynode", localA);
    auto& b = connect("other", localB);
    auto none = b.GetProxyStream("no-such-control", "127.0.0.1:1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no control session no-such-control");

    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket mine(io);
    // The connection completes in the listener's backlog, so one thread can connect here and
    // accept afterwards.
    mine.connect(acceptor.local_endpoint());
    // The accept in the capture runs on the test's thread before the new one starts. RunProxy gets
    // a thread of its own so that this one can write the request and read the answer meanwhile.
    std::thread proxy([&, theirs = acceptor.accept()]() mutable {
        EXPECT_TRUE(b.RunProxy(std::move(theirs), a.Id(), "127.0.0.1:1"));
    });
    asio::write(mine, asio::buffer(std::string("GET /hop HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string got;
    boost::system::error_code ec;
    asio::read(mine, asio::dynamic_buffer(got), ec);
    // Closes the test's end before the join, so that RunProxy cannot go on waiting for input from
    // it.
    mine.close();
    proxy.join();
    // The answer comes from the server behind node a, although the hop named port 1: the client
    // was set up with a fixed local address.
    EXPECT_EQ(body(got), "node-a /hop");
}

TEST(SubdomainOfHost, FirstLabelInLowerCase) {
    struct Case {
        std::string host, want;
    } cases[] = {
        {"mynode.localhost:8790", "mynode"},
        {"MyNode.Example.NET", "mynode"},
        {"mynode", "mynode"},
        {"mynode:80", "mynode"},
        {" mynode.localhost ", "mynode"},
        {"[::1]:8790", ""},
        {"", ""},
        {".localhost", ""},
    };
    // The bracketed IPv6 address has no label to route by and ".localhost" has an empty first one,
    // so both give an empty string; surrounding blanks and the port are dropped.
    for (const auto& c : cases)
        EXPECT_EQ(subdomainOfHost(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace corvelle::devcloud
