/*
 * Runs a real server inside the test process and checks what reaches clients over TCP. Ordinary
 * requests go through an HTTP client, while malformed, pipelined or unfinished ones are sent as
 * raw bytes so that the test controls exactly what arrives and when. Handlers echo the path,
 * variables and body they were given, which lets the answer text show how a request was routed and
 * whether it was altered on the way. The worker pool tests hold handlers with a mutex and
 * condition variable shared with the test, and bound most of these waits so that a failure ends
 * instead of hanging.
 */
#include "Process/filemanager/http/server.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Process/filemanager/http/router.h"
#include "Process/filemanager/http/test_server.h"
#include "common/http_client.h"

namespace corvelle::fm::http {
namespace {

namespace asio = boost::asio;

// Sends raw bytes and reads until the server closes.
std::string rawExchange(unsigned short port, const std::string& bytes, bool halfClose = true) {
    // Gathers everything the server sends on one connection, so the result may hold several
    // answers including their headers. With halfClose the server sees the end of input and has no
    // further request to wait for. With false, the last request should carry "Connection: close";
    // otherwise the read goes on until the server drops the idle connection.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(bytes));
    if (halfClose)
        s.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) {
            // The end of the stream is the normal finish. Another error, such as a reset, is added
            // to the text, so it shows in the failure message and breaks checks on how the answer
            // ends.
            if (ec != asio::error::eof)
                out += "\n[read error: " + ec.message() + "]";
            break;
        }
        out.append(buf, n);
    }
    return out;
}

// The routes shared by the ServerTest cases. Most handlers write back what they received, so a
// test can tell from the body which route ran and with what path.
Router testRouter() {
    Router router;
    router.exact({"POST", "PUT"}, "/echo", [](ResponseWriter& w, Request& r) {
        // Streams the body back through a small buffer.
        char buf[1000];
        for (;;) {
            // One call may return fewer than 1000 bytes, so only *n bytes of the buffer are valid.
            // A failed read and the end of the body both end the loop, and so does a failed write,
            // since there is then nobody to send the rest to.
            auto n = r.body->read(buf, sizeof buf);
            if (!n || *n == 0)
                break;
            if (!w.write(std::string_view(buf, *n)))
                break;
        }
    });
    router.exact({"GET"}, "/big", [](ResponseWriter& w, Request& r) {
        size_t total = std::stoul(r.query("n"));
        std::string block(8192, 'x');
        // The last block is cut to what is left. For n=100 there is one write of 100 bytes; for
        // n=1000000 there are 122 full blocks (999424 bytes) and a last one of 576.
        for (size_t sent = 0; sent < total; sent += block.size()) {
            if (!w.write(std::string_view(block).substr(0, std::min(block.size(), total - sent)))) {
                return;
            }
        }
    });
    router.exact({"GET"}, "/users/{id}", [](ResponseWriter& w, Request& r) {
        (void)w.write("user " + r.vars["id"] + " path " + r.path);
    });
    // The empty method list accepts any method, and the path is written back whole, with the
    // prefix still on it.
    router.prefix({}, "/pre", [](ResponseWriter& w, Request& r) { (void)w.write(r.path); });
    router.exact({"POST"}, "/read-after-failure", [](ResponseWriter& w, Request& r) {
        // Reads on after the body failed: each read must fail at once.
        char buf[64];
        int failures = 0;
        // Successful reads are not counted, since the bytes that did arrive may come first. The
        // cap of 100 rounds ends the loop even if reads never fail, in which case the answer shows
        // fewer than 3 failures.
        for (int i = 0; i < 100 && failures < 3; ++i) {
            if (!r.body->read(buf, sizeof buf))
                ++failures;
        }
        (void)w.write("failures " + std::to_string(failures));
    });
    router.exact({"GET"}, "/throw",
                 [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    router.fallback([](ResponseWriter& w, Request& r) { (void)w.write("fallback " + r.path); });
    return router;
}

// Gives each test a server of its own. The router is declared before the server because members
// are destroyed in reverse order: the server's handler refers to the router through `this`, so the
// router must go last.
class ServerTest : public ::testing::Test {
  protected:
    Router router = testRouter();
    testing::RunningServer server{[this](ResponseWriter& w, Request& r) { router(w, r); }};
    corvelle::http::Client client;
};

TEST_F(ServerTest, RoutingMethodsVariablesAndFallback) {
    // The rows pin the routing rules. {id} takes digits only, so "4x" and an empty id go to the
    // fallback, whereas a known path with the wrong method gets 405 and does not fall back. "/pre"
    // matches as plain text, which is why "/prefix/a%20b" is caught by it, and the handler sees
    // the path decoded. Dot segments and double slashes arrive unchanged.
    struct Case {
        std::string method, path;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/users/42", 200, "user 42 path /users/42"},
        {"GET", "/users/4x", 200, "fallback /users/4x"},
        {"GET", "/users/", 200, "fallback /users/"},
        {"DELETE", "/users/42", 405, ""},
        {"GET", "/echo", 405, ""},
        {"PATCH", "/prefix/a%20b", 200, "/prefix/a b"},
        {"GET", "/pre/../x//y", 200, "/pre/../x//y"},
        {"GET", "/nowhere", 200, "fallback /nowhere"},
    };
    for (const auto& c : cases) {
        auto r = client.perform({.method = c.method, .url = server.url() + c.path});
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
    }
}

TEST_F(ServerTest, LargeBodiesStreamBothWays) {
    // The odd 17 bytes keep the size from being a multiple of the 1000-byte buffer in /echo or of
    // a power-of-two block, so the final short piece is tested too.
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats only every 251 bytes, a prime that fits neither 1000-byte nor
    // power-of-two pieces, so a lost, repeated or swapped piece shows up as a difference. For
    // example, byte 9 is 279 % 251 = 28.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 31 % 251);
    auto echo = client.perform({.method = "PUT", .url = server.url() + "/echo", .body = payload});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->status, 200);
    EXPECT_TRUE(echo->body == payload);
    // The handler sets no length and the body is too long to hold back, so the answer has to go
    // out in chunks. The 100-byte answer below is expected with a computed Content-Length instead,
    // although its handler sets none either.
    EXPECT_EQ(echo->header("Transfer-Encoding"), "chunked");

    auto small = client.perform({.url = server.url() + "/big?n=100"});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body.size(), 100u);
    EXPECT_EQ(small->header("Content-Length"), "100");
    auto big = client.perform({.url = server.url() + "/big?n=1000000"});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->body.size(), 1000000u);
    auto head = client.perform({.method = "HEAD", .url = server.url() + "/big?n=100"});
    ASSERT_TRUE(head);
    // The handler writes 100 bytes for HEAD as it would for GET; they must not reach the client.
    EXPECT_EQ(head->body, "");
}

TEST_F(ServerTest, BrokenRequestsAndFailingHandlers) {
    // Keep-alive with pipelined requests: both are answered in order.
    auto two = rawExchange(server.port(),
                           "GET /users/1 HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /users/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                           false);
    EXPECT_NE(two.find("user 1 path"), std::string::npos);
    EXPECT_NE(two.find("user 2 path"), std::string::npos) << two;
    // Both requests were sent in a single write, so the second may be waiting in the server's
    // buffer while the first is handled. Neither may be lost or overtake the other.
    EXPECT_LT(two.find("user 1 path"), two.find("user 2 path"));
    // "%zz" is not a valid percent escape, so the request is refused before a route is chosen; the
    // fallback would have answered 200.
    auto bad = rawExchange(server.port(), "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 ")) << bad;
    auto garbage = rawExchange(server.port(), "\x01\x02 nonsense\r\n\r\n");
    EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400 ")) << garbage;
    auto thrown = client.perform({.url = server.url() + "/throw"});
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->status, 200);
}

TEST_F(ServerTest, ReadsAfterACutOffBodyFailAtOnce) {
    // The client promises 100 bytes, sends 10 and stops sending.
    auto out = rawExchange(server.port(),
                           "POST /read-after-failure HTTP/1.1\r\nHost: x\r\n"
                           "Content-Length: 100\r\n\r\n0123456789");
    // The 10 bytes that came are read successfully, then the closed sending side makes the next
    // three reads fail. If a failed body were read from the socket again, the handler could stall
    // instead of answering.
    EXPECT_NE(out.find("failures 3"), std::string::npos) << out;
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    auto out = rawExchange(server.port(),
                           "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                           "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
    // The body is sent together with the head, without waiting for permission, yet the interim
    // answer is still expected, and it has to come before the final status line.
    EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << out;
    EXPECT_TRUE(out.ends_with("hello")) << out;
}

// A quick handler that answers some paths, and for the others does things
// that must not reach the client before declining or failing.
bool testQuick(ResponseWriter& w, Request& r) {
    // Set before any decision, so the header marks answers that came from here. If it shows up on
    // a worker's answer, something from a declined attempt has leaked.
    w.header().set("X-Quick", "yes");
    if (r.path == "/quick")
        return w.write("quick " + r.method).has_value();
    if (r.path == "/quick-status") {
        w.writeHeader(204);
        return true;
    }
    // From here on the request is deliberately altered, and the comparisons below see the altered
    // path: "/large" has become "/large/changed". The worker must still receive "/large", without
    // the variable and without "partial".
    r.path += "/changed";
    r.vars["id"] = "7";
    (void)w.write("partial");
    // 70 KiB is more than a quick answer may hold, so the write fails and the function returns
    // false.
    if (r.path == "/large/changed")
        return w.write(std::string(70 * 1024, 'x')).has_value();
    if (r.path == "/file/changed") {
        (void)w.sendFile(-1, 0, 10);  // refused without touching the file
        // Returns true although sendFile was refused. QuickTest still expects /file to reach the
        // worker, so a refused operation outweighs the return value.
        return true;
    }
    // An exception must count as declining: the worker is expected to answer /throw as usual.
    if (r.path == "/throw/changed")
        throw std::runtime_error("boom");
    return false;
}

// Pairs testQuick with a worker handler that reports the method, path, number of variables and
// body it was given. The counter is declared before the server so that it outlives the handler
// that increments it.
class QuickTest : public ::testing::Test {
  protected:
    std::atomic<int> workerCalls{0};
    testing::RunningServer server{[this](ResponseWriter& w, Request& r) {
                                      ++workerCalls;
                                      // Reading fails beyond 1024 bytes, and a failed read shows
                                      // as "?" in the answer, which keeps it apart from an empty
                                      // body.
                                      auto body = r.readBody(1024);
                                      (void)w.write("worker " + r.method + " " + r.path + " vars " +
                                                    std::to_string(r.vars.size()) + " body " +
                                                    body.value_or("?"));
                                  },
                                  testQuick};
    corvelle::http::Client client;
};

TEST_F(QuickTest, DeclinedRequestsReachTheWorkerUntouched) {
    // `quick` says who must answer. It decides both the expected X-Quick header and whether the
    // worker count may rise.
    struct Case {
        std::string method, path, body;
        int status;
        std::string answer;
        bool quick;
    } cases[] = {
        {"GET", "/quick", "", 200, "quick GET", true},
        {"HEAD", "/quick", "", 200, "", true},
        {"GET", "/quick-status", "", 204, "", true},
        {"GET", "/declined", "", 200, "worker GET /declined vars 0 body ", false},
        {"GET", "/large", "", 200, "worker GET /large vars 0 body ", false},
        {"GET", "/file", "", 200, "worker GET /file vars 0 body ", false},
        {"GET", "/throw", "", 200, "worker GET /throw vars 0 body ", false},
        // A request with a body is never offered.
        {"POST", "/quick", "abc", 200, "worker POST /quick vars 0 body abc", false},
    };
    for (const auto& c : cases) {
        int before = workerCalls;
        auto r = client.perform({.method = c.method, .url = server.url() + c.path, .body = c.body});
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r->body, c.answer) << c.method << " " << c.path;
        EXPECT_EQ(r->header("X-Quick"), c.quick ? "yes" : "") << c.method << " " << c.path;
        // The worker counts before it writes, so the increment is already visible once the client
        // has the complete answer.
        EXPECT_EQ(workerCalls - before, c.quick ? 0 : 1) << c.method << " " << c.path;
    }
    // Quick and handed-over answers keep their order on one connection.
    auto out = rawExchange(server.port(),
                           "GET /declined HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /declined HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                           false);
    // The search for the third answer starts one past the first, because both have the same text.
    // A missing answer gives npos, the largest value, so the three checks together also fail when
    // the first or second one is absent.
    auto first = out.find("worker GET /declined");
    auto second = out.find("quick GET");
    auto third = out.find("worker GET /declined", first + 1);
    EXPECT_NE(third, std::string::npos) << out;
    EXPECT_LT(first, second) << out;
    EXPECT_LT(second, third) << out;
}

// Reads the count from Linux's /proc and returns -1 if the file can't be opened or has no such
// line. The space in the scan format also matches the tab that the kernel writes after the colon.
int threadsOfThisProcess() {
    FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    int threads = -1;
    while (f && std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "Threads: %d", &threads) == 1)
            break;
    }
    if (f)
        std::fclose(f);
    return threads;
}

// A burst of clients makes a thread each; when it is over the pool goes back
// to the threads it keeps, and serves the next burst as well as the first.
// The kernel's longest congestion control name, with its terminating zero.
constexpr size_t kCongestionControlNameMax = 16;

// Returns "?" if the option can't be read. The length is bounded by the size the kernel reports,
// so a name that fills the buffer without a terminating zero is not read past its end.
std::string congestionControlOf(int fd) {
    char name[kCongestionControlNameMax] = {};
    socklen_t size = sizeof name;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &size) != 0)
        return "?";
    return std::string(name, strnlen(name, size));
}

// The congestion control of the server's end of `client`'s connection: the
// server runs in this process, so that socket is one of its descriptors.
std::string serverEndCongestionControl(asio::ip::tcp::socket& client) {
    // The server's socket has the same two ports the other way round. If the client goes from port
    // 40000 to 8080, the wanted descriptor has peer port 40000 and local port 8080.
    const unsigned short mine = client.local_endpoint().port();
    const unsigned short theirs = client.remote_endpoint().port();
    for (int fd = 0; fd < 4096; ++fd) {
        if (fd == client.native_handle())
            continue;
        asio::ip::tcp::endpoint peer, local;
        // The capacity covers IPv6 addresses as well. The calls replace it with the size they
        // actually wrote, which the endpoints must then be told through resize.
        socklen_t peerSize = static_cast<socklen_t>(peer.capacity());
        socklen_t localSize = static_cast<socklen_t>(local.capacity());
        // Descriptors that are closed, are not sockets or are not connected, such as the listener,
        // fail here and are passed over.
        if (::getpeername(fd, peer.data(), &peerSize) != 0 ||
            ::getsockname(fd, local.data(), &localSize) != 0)
            continue;
        peer.resize(peerSize);
        local.resize(localSize);
        if (peer.port() == mine && local.port() == theirs)
            return congestionControlOf(fd);
    }
    return "not found";
}

// An IPv4 address of this host other than loopback, if it has one.
std::optional<asio::ip::address> otherAddressOfThisHost() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<asio::ip::address> found;
    for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        // An interface may have no address at all, in which case the pointer is null and must not
        // be followed.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        // The system keeps the address in network byte order, while address_v4 takes the number in
        // host order.
        asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
        if (!address.is_loopback())
            found = address;
    }
    ::freeifaddrs(list);
    return found;
}

TEST(Server, LoopbackConnectionsGetACongestionControlThatDoesNotPace) {
    // Compares the server's end of a loopback connection with that of one made through another
    // address of the same host. The second should keep the system's choice, which shows that the
    // setting depends on the peer's address and not on the server as a whole.
    asio::io_context io;
    asio::ip::tcp::socket probe(io, asio::ip::tcp::v4());
    // A fresh socket that nothing has configured carries the system's default. If that is already
    // reno, both cases would expect the same name and the test could not tell them apart.
    const std::string system = congestionControlOf(probe.native_handle());
    if (system == "reno")
        GTEST_SKIP() << "the system's congestion control is reno already";
    // Listening on every address, as Process does.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::any(), 0});
    // Port 0 let the system pick a free port. It has to be read here, before the acceptor is moved
    // into the server.
    const unsigned short port = acceptor.local_endpoint().port();
    auto server = std::make_unique<Server>(
        std::move(acceptor), [](ResponseWriter& w, Request&) { (void)w.write("ok"); },
        ServerOptions{.workers = 2});
    server->start({});
    std::thread thread([&] { io.run(); });

    struct Case {
        std::string name;
        std::optional<asio::ip::address> address;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"loopback", asio::ip::make_address("127.0.0.1"), "reno"},
        {"another address of this host", otherAddressOfThisHost(), system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.address) {
            std::printf("no %s to connect from\n", c.name.c_str());
            continue;
        }
        asio::io_context clientIo;
        asio::ip::tcp::socket client(clientIo);
        client.connect({*c.address, port});
        // One exchange: the server has accepted and set the connection up.
        asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
        std::string answer;
        char buf[512];
        // The answer may come in pieces, and the connection stays open afterwards, so waiting for
        // its end would stall. The status line can't stop the loop early, since "OK" in capitals
        // does not match "ok". The server's socket must still be open for the lookup that follows.
        while (answer.find("ok") == std::string::npos) {
            boost::system::error_code ec;
            const size_t n = client.read_some(asio::buffer(buf), ec);
            ASSERT_FALSE(ec) << ec.message();
            answer.append(buf, n);
        }
        EXPECT_EQ(serverEndCongestionControl(client), c.expected);
    }
    // The order matters: destroying the server waits for running handlers, which need the
    // io_context to carry out their I/O. Only then may the context be stopped and its thread
    // joined.
    server.reset();
    io.stop();
    thread.join();
}

TEST(Server, LoopbackPeers) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true},        {"127.1.2.3", true}, {"::1", true},
        {"::ffff:127.0.0.1", true}, {"10.0.0.1", false}, {"::ffff:10.0.0.1", false},
        {"2001:db8::1", false},     {"0.0.0.0", false},
    };
    for (const auto& [text, loopback] : cases)
        EXPECT_EQ(isLoopbackPeer(asio::ip::make_address(text)), loopback) << text;
}

TEST(WorkerPool, ThreadsOfABurstEndWhenItIsOver) {
    constexpr int kClients = 12;
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    // Counted before the server exists, so that later differences contain only the threads the
    // server added.
    int before = threadsOfThisProcess();
    testing::RunningServer server(
        [&](ResponseWriter& w, Request&) {
            std::unique_lock lock(m);
            // The count is never reset: the first burst releases its handlers at 12 and the second
            // at 24. The clients of a burst are joined before the next one starts, so the two
            // can't mix. Sixteen workers leave room for all twelve handlers to be blocked
            // together.
            ++inside;
            cv.notify_all();
            // All clients are served at once, each on a thread of its own.
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside % kClients == 0; });
            (void)w.write("ok");
        },
        {},
        ServerOptions{
            .workers = 16, .keptWorkers = 2, .idleWorkerLife = std::chrono::milliseconds(50)});
    int idle = threadsOfThisProcess() - before;  // the network thread
    for (int burst = 0; burst < 2; ++burst) {
        std::vector<std::thread> clients;
        std::atomic<int> answered = 0;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                corvelle::http::Client client;
                auto r = client.perform({.url = server.url() + "/x"});
                if (r && r->body == "ok")
                    ++answered;
            });
        }
        for (auto& c : clients)
            c.join();
        EXPECT_EQ(answered, kClients);
        // Surplus threads end only after 50 ms without work, so the count is polled until it drops
        // or 10 seconds have passed. The client threads are already joined and do not count.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (threadsOfThisProcess() - before > idle + 2 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Equality also catches a pool that shrinks too far: exactly the 2 kept workers must
        // remain beside the threads that were there before the first request.
        EXPECT_EQ(threadsOfThisProcess() - before, idle + 2) << "burst " << burst;
    }
}

// While a handler is held up (a slow disk, say), a request queued behind it
// is still answered: the pool does not leave it to the held-up thread.
TEST(WorkerPool, ARequestBehindAHeldUpHandlerIsAnswered) {
    std::mutex m;
    std::condition_variable cv;
    bool holding = false;
    bool released = false;
    std::vector<std::string> order;
    testing::RunningServer server([&](ResponseWriter& w, Request& r) {
        std::unique_lock lock(m);
        if (r.path == "/hold") {
            holding = true;
            cv.notify_all();
            // Held until the other request is answered (bounded, so that a
            // failure ends the test rather than hanging it).
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        }
        // Waiting on the condition variable gives up the mutex, so /next can get here while /hold
        // is still waiting. Each path is recorded before its answer is written.
        order.push_back(r.path);
        (void)w.write("ok");
    });
    std::thread held([&] {
        corvelle::http::Client client;
        (void)client.perform({.url = server.url() + "/hold"});
    });
    {
        std::unique_lock lock(m);
        // /next may be sent only once a worker is really held up; otherwise it could be served
        // first without testing anything.
        cv.wait(lock, [&] { return holding; });
    }
    corvelle::http::Client client;
    auto answer = client.perform({.url = server.url() + "/next"});
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    // Joined before the assertion, because a failing ASSERT leaves the function and destroying a
    // thread that is still joinable ends the process.
    held.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ok");
    // If /next had been left behind the held-up handler, /hold would have run into its 30-second
    // limit and been recorded first.
    EXPECT_EQ(order, (std::vector<std::string>{"/next", "/hold"}));
}

// Handlers that wait for their clients' bodies hold no place among those at
// work: a request that comes while every one of them waits gets a thread.
TEST(WorkerPool, ARequestIsAnsweredWhileEveryHandlerWaitsForItsClient) {
    constexpr int kStalled = 16;
    std::mutex m;
    std::condition_variable cv;
    int reading = 0;
    testing::RunningServer server([&](ResponseWriter& w, Request& r) {
        if (r.path == "/up") {
            {
                // Counted just before the read, so once the count is complete each stalled handler
                // is reading or about to. The 1 MiB limit is well above the announced 100000
                // bytes, so the body is waited for rather than refused as too large.
                std::lock_guard lock(m);
                ++reading;
            }
            cv.notify_all();
            (void)r.readBody(1 << 20);  // the rest never comes
            return;
        }
        (void)w.write("ok");
    });
    // Never run: these sockets are used only with blocking calls. They are kept in the vector so
    // that the connections stay open, with 4 of the promised 100000 bytes sent on each.
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> stalled;
    for (int i = 0; i < kStalled; ++i) {
        auto& s = stalled.emplace_back(io);
        s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        asio::write(s, asio::buffer(std::string("POST /up HTTP/1.1\r\nHost: x\r\n"
                                                "Content-Length: 100000\r\n\r\nsome")));
    }
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return reading == kStalled; }));
    }
    corvelle::http::Client client;
    // The 20-second limit is shorter than the default ioTimeout of 60 seconds, so under that
    // default an answer can't come merely from a stalled read having timed out.
    auto answer =
        client.perform({.url = server.url() + "/ok", .timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ok");
    // Closing the connections makes the pending reads fail, so the handlers return and do not hold
    // up the server's shutdown.
    for (auto& s : stalled)
        s.close();
}

TEST(Headers, CaseInsensitiveAndSanitised) {
    Headers h;
    h.add("X-One", "1");
    h.add("x-one", "2");
    EXPECT_EQ(h.get("X-ONE"), "1");
    // Both earlier fields match whatever their case, so setting the name leaves one field in place
    // of two.
    h.set("x-ONE", "3");
    EXPECT_EQ(h.all().size(), 1u);
    EXPECT_EQ(h.get("X-One"), "3");
}

}  // namespace
}  // namespace corvelle::fm::http
