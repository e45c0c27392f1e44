/*
 * Exercises the stream multiplexer on a single-threaded io_context, from both of its ends. Two
 * real sessions are joined for stream ids, flow control, half-close, reset, backlog and shutdown;
 * a single session faces hand-built 12-byte frames for protocol errors, or a socket that nobody
 * reads for timeouts and queue limits. Each test hands one coroutine to runSync, and coroutines
 * spawned beside it share its locals by reference, so the main one waits for them or the locals
 * they use live outside it. Sessions are closed at the end and the context polled once more, so
 * that woken coroutines can finish.
 */
#include "proxy/yamux.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <numeric>
#include <string>

#include "proxy/test_util.h"

namespace corvelle::proxy::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using testing::connPair;
using testing::runSync;

// A logger that drops everything, so that expected protocol errors stay quiet.
log::Logger quiet{-1, log::Level::Fatal};

// Sessions keep the raw pointer to `quiet`, which is at namespace scope and therefore outlives
// every session a test creates.
Config testConfig() {
    Config c;
    c.logger = &quiet;
    return c;
}

// Repeatable bytes that reveal lost, repeated or swapped blocks. i * 131 alone repeats every 256
// bytes; adding i >> 8 shifts each block by one, so with seed 0 byte 0 is 0 and byte 256 is 1. The
// whole repeats after 64 KiB. Seeds below 256 give different data, since seed * 7 then differs
// modulo 256.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return s;
}

// Writes everything, then half-closes.
asio::awaitable<void> sendAll(StreamPtr s, std::string data) {
    // Both parameters are taken by value: they live in the coroutine's frame, so the buffer and
    // the stream stay valid when this is spawned detached.
    auto ec = co_await writeAll(*s, asio::buffer(data));
    EXPECT_FALSE(ec) << ec.message();
    s->close();
}

// Reads until end of data.
asio::awaitable<std::string> recvAll(StreamPtr s) {
    std::string out;
    std::array<char, 8192> buf;
    while (true) {
        auto r = co_await s->readSome(asio::buffer(buf));
        if (r.ec) {
            // Any error ends the loop, but only eof counts as a proper end. After a reset or a
            // time-out the test fails here and the caller still gets what had arrived.
            EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
            co_return out;
        }
        out.append(buf.data(), r.bytes);
    }
}

// Two sessions joined through connPair on one io_context. `io_` is declared before the sessions so
// that it is destroyed after them.
class SessionPair : public ::testing::Test {
  protected:
    void SetUp() override { make(testConfig()); }
    void make(Config config) { make(config, config); }
    // Also called by tests that need another configuration; the new sessions then replace the pair
    // that SetUp made.
    void make(Config clientConfig, Config serverConfig) {
        auto [a, b] = connPair(io_);
        client_ = Session::Client(std::move(a), clientConfig);
        server_ = Session::Server(std::move(b), serverConfig);
    }
    void TearDown() override {
        client_->Close();
        server_->Close();
        // A context whose run has ended must be restarted before it runs handlers again. poll then
        // runs what Close made ready without waiting for timers that are still pending.
        io_.restart();
        io_.poll();
    }
    asio::io_context io_;
    std::shared_ptr<Session> client_, server_;
};

TEST_F(SessionPair, StreamsFromBothSidesWithOddAndEvenIds) {
    // The coroutine reaches its captures through the lambda object, a temporary that lives until
    // this full expression ends, that is, until runSync returns. Storing the awaitable and running
    // it in a later statement would leave the captures dangling.
    runSync(io_, [&]() -> asio::awaitable<void> {
        auto c1 = co_await client_->Open();
        auto c2 = co_await client_->Open();
        auto s1 = co_await server_->Open();
        EXPECT_EQ((*c1)->id(), 1u);
        EXPECT_EQ((*c2)->id(), 3u);
        EXPECT_EQ((*s1)->id(), 2u);
        co_await writeAll(**c1, asio::buffer("ping", 4));
        auto a1 = co_await server_->Accept();
        EXPECT_EQ((*a1)->id(), 1u);
        char buf[4];
        EXPECT_FALSE(co_await readFull(**a1, asio::buffer(buf)));
        EXPECT_EQ(std::string(buf, 4), "ping");
        // Nothing has been written on the server's stream, so opening it must be enough to
        // announce it to the peer.
        auto a2 = co_await client_->Accept();
        EXPECT_EQ((*a2)->id(), 2u);
        // Streams 1 and 3 opened here plus the accepted stream 2: both kinds are counted together.
        EXPECT_EQ(client_->NumStreams(), 3u);
    }());
}

TEST_F(SessionPair, ParallelLargeTransfersBothWaysArriveIntact) {
    constexpr int kStreams = 8;
    // 1 MiB is four times the initial window, so no transfer can finish unless the reader keeps
    // granting more window.
    constexpr size_t kSize = 1 << 20;
    int done = 0;
    runSync(io_, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kStreams; ++i) {
            auto c = co_await client_->Open();
            EXPECT_TRUE(c);
            asio::co_spawn(ex, sendAll(*c, pattern(kSize, i)), asio::detached);
            // The stream is captured by value because `c` ends with this iteration; `done` is
            // captured by reference and outlives runSync.
            asio::co_spawn(
                ex,
                [&, c = *c, i]() -> asio::awaitable<void> {
                    auto got = co_await recvAll(c);
                    EXPECT_TRUE(got == pattern(kSize, 100 + i)) << "client stream " << i;
                    ++done;
                },
                asio::detached);
        }
        for (int i = 0; i < kStreams; ++i) {
            auto s = co_await server_->Accept();
            EXPECT_TRUE(s);
            // Recovers the client's loop index from the stream id, so the order of accepting does
            // not matter. Client ids are 1, 3, 5 and so on: id 7 gives seed 3, the server expects
            // pattern 3 and answers with pattern 103, which is what client stream 3 checks.
            const auto seed = ((*s)->id() - 1) / 2;
            asio::co_spawn(ex, sendAll(*s, pattern(kSize, 100 + seed)), asio::detached);
            asio::co_spawn(
                ex,
                [&, s = *s, seed]() -> asio::awaitable<void> {
                    auto got = co_await recvAll(s);
                    EXPECT_TRUE(got == pattern(kSize, seed)) << "server stream " << seed;
                    ++done;
                },
                asio::detached);
        }
        asio::steady_timer t(ex);
        // Each of the 8 streams has a reader on either side, so 16 must report. The spawned
        // coroutines are detached, and this wait is what keeps the context running until they are
        // through.
        while (done < 2 * kStreams) {
            t.expires_after(5ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    }());
    EXPECT_EQ(done, 2 * kStreams);
    // Both sides closed every stream: nothing is left in either session.
    EXPECT_EQ(client_->NumStreams(), 0u);
    EXPECT_EQ(server_->NumStreams(), 0u);
}

TEST_F(SessionPair, UnreadStreamHoldsAtMostTheWindow) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        auto c = co_await client_->Open();
        auto s = co_await server_->Accept();
        // Nobody reads on the server side: the writer stops at the window.
        std::string data = pattern(kInitialStreamWindow + 4096, 1);
        (*c)->setWriteDeadline(Clock::now() + 200ms);
        size_t written = 0;
        while (true) {
            // Writes may be partial, so the loop advances by what was taken. Of the 266240 bytes,
            // 262144 fit the window; the next call then finds it shut and waits until the 200 ms
            // deadline.
            auto r = co_await (*c)->writeSome(
                asio::buffer(data.data() + written, data.size() - written));
            if (r.ec) {
                EXPECT_EQ(r.ec, asio::error::timed_out);
                break;
            }
            written += r.bytes;
        }
        EXPECT_EQ(written, kInitialStreamWindow);
        // Reading frees the window and the rest goes through.
        (*c)->clearDeadlines();
        // The remaining 4096 bytes need window that only the reader below frees. Awaiting sendAll
        // here instead of spawning it would block before that reader starts.
        asio::co_spawn(co_await asio::this_coro::executor, sendAll(*c, data.substr(written)),
                       asio::detached);
        auto got = co_await recvAll(*s);
        EXPECT_TRUE(got == data);
    }());
}

TEST_F(SessionPair, HalfCloseLetsTheOtherDirectionFinish) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        auto c = co_await client_->Open();
        co_await writeAll(**c, asio::buffer("request", 7));
        (*c)->close();
        // The request and the half-close were both issued before this accept, so the session has
        // to keep them for a stream nobody has taken yet.
        auto s = co_await server_->Accept();
        EXPECT_EQ(co_await recvAll(*s), "request");
        // The client can no longer write, but still reads the answer.
        auto w = co_await (*c)->writeSome(asio::buffer("x", 1));
        EXPECT_EQ(w.ec, Errc::stream_closed);
        co_await sendAll(*s, "answer");
        EXPECT_EQ(co_await recvAll(*c), "answer");
        // The client closed first and has now read the server's end of data, so both directions
        // are done and the stream has left the session.
        EXPECT_EQ(client_->NumStreams(), 0u);
    }());
}

TEST_F(SessionPair, ResetEndsBothDirectionsOnTheOtherSide) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        auto c = co_await client_->Open();
        auto s = co_await server_->Accept();
        (*c)->reset();
        char b;
        auto r = co_await (*s)->readSome(asio::buffer(&b, 1));
        EXPECT_EQ(r.ec, Errc::stream_reset);
        auto w = co_await (*s)->writeSome(asio::buffer("x", 1));
        EXPECT_EQ(w.ec, Errc::stream_reset);
        EXPECT_EQ(server_->NumStreams(), 0u);
        // A reset concerns one stream only; the session carrying it must survive.
        EXPECT_FALSE(server_->IsClosed());
    }());
}

TEST_F(SessionPair, PingAndGoAway) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        auto rtt = co_await client_->Ping();
        EXPECT_TRUE(rtt);
        // This stream has to be open and accepted before the go-away, since the test later shows
        // that it outlasts it.
        auto open = co_await client_->Open();
        auto accepted = co_await server_->Accept();
        server_->GoAway();
        auto wait = co_await server_->Ping();  // the go-away has arrived once the ping returns
        EXPECT_TRUE(wait);
        auto refused = co_await client_->Open();
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().message(), "remote end is not accepting connections");
        }
        // Streams already open go on.
        co_await sendAll(*open, "still here");
        EXPECT_EQ(co_await recvAll(*accepted), "still here");
    }());
}

TEST_F(SessionPair, CloseEndsStreamsOnBothSides) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        auto c = co_await client_->Open();
        auto s = co_await server_->Accept();
        client_->Close();
        auto w = co_await (*c)->writeSome(asio::buffer("x", 1));
        EXPECT_TRUE(w.ec);
        char b;
        auto r = co_await (*s)->readSome(asio::buffer(&b, 1));
        // The peer of a closed session sees a plain end of data on its streams, not a reset.
        EXPECT_EQ(r.ec, asio::error::eof);
        co_await server_->waitClosed();
        EXPECT_TRUE(server_->IsClosed());
        // Accept on an ended session must return an error at once instead of waiting for a stream
        // that cannot come.
        auto accept = co_await server_->Accept();
        EXPECT_FALSE(accept);
    }());
}

TEST_F(SessionPair, BacklogOverflowResetsNewStreams) {
    // Only the server's backlog is small: the client may open more.
    Config config = testConfig();
    config.acceptBacklog = 2;
    make(testConfig(), config);
    runSync(io_, [&]() -> asio::awaitable<void> {
        std::vector<StreamPtr> opened;
        // Ids 1, 3 and 5. Nobody accepts until the read below has failed, so the first two fill
        // the server's backlog of 2 and stream 5 is the one refused. The client keeps its own
        // limit of 256, so no Open waits.
        for (int i = 0; i < 3; ++i)
            opened.push_back(*co_await client_->Open());
        char b;
        auto r = co_await opened[2]->readSome(asio::buffer(&b, 1));
        EXPECT_EQ(r.ec, Errc::stream_reset);
        EXPECT_EQ((*co_await server_->Accept())->id(), 1u);
        EXPECT_EQ((*co_await server_->Accept())->id(), 3u);
    }());
}

TEST_F(SessionPair, StreamClosedHereIsResetWhenThePeerNeverCloses) {
    Config config = testConfig();
    config.streamCloseTimeout = 50ms;
    make(config);
    runSync(io_, [&]() -> asio::awaitable<void> {
        auto c = co_await client_->Open();
        auto s = co_await server_->Accept();
        (*c)->close();
        // The server never closes its side.
        EXPECT_EQ(co_await recvAll(*s), "");
        char b;
        // The client has closed its side and waits for the peer's; this read stays pending until
        // the 50 ms close timeout resets the stream.
        auto r = co_await (*c)->readSome(asio::buffer(&b, 1));
        EXPECT_EQ(r.ec, Errc::stream_reset);
        EXPECT_EQ(client_->NumStreams(), 0u);
    }());
}

TEST_F(SessionPair, StreamsWorkWithAsioAlgorithms) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        auto c = co_await client_->Open();
        Stream& cs = **c;
        // Finishes before anyone accepts, because 100000 bytes fit in the 262144-byte window. The
        // temporary string lives until the co_await expression is complete.
        co_await asio::async_write(cs, asio::buffer(std::string(100000, 'z')), asio::use_awaitable);
        auto s = co_await server_->Accept();
        std::string got(100000, '\0');
        co_await asio::async_read(**s, asio::buffer(got), asio::use_awaitable);
        EXPECT_EQ(got, std::string(100000, 'z'));
    }());
}

// A session against a hand-written peer speaking raw frames.
class RawPeer : public ::testing::Test {
  protected:
    // Reads `keepAlive_` and `backlog_`, so a test that changes them must call SetUp again to get
    // a session that uses them.
    void SetUp() override {
        auto [a, b] = connPair(io_);
        raw_ = std::move(b);
        Config config = testConfig();
        config.connectionWriteTimeout = 100ms;
        config.keepAliveInterval = 50ms;
        config.enableKeepAlive = keepAlive_;
        config.acceptBacklog = backlog_;
        session_ = Session::Client(std::move(a), config);
    }
    void TearDown() override {
        session_->Close();
        io_.restart();
        io_.poll();
    }

    static std::string frame(uint8_t version, uint8_t type, uint16_t flags, uint32_t id,
                             uint32_t length, std::string payload = "") {
        // The header is version, type, 16-bit flags, 32-bit id and 32-bit length, high byte first:
        // a length of 262145 (0x00040001) becomes 0, 4, 0, 1. `length` is independent of the
        // payload's size, as frames other than data use the field for a value of their own, and
        // tests can send any value in it.
        std::string f(12, '\0');
        f[0] = char(version);
        f[1] = char(type);
        f[2] = char(flags >> 8);
        f[3] = char(flags);
        for (int i = 0; i < 4; ++i)
            f[4 + i] = char(id >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i)
            f[8 + i] = char(length >> (24 - 8 * i));
        return f + payload;
    }

    // Reads frames from the session until a go-away arrives; returns its code or -1 at end of data.
    asio::awaitable<int64_t> readGoAway() {
        std::array<unsigned char, 12> h;
        while (true) {
            // A true result is an error. The return type is 64 bits wide so that -1 cannot be
            // mistaken for a 32-bit code.
            if (co_await readFull(*raw_, asio::buffer(h)))
                co_return -1;
            const uint32_t length =
                uint32_t(h[8]) << 24 | uint32_t(h[9]) << 16 | uint32_t(h[10]) << 8 | h[11];
            if (h[1] == 3)
                co_return length;
            // Only data frames are followed by payload. It has to be read off, or the next header
            // would be taken from the middle of it; in other frames a non-zero length announces no
            // bytes.
            if (h[1] == 0 && length > 0) {
                std::string skip(length, '\0');
                if (co_await readFull(*raw_, asio::buffer(skip)))
                    co_return -1;
            }
        }
    }

    bool keepAlive_ = false;
    size_t backlog_ = 256;
    asio::io_context io_;
    ConnPtr raw_;
    std::shared_ptr<Session> session_;
};

TEST_F(RawPeer, ProtocolViolationsEndTheSessionWithAProtocolErrorGoAway) {
    const std::string window(kInitialStreamWindow + 1, 'x');
    // Types are 0 data, 1 window update, 2 ping, 3 go-away; flags are 1 SYN, 2 ACK, 4 FIN, 8 RST.
    // Stream 2 is valid for the raw side, which plays the server. In the two-frame case the first
    // frame fills the window exactly and one more byte breaks it. The overflow case adds
    // 4294967295 to a window of 262144, which no longer fits 32 bits.
    struct Case {
        std::string name;
        std::string bytes;
    } cases[] = {
        {"more data than the window", frame(0, 0, 1, 2, kInitialStreamWindow + 1, window)},
        {"window exceeded over two frames",
         frame(0, 0, 1, 2, kInitialStreamWindow, window.substr(1)) + frame(0, 0, 0, 2, 1, "y")},
        {"unknown version", frame(1, 0, 1, 2, 0)},
        {"unknown type", frame(0, 9, 0, 0, 0)},
        {"stream frame on id 0", frame(0, 1, 1, 0, 0)},
        {"odd id from the server", frame(0, 1, 1, 3, 0)},
        {"duplicate SYN", frame(0, 1, 1, 2, 0) + frame(0, 1, 1, 2, 0)},
        {"window overflow", frame(0, 1, 1, 2, 0xffffffffu)},
        {"FIN twice", frame(0, 1, 1, 2, 0) + frame(0, 1, 4, 2, 0) + frame(0, 1, 4, 2, 0)},
    };
    for (const auto& c : cases) {
        // The previous case ended its session, so each case needs a new one.
        SetUp();
        auto code = runSync(io_, [&]() -> asio::awaitable<int64_t> {
            EXPECT_FALSE(co_await writeAll(*raw_, asio::buffer(c.bytes)));
            co_return co_await readGoAway();
        }());
        EXPECT_EQ(code, 1) << c.name;
        EXPECT_TRUE(session_->IsClosed()) << c.name;
        EXPECT_EQ(session_->closeReason(), Errc::protocol_error) << c.name;
    }
}

TEST_F(RawPeer, DataForAnUnknownStreamIsDiscarded) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        co_await writeAll(*raw_,
                          asio::buffer(frame(0, 0, 0, 40, 5, "hello") + frame(0, 2, 1, 0, 7)));
        // The first frame to come back is already the ping answer, so the session sent nothing
        // about stream 40. Had it not skipped the 5 payload bytes, it would have parsed "hello" as
        // a header.
        std::array<unsigned char, 12> h;
        EXPECT_FALSE(co_await readFull(*raw_, asio::buffer(h)));
        EXPECT_EQ(h[1], 2);  // the ping answer: the session read past the data
        EXPECT_EQ(h[3], 2);  // ACK
        EXPECT_EQ(h[11], 7);
        EXPECT_FALSE(session_->IsClosed());
    }());
}

TEST_F(RawPeer, PingWithoutAnswerTimesOut) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        // The raw side never answers, so the ping fails after the fixture's 100 ms
        // connectionWriteTimeout.
        auto r = co_await session_->Ping();
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().message(), "i/o deadline reached");
        }
    }());
}

TEST_F(RawPeer, KeepAliveWithoutAnswerEndsTheSession) {
    keepAlive_ = true;
    SetUp();
    runSync(io_, [&]() -> asio::awaitable<void> { co_await session_->waitClosed(); }());
    EXPECT_EQ(session_->closeReason(), Errc::keepalive_timeout);
}

TEST(PeerFlood, UnreadAnswersStopTheSessionFromReading) {
    asio::io_context io;
    auto [a, b] = testing::socketPair(io);
    // Small buffers, so that unread answers back up quickly.
    a.set_option(asio::socket_base::send_buffer_size(4096));
    b.set_option(asio::socket_base::receive_buffer_size(4096));
    auto session = Session::Client(makeTcpConn(std::move(a)), testConfig());
    ConnPtr raw = makeTcpConn(std::move(b));
    // Pings for a few megabytes, and the peer never reads an answer.
    std::string flood;
    for (uint32_t i = 0; i < 20000; ++i) {
        // The braces build the string from a list of characters, which keeps the zero bytes; a
        // string literal would end at the first. The last four bytes are the ping's value, high
        // byte first: 300 gives 0, 0, 1, 44.
        flood += std::string{
            0, 2, 0, 1, 0, 0, 0, 0, char(i >> 24), char(i >> 16), char(i >> 8), char(i)};
    }
    runSync(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        size_t most = 0;
        bool writing = true;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                for (int round = 0; round < 20 && writing; ++round) {
                    raw->setWriteDeadline(Clock::now() + 100ms);
                    // One flood is 240000 bytes and 20 rounds 4.8 MB, more than the small buffers
                    // take. Once the session stops reading, a write runs into its 100 ms deadline
                    // and the loop ends.
                    if (co_await writeAll(*raw, asio::buffer(flood)))
                        break;
                }
                writing = false;
            },
            asio::detached);
        asio::steady_timer t(ex);
        // Samples the queue while the flood runs, and keeps `flood` and `writing` alive for the
        // spawned writer until it is done with them.
        while (writing) {
            most = std::max(most, session->queuedBytes());
            t.expires_after(1ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        // The flood got stuck (the session stopped reading) with at most a
        // handful of answers queued.
        EXPECT_LE(most, 64u * 12u);
        // Unread answers make the session wait, not fail: its write timeout is still the default
        // 10 seconds.
        EXPECT_FALSE(session->IsClosed());
        session->Close();
    }());
}

// A write to the connection that does not finish within the write timeout
// ends the session, also when it is the last flush after Close.
TEST(StuckPeer, WriteTimeoutEndsTheSession) {
    for (bool closing : {false, true}) {
        asio::io_context io;
        auto [a, b] = testing::socketPair(io);
        a.set_option(asio::socket_base::send_buffer_size(4096));
        b.set_option(asio::socket_base::receive_buffer_size(4096));
        Config config = testConfig();
        config.connectionWriteTimeout = 100ms;
        auto session = Session::Client(makeTcpConn(std::move(a)), config);
        runSync(io, [&]() -> asio::awaitable<void> {
            auto s = co_await session->Open();
            // The peer never reads: the window's worth does not fit in the socket buffers.
            co_await writeAll(**s, asio::buffer(std::string(kInitialStreamWindow, 'x')));
            if (closing)
                session->Close();
            // The 10 seconds are only an upper limit for a failing test; the 100 ms write timeout
            // should close the connection long before.
            co_await session->waitConnClosed(Clock::now() + 10s);
        }());
        // The connection is closed: the peer reads what got through, then the end.
        std::string rest;
        error_code ec;
        // A blocking read with the context no longer running: it returns only because the
        // connection has already been closed.
        asio::read(b, asio::dynamic_buffer(rest), ec);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
        EXPECT_TRUE(session->IsClosed()) << closing;
        EXPECT_EQ(session->closeReason(),
                  closing ? error_code(Errc::session_shutdown) : error_code(asio::error::timed_out))
            << closing;
        // Runs the handlers still queued before the session and the context are destroyed.
        io.restart();
        io.poll();
    }
}

// Streams with open windows towards a peer that does not read wait once the
// session holds about a megabyte of frames, instead of queuing a window each.
TEST(StuckPeer, QueuedFramesAreBoundedAcrossStreams) {
    asio::io_context io;
    auto [a, b] = testing::socketPair(io);
    a.set_option(asio::socket_base::send_buffer_size(4096));
    b.set_option(asio::socket_base::receive_buffer_size(4096));
    auto session = Session::Client(makeTcpConn(std::move(a)), testConfig());
    // Outlives the writers, which finish only after the session is closed.
    int finished = 0;
    runSync(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 16; ++i) {
            auto s = co_await session->Open();
            // Each writer offers a full window, so flow control holds none of them back; only the
            // session's shared queue limit can.
            asio::co_spawn(
                ex,
                [&, s = *s]() -> asio::awaitable<void> {
                    co_await writeAll(*s, asio::buffer(std::string(kInitialStreamWindow, 'x')));
                    ++finished;
                },
                asio::detached);
        }
        size_t most = 0;
        asio::steady_timer t(ex);
        for (int i = 0; i < 50; ++i) {
            t.expires_after(1ms);
            co_await t.async_wait(asio::use_awaitable);
            most = std::max(most, session->queuedBytes());
        }
        // 16 windows are 4 MiB; the queue stops near 1 MiB.
        EXPECT_GE(most, 512u * 1024);
        EXPECT_LE(most, 1024u * 1024 + 64 * 1024);
        // Some writers must still be waiting, which shows that the limit holds them up rather than
        // dropping their frames.
        EXPECT_LT(finished, 16);
        session->Close();
    }());
    io.restart();
    // Close has woken the waiting writers; they run to their end here, while `finished` still
    // exists.
    io.poll();
}

TEST_F(RawPeer, LocalGoAwayRefusesNewStreams) {
    session_->GoAway();
    runSync(io_, [&]() -> asio::awaitable<void> {
        co_await writeAll(*raw_, asio::buffer(frame(0, 1, 1, 2, 0)));
        std::array<unsigned char, 12> h;
        EXPECT_FALSE(co_await readFull(*raw_, asio::buffer(h)));
        EXPECT_EQ(h[1], 3);  // our go-away
        // The refusal is a window update frame with RST for stream 2: the single stream is turned
        // down and the session goes on.
        EXPECT_FALSE(co_await readFull(*raw_, asio::buffer(h)));
        EXPECT_EQ(h[1], 1);
        EXPECT_EQ(h[3], 8);  // RST
        EXPECT_EQ(h[7], 2);
    }());
}

// A peer that does not answer our SYNs holds at most acceptBacklog of our
// streams; an ACK or RST from it, or the stream ending, frees a place.
TEST_F(RawPeer, StreamsThePeerHasNotAcknowledgedAreCapped) {
    backlog_ = 3;
    SetUp();
    runSync(io_, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<StreamPtr> open;
        // Takes ids 1, 3 and 5, which use up all three places as the raw side has sent no ACK.
        for (int i = 0; i < 3; ++i)
            open.push_back(*co_await session_->Open(Clock::now() + 1s));
        auto refused = co_await session_->Open(Clock::now() + 20ms);
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().message(), make_error_code(Errc::open_timeout).message());
        }
        EXPECT_EQ(session_->unackedStreams(), 3u);

        // ACK for stream 1, RST for stream 3: two more fit, not three.
        co_await writeAll(*raw_, asio::buffer(frame(0, 1, 2, 1, 0) + frame(0, 1, 8, 3, 0)));
        // The id is 7, so the Open that timed out above did not use one up.
        EXPECT_EQ((*co_await session_->Open(Clock::now() + 1s))->id(), 7u);
        EXPECT_EQ((*co_await session_->Open(Clock::now() + 1s))->id(), 9u);
        EXPECT_FALSE(co_await session_->Open(Clock::now() + 20ms));

        // A stream reset here frees its place for an Open already waiting.
        bool opened = false;
        asio::co_spawn(
            ex, [&]() -> asio::awaitable<void> { opened = bool(co_await session_->Open()); },
            asio::detached);
        open[2]->reset();  // stream 5
        asio::steady_timer t(ex, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_TRUE(opened);
        // Three were outstanding, the reset freed one place and the waiting Open took it.
        EXPECT_EQ(session_->unackedStreams(), 3u);

        // Closing the session ends a waiting Open.
        Result<StreamPtr> last = fail("not run");
        // `last` starts out as a failure, so checking it alone would also pass if the coroutine
        // never finished; this flag tells the two apart.
        bool lastDone = false;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                last = co_await session_->Open();
                lastDone = true;
            },
            asio::detached);
        session_->Close();
        t.expires_after(20ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_TRUE(lastDone);
        EXPECT_FALSE(last);
        if (!last) {
            EXPECT_EQ(last.error().message(), "session shutdown");
        }
    }());
}

}  // namespace
}  // namespace corvelle::proxy::yamux
