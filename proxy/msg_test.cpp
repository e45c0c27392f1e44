/*
 * Checks the message codec on plain strings first, then the framing over a connected pair of
 * loopback sockets. The codec tests compare the exact JSON from Pack and feed handwritten JSON to
 * unpack and UnpackInto; the framing tests write at a_ and read at b_. Frames built by hand serve
 * as the reference, so a mistake shared by WriteMsg and ReadMsgInto would still show. Coroutines
 * run through runSync, which blocks until they finish, so a test can check the result on the next
 * line.
 */
#include "proxy/msg.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "proxy/test_util.h"

namespace corvelle::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::connPair;
using testing::runSync;

// The braces select the initializer-list constructor, so the prefix is four chars long even when
// some are zero: a 41-byte payload gives 29 00 00 00 in hex, a 300-byte one 2C 01 00 00.
std::string frame(std::string_view payload) {
    auto n = static_cast<uint32_t>(payload.size());
    std::string out{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    return out + std::string(payload);
}

// Makes only the prefix, so a test can announce a length that no payload backs. The cast keeps the
// bit pattern: -1 becomes four FF bytes, 65537 becomes 01 00 01 00.
std::string rawLength(int32_t n) {
    auto u = static_cast<uint32_t>(n);
    return {char(u), char(u >> 8), char(u >> 16), char(u >> 24)};
}

TEST(Pack, EncodesEveryTypeCompactInFieldOrderWithHtmlEscapes) {
    Auth auth;
    auth.Token = "a<b>&c\"d";
    AuthResp authResp;
    authResp.Error = "";
    authResp.ControlId = "ctl-1";
    ReqHop reqHop;
    reqHop.ControlId = "c";
    reqHop.TargetAddr = "10.0.0.1:80";
    HopResp hopResp;
    hopResp.Error = "no such control";
    StartProxy startProxy;
    startProxy.TargetAddr = "x:1";
    struct Case {
        // A reference, because Message is abstract; the messages above must outlive the table.
        const Message& msg;
        std::string want;
    } cases[] = {
        {auth, R"({"Type":"Auth","Payload":{"Token":"a\u003cb\u003e\u0026c\"d"}})"},
        {authResp, R"({"Type":"AuthResp","Payload":{"Error":"","ControlId":"ctl-1"}})"},
        {reqHop, R"({"Type":"ReqHop","Payload":{"ControlId":"c","TargetAddr":"10.0.0.1:80"}})"},
        {hopResp, R"({"Type":"HopResp","Payload":{"Error":"no such control"}})"},
        {startProxy, R"({"Type":"StartProxy","Payload":{"TargetAddr":"x:1"}})"},
    };
    for (const auto& c : cases) {
        auto packed = Pack(c.msg);
        ASSERT_TRUE(packed) << packed.error().message();
        EXPECT_EQ(*packed, c.want);
    }
}

TEST(Unpack, WithoutExpectedTypeUsesTheRegistry) {
    for (const auto& [name, make] : TypeMap()) {
        auto msg = make();
        ASSERT_EQ(msg->typeName(), name);
        // The pointers from fields() lead into the message itself, so this fills a message of any
        // type without naming its members. Token becomes "v-Token", which exposes a field lost or
        // swapped on the way back.
        for (auto& [key, value] : msg->fields())
            *value = "v-" + std::string(key);
        auto packed = Pack(*msg);
        ASSERT_TRUE(packed);
        auto back = unpack(*packed);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ((*back)->typeName(), name);
        for (auto& [key, value] : (*back)->fields())
            EXPECT_EQ(*value, "v-" + std::string(key));
    }
    // The loop alone would also pass on an empty map. A new message type has to raise this number.
    EXPECT_EQ(TypeMap().size(), 5u);
}

// The cases fail at different stages: parsing, type lookup, then payload decoding. A missing
// Payload key gives the same error as empty input, while an explicit null is accepted, as the
// UnpackInto cases show.
TEST(Unpack, Failures) {
    struct Case {
        std::string bytes;
        std::string wantError;
    } cases[] = {
        {R"({"Type":"Pong","Payload":{}})", "unsupported message type Pong"},
        {R"({"Payload":{}})", "unsupported message type "},
        {"", "unexpected end of JSON input"},
        {"{", "invalid character in JSON input"},
        {R"({"Type":"Auth"})", "unexpected end of JSON input"},
        {R"({"Type":"Auth","Payload":{"Token":5}})",
         "json: cannot unmarshal number into field Auth.Token of type string"},
        {R"({"Type":"Auth","Payload":[1]})", "json: cannot unmarshal array into message Auth"},
        {R"(["Auth"])", "json: cannot unmarshal array into envelope"},
        // A frame (at most 64 KiB) can nest 30,000 levels: refused before
        // the envelope copies its payload, which recurses once per level.
        {R"({"Type":"Auth","Payload":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}",
         "JSON nested deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        auto r = unpack(c.bytes);
        ASSERT_FALSE(r) << c.bytes;
        EXPECT_EQ(r.error().message(), c.wantError) << c.bytes;
    }
}

TEST(UnpackInto, MatchesKeysWithoutCaseIgnoresUnknownAndKeepsMissingEmpty) {
    struct Case {
        std::string bytes;
        std::string wantError;
        std::string wantControlId;
    } cases[] = {
        // Another type is decoded by key names into the expected message.
        {R"({"Type":"HopResp","Payload":{"Error":"denied"}})", "denied", ""},
        {R"({"type":"AuthResp","payload":{"error":"e","CONTROLID":"id"}})", "e", "id"},
        {R"({"Type":"AuthResp","Payload":{"Extra":1,"ControlId":"id","Nested":{"a":[]}}})", "",
         "id"},
        // An exact match wins over a case-insensitive one.
        {R"({"Type":"AuthResp","Payload":{"ControlId":"exact","controlid":"folded"}})", "",
         "exact"},
        {R"({"Type":"AuthResp","Payload":null})", "", ""},
        {R"({"Type":"AuthResp","Payload":{"Error":null}})", "", ""},
    };
    for (const auto& c : cases) {
        // A new message for each case, since a field absent from the payload is expected to read
        // as empty, not as the previous case's value.
        AuthResp msg;
        auto r = UnpackInto(c.bytes, msg);
        ASSERT_TRUE(r) << c.bytes << ": " << r.error().message();
        EXPECT_EQ(msg.Error, c.wantError) << c.bytes;
        EXPECT_EQ(msg.ControlId, c.wantControlId) << c.bytes;
    }
}

class FramingTest : public ::testing::Test {
  protected:
    void SetUp() override { std::tie(a_, b_) = connPair(io_); }

    // Writes raw bytes on a, then reads one message from b into an AuthResp.
    Result<> readRaw(const std::string& bytes, AuthResp& msg, bool closeAfter = true) {
        // The coroutine uses the captures through the lambda object, a temporary that lives until
        // the end of this statement. That is long enough only because runSync blocks until the
        // coroutine is done.
        return runSync(io_, [&]() -> asio::awaitable<Result<>> {
            auto ec = co_await writeAll(*a_, asio::buffer(bytes));
            if (ec)
                co_return fail(ioError(ec));
            // Ends the stream, so a truncated frame fails with EOF at once instead of waiting out
            // the 2s deadline.
            if (closeAfter)
                a_->close();
            co_return co_await ReadMsgInto(*b_, msg, 2s);
        }());
    }

    // Declared before the connections so that it is destroyed after them; their sockets are bound
    // to it.
    asio::io_context io_;
    ConnPtr a_, b_;
};

TEST_F(FramingTest, WriteMsgSendsLengthThenEnvelope) {
    auto bytes = runSync(io_, [&]() -> asio::awaitable<std::string> {
        Auth auth;
        auth.Token = "svc";
        auto r = co_await WriteMsg(*a_, auth, 1s);
        // ASSERT macros contain a plain return, which a coroutine may not have, so checks inside
        // coroutines use EXPECT.
        EXPECT_TRUE(r);
        a_->close();
        std::string got(256, '\0');
        size_t n = 0;
        // Reads until the close above surfaces as an error, which also catches stray bytes after
        // the frame. The expected frame is 45 bytes, 4 of length and 41 of JSON, well within the
        // buffer.
        while (true) {
            auto rr = co_await b_->readSome(asio::buffer(got.data() + n, got.size() - n));
            if (rr.ec)
                break;
            n += rr.bytes;
        }
        got.resize(n);
        co_return got;
    }());
    EXPECT_EQ(bytes, frame(R"({"Type":"Auth","Payload":{"Token":"svc"}})"));
}

TEST_F(FramingTest, RoundTripThroughSockets) {
    auto got = runSync(io_, [&]() -> asio::awaitable<StartProxy> {
        StartProxy out;
        out.TargetAddr = "example.org:443 <&>";
        // A zero timeout sets no deadline in either direction. The target holds characters that
        // Pack escapes, so the trip covers unescaping too.
        EXPECT_TRUE(co_await WriteMsg(*a_, out, 0ms));
        StartProxy in;
        auto r = co_await ReadMsgInto(*b_, in, 0ms);
        EXPECT_TRUE(r) << r.error().message();
        co_return in;
    }());
    EXPECT_EQ(got.TargetAddr, "example.org:443 <&>");
}

TEST_F(FramingTest, BadFramesFail) {
    // One byte over the limit and really sent, so the refusal has to come from the length check,
    // not from a short read. By contrast, the payload cut at 10 bytes keeps the whole prefix but
    // just 6 bytes of JSON.
    std::string big(kMaxMsgLength + 1, ' ');
    struct Case {
        std::string name;
        std::string bytes;
        std::string wantError;
    } cases[] = {
        {"cut in the length", std::string("\x05\x00", 2), "EOF"},
        {"cut in the payload", frame(R"({"Type":"AuthResp"})").substr(0, 10), "EOF"},
        {"empty payload", frame(""), "unexpected end of JSON input"},
        {"negative length", rawLength(-1), "message length -1 out of range 0..65536"},
        {"too long", rawLength(kMaxMsgLength + 1) + big,
         "message length 65537 out of range 0..65536"},
        {"most negative", rawLength(INT32_MIN), "message length -2147483648 out of range 0..65536"},
    };
    for (const auto& c : cases) {
        // readRaw closed a_ in the previous case, so each case needs a new pair.
        SetUp();
        AuthResp msg;
        auto r = readRaw(c.bytes, msg);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.wantError) << c.name;
    }
}

TEST_F(FramingTest, LargestAllowedPayloadIsRead) {
    // A valid envelope padded with white space to exactly the limit.
    std::string envelope = R"({"Type":"AuthResp","Payload":{"ControlId":"big"}})";
    // Exactly 65536 bytes, the upper bound being inclusive; JSON allows the trailing spaces.
    envelope.resize(kMaxMsgLength, ' ');
    AuthResp msg;
    auto r = readRaw(frame(envelope), msg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(msg.ControlId, "big");
}

TEST_F(FramingTest, ReadDeadlineExpiresAndStaysExpiredUntilCleared) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        AuthResp msg;
        // Half a frame arrives, the rest never does.
        std::string half = frame(R"({"Type":"AuthResp","Payload":{}})").substr(0, 8);
        // writeAll returns an error code, so false means success. The 8 bytes are the full prefix
        // and 4 bytes of payload, which leaves the reader waiting inside the payload.
        EXPECT_FALSE(co_await writeAll(*a_, asio::buffer(half)));
        auto r = co_await ReadMsgInto(*b_, msg, 50ms);
        EXPECT_FALSE(r);
        EXPECT_EQ(r.error().code(),
                  std::error_code(boost::system::error_code(asio::error::timed_out)));
        // The deadline stays in force: the next read fails at once.
        char c;
        auto rr = co_await b_->readSome(asio::buffer(&c, 1));
        EXPECT_EQ(rr.ec, boost::system::error_code(asio::error::timed_out));
        // Cleared, the connection reads again.
        b_->clearDeadlines();
        EXPECT_FALSE(co_await writeAll(*a_, asio::buffer("x", 1)));
        // Only success matters here; which byte arrives is not checked.
        rr = co_await b_->readSome(asio::buffer(&c, 1));
        EXPECT_FALSE(rr.ec);
    }());
}

TEST_F(FramingTest, ConnIsAnAsioAsyncStream) {
    auto got = runSync(io_, [&]() -> asio::awaitable<std::string> {
        // Asio's composed operations compile only if the connection meets the stream requirements.
        // With use_awaitable an error is thrown, and runSync rethrows it from the future, failing
        // the test.
        co_await asio::async_write(*a_, asio::buffer("hello world", 11), asio::use_awaitable);
        std::string buf(11, '\0');
        co_await asio::async_read(*b_, asio::buffer(buf), asio::use_awaitable);
        co_return buf;
    }());
    EXPECT_EQ(got, "hello world");
}

}  // namespace
}  // namespace corvelle::proxy
