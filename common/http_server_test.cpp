/*
 * Checks form parsing on hand-built requests, then the server over real connections made with the
 * project's own client. The form tests use no network. The server tests cover each way a Reply can
 * end: called in the handler, called later from another thread, or dropped. Two more tests cover
 * the client's time limit and the server's body limit.
 */
#include "common/http_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/http_client.h"
#include "common/test_server.h"

namespace corvelle::http {
namespace {

// Fills in just the fields formValue reads. `query` is given directly, since no target is parsed
// here.
ServerRequest post(std::string type, std::string body, std::string query = {}) {
    ServerRequest r;
    r.method = "POST";
    r.headers.emplace_back("Content-Type", std::move(type));
    r.body = std::move(body);
    r.query = std::move(query);
    return r;
}

TEST(FormValue, BodyBeforeQueryAndDecoding) {
    // service_id is in both places, and the body's 12 must win over the query's 9.
    auto r = post("application/x-www-form-urlencoded", "service_id=12&name=a+b%21", "service_id=9");
    EXPECT_EQ(formValue(r, "service_id"), "12");
    EXPECT_EQ(formValue(r, "name"), "a b!");
    EXPECT_EQ(formValue(r, "missing"), "");
    // A text/plain body is not read as a form, so the query's 9 is found. "%zz" is no valid escape
    // and must come back unchanged.
    auto q = post("text/plain", "service_id=12", "service_id=9&x=%zz");
    EXPECT_EQ(formValue(q, "service_id"), "9");
    EXPECT_EQ(formValue(q, "x"), "%zz");
}

TEST(FormValue, Multipart) {
    // The file part sits between two plain fields, so finding service_id proves that the walk
    // continues past an upload.
    std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"auth_cookie_name\"\r\n\r\ntoken\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nignored\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"service_id\"\r\n\r\n42\r\n--XyZ--\r\n";
    auto r = post("multipart/form-data; boundary=XyZ", body);
    EXPECT_EQ(formValue(r, "auth_cookie_name"), "token");
    EXPECT_EQ(formValue(r, "service_id"), "42");
    EXPECT_EQ(formValue(r, "file"), "");
    // No blank line ends the part's headers, so the parse gives up, and the empty query has no
    // value either.
    auto broken = post("multipart/form-data; boundary=XyZ", "--XyZ\r\nno end");
    EXPECT_EQ(formValue(broken, "service_id"), "");
}

TEST(Server, AnswersLaterFromAnotherThreadAndKeepsConnectionsAlive) {
    testing::TestServer server([](ServerRequest req, Reply reply) {
        if (req.path == "/slow") {
            // The thread gets its own copy of the Reply. The handler's copy goes away on return
            // without sending a 500, because the state is still held.
            answerOnThread(reply, [] { return ServerResponse::text(200, "slow"); });
            return;
        }
        if (req.path == "/drop")
            return;  // dropping the reply answers 500
        reply(ServerResponse::text(200, req.method + " " + req.target));
    });
    Client client;
    // One Client makes all the requests, so later rounds may run on a connection the server kept
    // open.
    for (int i = 0; i < 3; ++i) {
        auto r = client.perform({.url = server.url() + "/slow"});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "slow");
    }
    auto echo = client.perform({.method = "DELETE", .url = server.url() + "/a%20b?x=1"});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->body, "DELETE /a%20b?x=1");
    auto dropped = client.perform({.url = server.url() + "/drop"});
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->status, 500);
}

TEST(Client, AnExchangeThatHangsEndsAtTheTimeLimit) {
    testing::TestServer server([](ServerRequest, Reply reply) {
        answerOnThread(reply, [] {
            // The answer comes after 2 s and the client allows 300 ms. Ending in under 2 s shows
            // that the client did not wait for it.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            return ServerResponse::text(200, "late");
        });
    });
    Client client;
    auto started = std::chrono::steady_clock::now();
    auto r = client.perform({.url = server.url() + "/", .timeout = std::chrono::milliseconds(300)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::timed_out)) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(Server, OversizedBodyAnswers413) {
    testing::TestServer server(
        [](ServerRequest, Reply reply) { reply(ServerResponse::text(200, "ok")); });
    Client client;
    // 2 << 20 is 2 MiB, twice the default bodyLimit of 1 << 20. The client must return the 413 as
    // a response, not as a transport failure.
    auto r = client.perform(
        {.method = "POST", .url = server.url() + "/", .body = std::string(2 << 20, 'x')});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
}

}  // namespace
}  // namespace corvelle::http
