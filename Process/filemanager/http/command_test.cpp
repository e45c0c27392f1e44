// The command console over a real WebSocket connection.
#include "Process/filemanager/http/command.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "Process/filemanager/http/test_api.h"

namespace corvelle::fm::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// What one console session produced. A refused handshake is kept as its HTTP status with a minus
// sign, so -403 in closeCode means the server answered 403 and no message was exchanged.
struct Outcome {
    std::vector<std::string> messages;
    int closeCode = 0;  // 0: the connection ended without a close message
    std::string closeReason;
};

// Gives the admin account the right to execute and a short list of commands, then drives the
// console through a real client socket. The folder name holds a space, so both the URL path and
// the quoting of words get tested.
class Console : public testing::Api {
  protected:
    void SetUp() override {
        Api::SetUp();
        // A fatal assertion in Api::SetUp leaves only that function, so without this check the
        // code below would go on with a half-built environment.
        if (HasFatalFailure())
            return;
        auto admin = storeOf().Users->Get(env->server.Root, "admin");
        ASSERT_TRUE(admin);
        admin->Perm.Execute = true;
        // The handler matches only the text before the first space, so a whole "sh -c '...'" line
        // passes on "sh", while "rm" is refused because no entry names it.
        admin->Commands = std::vector<std::string>{"^sh$", "^echo$", "^pwd$", "^ls$"};
        ASSERT_TRUE(storeOf().Users->Update(*admin, {}));
        std::filesystem::create_directories(env->server.Root + "/sub dir");
        adminToken = login("admin", "adminpw");
    }

    // Opens the console at path, sends the lines, and collects what comes back.
    Outcome run(const std::string& path, const std::vector<std::string>& lines,
                const std::string& token, const std::string& origin = "", bool byCookie = false) {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
        websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
        // The decorator edits the handshake request before it is sent. The token travels either as
        // cookie or as X-Auth, never both, and an empty token without byCookie sends neither.
        ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
            if (!origin.empty())
                req.set("Origin", origin);
            if (byCookie)
                req.set("Cookie", "auth=" + token);
            else if (!token.empty())
                req.set("X-Auth", token);
        }));
        Outcome out;
        boost::system::error_code ec;
        websocket::response_type res;
        ws.handshake(res, "127.0.0.1:" + std::to_string(server->port()), path, ec);
        if (ec) {
            out.closeCode = -static_cast<int>(res.result_int());
            return out;
        }
        // All lines go out before anything is read. The server takes input only until the first
        // line that isn't blank, so later ones stay unread.
        for (const auto& line : lines)
            ws.write(asio::buffer(line), ec);
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (ec) {
                // Only a close message from the server gives this error; an end without one leaves
                // closeCode at 0.
                if (ec == websocket::error::closed) {
                    out.closeCode = ws.reason().code;
                    out.closeReason.assign(ws.reason().reason.data(), ws.reason().reason.size());
                }
                return out;
            }
            out.messages.push_back(beast::buffers_to_string(buffer.data()));
        }
    }

    std::string adminToken;
};

TEST_F(Console, RunsAnAllowedCommandAndRelaysItsOutput) {
    // Standard output first, then standard error; the blank message is skipped.
    auto out = run("/api/command/",
                   {"   ", "sh -c 'echo e1 >&2; echo out; printf \"e2\\r\\n\" >&2'", "echo later"},
                   adminToken);
    // "e1" is written first but arrives after "out", since standard error waits in a file until
    // standard output has ended. "e2" comes without its "\r", and "echo later" is never run.
    EXPECT_EQ(out.messages, (std::vector<std::string>{"out", "e1", "e2"}));
    EXPECT_EQ(out.closeCode, 0);

    // The working directory is {path} inside the scope; quoted words stay one.
    out = run("/api/command/sub%20dir", {"pwd"}, adminToken);
    EXPECT_EQ(out.messages, (std::vector<std::string>{env->server.Root + "/sub dir"}));
    out = run("/api/command/", {"ls \"sub dir\" ."}, adminToken);
    // The empty message is the blank line ls prints between its two listings: blank output lines
    // are relayed too.
    EXPECT_EQ(out.messages, (std::vector<std::string>{".:", "sub dir", "", "sub dir:"}));
}

TEST_F(Console, FailuresEndWithCloseCode1011) {
    auto out = run("/api/command/", {"sh -c 'echo before; exit 1'"}, adminToken);
    // Output is relayed before the exit status is judged, so it still arrives ahead of the close.
    EXPECT_EQ(out.messages, (std::vector<std::string>{"before"}));
    EXPECT_EQ(out.closeCode, 1011);
    EXPECT_EQ(out.closeReason, "Internal Server Error");

    out = run("/api/command/missing-dir", {"pwd"}, adminToken);  // cannot start there
    EXPECT_TRUE(out.messages.empty());
    EXPECT_EQ(out.closeCode, 1011);
}

TEST_F(Console, RefusalsAndPreparationErrorsAreMessages) {
    struct Case {
        std::string token;
        std::string line;
        std::string message;
    } cases[] = {
        {login("carol", "carolpw"), "echo hi", "Command not allowed."},
        {"", "rm -rf x", "Command not allowed."},
        {"", "echo 'never closed",
         "error parsing command: EOF found when expecting closing quote."},
        {"", "echo `id`", "error parsing command: Unknown rune: 96"},
    };
    // A case without a token runs as admin. The last two pass the permission check on "echo" and
    // fail only when the line is parsed.
    for (const auto& c : cases) {
        auto out = run("/api/command/", {c.line}, c.token.empty() ? adminToken : c.token);
        EXPECT_EQ(out.messages, std::vector<std::string>{c.message}) << c.line;
        EXPECT_EQ(out.closeCode, 0) << c.line;
    }
}

TEST_F(Console, LongLinesArriveInPieces) {
    auto out = run("/api/command/",
                   {"sh -c 'head -c 70000 /dev/zero | tr \"\\0\" x; echo; echo end'"}, adminToken);
    // The 70000 characters are cut at 64 * 1024 = 65536, which leaves 4464 for the second message,
    // ended by the first echo.
    ASSERT_EQ(out.messages.size(), 3u);
    EXPECT_EQ(out.messages[0], std::string(65536, 'x'));
    EXPECT_EQ(out.messages[1], std::string(70000 - 65536, 'x'));
    EXPECT_EQ(out.messages[2], "end");
}

TEST_F(Console, HandshakeChecksOriginAndToken) {
    std::string host = "http://127.0.0.1:" + std::to_string(server->port());
    // The header token is valid here, so the request gets as far as the handler's own origin check
    // and its 403.
    EXPECT_EQ(run("/api/command/", {"echo hi"}, adminToken, "http://evil.example").closeCode, -403);
    EXPECT_EQ(run("/api/command/", {"echo hi"}, "").closeCode, -401);
    // The cookie counts only with this site's Origin.
    EXPECT_EQ(run("/api/command/", {"echo hi"}, adminToken, "", true).closeCode, -401);
    // The same foreign origin gives 401 with a cookie, because the cookie is ignored before any
    // user is looked up.
    EXPECT_EQ(run("/api/command/", {"echo hi"}, adminToken, "http://evil.example", true).closeCode,
              -401);
    EXPECT_EQ(run("/api/command/", {"echo hi"}, adminToken, host, true).messages,
              std::vector<std::string>{"hi"});
    // A plain GET is no handshake.
    EXPECT_EQ(call("GET", "/api/command/", adminToken).status, 400);
}

}  // namespace
}  // namespace corvelle::fm::http
