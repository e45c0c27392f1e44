// Our yamux client against the reference Go implementation (conformance/peer.go).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <string>

#include "proxy/test_util.h"
#include "proxy/yamux.h"

namespace corvelle::proxy::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::runSync;

// At file scope because each session's Config points to it, so it has to outlive them all.
log::Logger quiet{-1, log::Level::Fatal};

// The peer's generated data (pattern() in peer.go).
std::string pattern(size_t n, int seed) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<char>(i * 31 + (i >> 11) + seed);
    return b;
}

// Gives 64 lowercase hex digits, the form in which the peer sends its checksum; b holds two digits
// and the terminating zero.
std::string sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

// Returns what has arrived when the stream ends for whatever reason. An orderly end and a failure
// look alike here, so callers compare the content to notice missing data.
asio::awaitable<std::string> readToEnd(Stream& s) {
    std::string out;
    std::array<char, 16384> buf;
    while (true) {
        auto r = co_await s.readSome(asio::buffer(buf));
        if (r.ec)
            co_return out;
        out.append(buf.data(), r.bytes);
    }
}

// Starts the Go peer as a child process, reads its port from a pipe and connects a client session
// to it. TearDown also runs after a skip or a failure in SetUp, which is why it checks session_
// and pid_ first.
class GoPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string peer = YAMUX_PEER;
        if (peer.empty())
            GTEST_SKIP() << "go is not installed: the reference yamux peer was not built";
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(peer.c_str(), peer.c_str(), nullptr);
            // Reached only if exec fails. _exit leaves without running the exit handlers and stdio
            // flushes copied from the test process.
            _exit(127);
        }
        // With our copy of the write end closed, a peer that dies before printing its port gives
        // end of file below instead of a read that blocks for ever.
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        int port = 0;
        ASSERT_EQ(std::fscanf(f, "PORT %d", &port), 1) << "peer did not start";
        std::fclose(f);
        asio::ip::tcp::socket socket(io_);
        socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        Config config;
        config.logger = &quiet;
        config.keepAliveInterval = 50ms;
        // Generous: a loaded machine (parallel builds) must not fail a live peer.
        config.connectionWriteTimeout = 1500ms;
        session_ = Session::Client(makeTcpConn(std::move(socket)), config);
    }

    void TearDown() override {
        if (session_)
            session_->Close();
        // A context that has run out of work stays stopped until restart(). poll() then runs what
        // Close made ready, without blocking.
        io_.restart();
        io_.poll();
        if (pid_ > 0) {
            // SIGKILL also ends a peer that a test has stopped with SIGSTOP; waitpid then reaps
            // it.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Opens a stream, sends the command and body, half-closes and reads the answer.
    asio::awaitable<std::string> command(std::string request) {
        auto s = co_await session_->Open();
        EXPECT_TRUE(s);
        if (!s)
            co_return "";
        EXPECT_FALSE(co_await writeAll(**s, asio::buffer(request)));
        (*s)->close();
        co_return co_await readToEnd(**s);
    }

    // Waits on a timer, not by blocking the thread, so that the session's reads and keep-alives go
    // on meanwhile.
    asio::awaitable<void> sleep(Clock::duration d) {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
    }

    pid_t pid_ = -1;
    asio::io_context io_;
    std::shared_ptr<Session> session_;
};

TEST_F(GoPeer, ManyParallelEchoStreamsWithLargeTransfers) {
    constexpr int kStreams = 16;
    constexpr size_t kSize = 1 << 20;
    int matched = 0;
    runSync(io_, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        int finished = 0;
        for (int i = 0; i < kStreams; ++i) {
            asio::co_spawn(
                ex,
                [&, i]() -> asio::awaitable<void> {
                    auto s = co_await session_->Open();
                    if (s) {
                        // Each stream gets its own seed, so data delivered to the wrong stream
                        // wouldn't match.
                        auto data = pattern(kSize, 7 + i);
                        // Writing has its own coroutine: with 1 MiB echoed back, a side that wrote
                        // everything before reading could fill the windows both ways and stall.
                        // co_spawn keeps the lambda, and with it s and data, until the coroutine
                        // ends.
                        asio::co_spawn(
                            ex,
                            [s = *s, data]() -> asio::awaitable<void> {
                                co_await writeAll(*s, asio::buffer("e", 1));
                                co_await writeAll(*s, asio::buffer(data));
                                s->close();
                            },
                            asio::detached);
                        if (co_await readToEnd(**s) == data)
                            ++matched;
                    }
                    // Raised even if Open failed, or the loop below would wait for ever.
                    ++finished;
                },
                asio::detached);
        }
        while (finished < kStreams)
            co_await sleep(5ms);
    }());
    EXPECT_EQ(matched, kStreams);
    EXPECT_FALSE(session_->IsClosed());
}

TEST_F(GoPeer, HalfCloseChecksumsAndSlowReader) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        // Upload: the peer reads to our FIN, then answers on its still open side.
        auto upload = pattern(3 << 20, 1);
        EXPECT_EQ(co_await command("h" + upload), sha256Hex(upload));

        // Download larger than the window while we do not read for a while:
        // the peer has to wait for our window updates.
        constexpr uint64_t n = 5 << 20;
        std::string request = "g";
        // Sends the size as eight bytes, highest first: 5 << 20 is 0x500000, so the bytes are 00
        // 00 00 00 00 50 00 00.
        for (int i = 7; i >= 0; --i)
            request += static_cast<char>(n >> (8 * i));
        auto s = co_await session_->Open();
        co_await writeAll(**s, asio::buffer(request));
        co_await sleep(100ms);
        auto got = co_await readToEnd(**s);
        EXPECT_EQ(got.size(), n);
        EXPECT_TRUE(got == pattern(n, 0));
        EXPECT_FALSE(session_->IsClosed());
    }());
}

TEST_F(GoPeer, StreamsOpenedByThePeerAreAcceptedAndEchoed) {
    auto answer = runSync(io_, [&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                while (true) {
                    auto s = co_await session_->Accept();
                    if (!s)
                        co_return;
                    // In yamux the server side opens even stream ids and the client side odd ones.
                    EXPECT_EQ((*s)->id() % 2, 0u);
                    asio::co_spawn(
                        ex,
                        [s = *s]() -> asio::awaitable<void> {
                            std::array<char, 4096> buf;
                            while (true) {
                                auto r = co_await s->readSome(asio::buffer(buf));
                                // writeAll returns an error code that is true on failure, so the
                                // echo ends when either direction does.
                                if (r.ec ||
                                    co_await writeAll(*s, asio::buffer(buf.data(), r.bytes)))
                                    break;
                            }
                            s->close();
                        },
                        asio::detached);
                }
            },
            asio::detached);
        co_return co_await command(std::string("o") + char(20));
    }());
    EXPECT_EQ(answer, "ok");
}

TEST_F(GoPeer, ResetReachesThePeer) {
    auto seen = runSync(io_, [&]() -> asio::awaitable<std::string> {
        auto s = co_await session_->Open();
        co_await writeAll(**s, asio::buffer("x", 1));
        char ready;
        // Waits for a byte from the peer, so that the reset hits a stream the peer is already
        // serving.
        EXPECT_FALSE(co_await readFull(**s, asio::buffer(&ready, 1)));
        co_await writeAll(**s, asio::buffer("some bytes", 10));
        (*s)->reset();
        auto w = co_await (*s)->writeSome(asio::buffer("y", 1));
        EXPECT_EQ(w.ec, Errc::stream_reset);
        // The reset stream can't carry an answer, so a new one asks the peer which error it saw.
        co_return co_await command("q");
    }());
    EXPECT_EQ(seen, "connection reset");
}

TEST_F(GoPeer, PingsAndKeepAlivesBothWays) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        auto rtt = co_await session_->Ping();
        EXPECT_TRUE(rtt);
        EXPECT_EQ(co_await command("p"), "ok");
        // Several keep-alive rounds on both sides.
        co_await sleep(400ms);
        EXPECT_FALSE(session_->IsClosed());
        EXPECT_EQ(co_await command("e" + std::string("alive")), "alive");
    }());
}

TEST_F(GoPeer, UnansweredPingsTimeOutAndEndTheSession) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await session_->Ping());
        // A stopped process keeps its socket open and the kernel goes on acknowledging data, so
        // TCP reports no error and the missing ping answer is the only sign.
        kill(pid_, SIGSTOP);
        // The signal is only queued: wait until the peer has really stopped,
        // or it may still answer the next ping.
        int status = 0;
        // WUNTRACED makes waitpid return for a child that has stopped, not just for one that has
        // exited.
        waitpid(pid_, &status, WUNTRACED);
        auto r = co_await session_->Ping();
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().message(), "i/o deadline reached");
        }
        co_await session_->waitClosed();
        EXPECT_EQ(session_->closeReason(), Errc::keepalive_timeout);
    }());
}

TEST_F(GoPeer, GoAwayRefusesNewStreamsAndKeepsOpenOnes) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        // Opened before the peer is told to go away, since the test needs a stream that already
        // exists at that point.
        auto open = co_await session_->Open();
        co_await writeAll(**open, asio::buffer("e", 1));
        EXPECT_EQ(co_await command("a"), "ok");
        auto refused = co_await session_->Open();
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().code(),
                      std::error_code(make_error_code(Errc::remote_goaway)));
        }
        co_await writeAll(**open, asio::buffer("after", 5));
        (*open)->close();
        // The echo leaves out the leading "e", which the peer took as its command.
        EXPECT_EQ(co_await readToEnd(**open), "after");
    }());
}

}  // namespace
}  // namespace corvelle::proxy::yamux
