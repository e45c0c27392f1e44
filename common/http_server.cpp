/*
 * Accepts connections and runs each as a coroutine that reads a request, hands it to the handler,
 * waits for the Reply and writes the answer, until an error or the end of keep-alive. Reply and
 * its shared State join the two sides: whichever thread answers, the response is posted back to
 * the connection's executor and the coroutine resumes there. The accept loop and the sessions hold
 * references to the Impl, so they can outlast the Server object. The form functions at the end
 * work on a finished request and touch no connection.
 */
#include "common/http_server.h"

#include "common/limits.h"
#include "common/log.h"
#include "common/url.h"

#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <mutex>
#include <thread>

namespace corvelle::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because one length then serves both views, which need not end
    // in a NUL.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// A missing field gives an empty string, so callers cannot tell it from a field that was sent
// empty.
std::string ServerRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name))
            return v;
    }
    return {};
}

ServerResponse ServerResponse::text(int status, std::string body) {
    ServerResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    // Keeps browsers from guessing another type, such as HTML, from the text.
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.body = std::move(body);
    return r;
}

// Shared by all copies of one Reply. `deliver` is set until the first answer takes it, so a
// non-empty `deliver` means the request is still unanswered.
struct Reply::State {
    std::mutex mutex;
    std::function<void(ServerResponse)> deliver;

    // Runs when the last copy of the Reply is gone. Without this answer the session would stay
    // suspended in dispatch().
    ~State() {
        if (deliver)
            deliver(ServerResponse::text(500, "Internal Server Error\n"));
    }
};

void Reply::operator()(ServerResponse response) const {
    std::function<void(ServerResponse)> deliver;
    {
        // Taking `deliver` out under the lock lets one caller win when several threads answer;
        // later calls find it empty and do nothing. The explicit nullptr is needed because a
        // moved-from std::function is not guaranteed to be empty.
        std::lock_guard lock(state_->mutex);
        deliver = std::move(state_->deliver);
        state_->deliver = nullptr;
    }
    if (deliver)
        deliver(std::move(response));
}

// The thread is detached and nothing waits for it, so whatever `work` refers to must live until it
// returns. `work` must not throw: an exception that leaves a thread's function ends the program.
void answerOnThread(Reply reply, std::function<ServerResponse()> work) {
    std::thread([reply = std::move(reply), work = std::move(work)] { reply(work()); }).detach();
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    tcp::acceptor acceptor;
    Handler handler;
    ServerOptions options;

    Impl(tcp::acceptor a, Handler h, ServerOptions o)
        : acceptor(std::move(a)), handler(std::move(h)), options(o) {}

    // Suspends the session until the handler's Reply is used or dropped, and returns that
    // response. `request` lives in this coroutine's frame, so the reference to it stays valid
    // while the handler is started.
    asio::awaitable<ServerResponse> dispatch(ServerRequest request) {
        auto ex = co_await asio::this_coro::executor;
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(ServerResponse)>(
            [this, &request, ex](auto completion) {
                using Completion = decltype(completion);
                // The completion can only be moved, while std::function needs a copyable target,
                // so the lambda holds it through a shared pointer.
                auto holder = std::make_shared<Completion>(std::move(completion));
                auto state = std::make_shared<Reply::State>();
                // The post brings the resumption back to the connection's executor. It also keeps
                // a handler that answers at once from resuming the session inside its own call.
                state->deliver = [holder, ex](ServerResponse r) {
                    asio::post(ex,
                               [holder, r = std::move(r)]() mutable { (*holder)(std::move(r)); });
                };
                // The only reference to the state moves into the Reply. If one were kept here,
                // dropping the Reply would not run ~State and no 500 would be sent.
                handler(std::move(request), Reply(std::move(state)));
            },
            asio::use_awaitable);
    }

    // Cancels the socket's operations when `limit` passes before the
    // returned guard is dropped.
    struct Deadline {
        asio::steady_timer timer;
        bool active = true;
    };
    // The guard holds a null pointer with a deleter, which std::shared_ptr still runs when the
    // guard is reset or goes out of scope. `socket` is kept by reference, so the guard must be
    // dropped before the socket is destroyed.
    static std::shared_ptr<void> deadline(tcp::socket& socket, std::chrono::milliseconds limit) {
        auto state =
            std::make_shared<Deadline>(Deadline{asio::steady_timer(socket.get_executor(), limit)});
        state->timer.async_wait([state, &socket](boost::system::error_code ec) {
            // Cancelling a timer cannot withdraw a handler that is already queued with success.
            // `active` stops such a late handler from cancelling the socket's next operation.
            if (!ec && state->active) {
                boost::system::error_code ignored;
                socket.cancel(ignored);
            }
        });
        return std::shared_ptr<void>(nullptr, [state](void*) {
            state->active = false;
            state->timer.cancel();
        });
    }

    // `self` keeps the server alive for as long as its connections run.
    asio::awaitable<void> session([[maybe_unused]] std::shared_ptr<Impl> self, tcp::socket socket) {
        // Declared outside the loop because a read may take in bytes of the following request,
        // which the next round must find here. The parser is made anew each round, since it
        // handles a single message.
        beast::flat_buffer buffer;
        std::string remote;
        boost::system::error_code ec;
        auto endpoint = socket.remote_endpoint(ec);
        if (!ec)
            remote = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(options.bodyLimit);
            parser.header_limit(64 * 1024);
            // This limit covers the wait for a request as well as its arrival, so it also ends
            // idle keep-alive connections.
            auto reading = deadline(socket, options.timeout);
            auto [rerr, n] = co_await bhttp::async_read(socket, buffer, parser,
                                                        asio::as_tuple(asio::use_awaitable));
            (void)n;
            // Ends the limit before the handler runs; otherwise the handler's own time would count
            // and the timer could cancel the socket meanwhile.
            reading.reset();
            if (rerr == bhttp::error::body_limit) {
                auto res = ServerResponse::text(413, "Request Entity Too Large\n");
                bhttp::response<bhttp::string_body> out{bhttp::status::payload_too_large, 11};
                for (const auto& [k, v] : res.headers)
                    out.set(k, v);
                out.body() = res.body;
                // The rest of the oversized body is still unread, so the next request could not be
                // located on this connection.
                out.keep_alive(false);
                out.prepare_payload();
                co_await bhttp::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
                break;
            }
            if (rerr) {
                // These codes mean that the peer has gone or the time limit cancelled the read, so
                // the connection closes without an answer. Other errors, such as a malformed
                // request or headers over 64 KiB, get a 400.
                if (rerr != bhttp::error::end_of_stream && rerr != asio::error::eof &&
                    rerr != asio::error::connection_reset &&
                    rerr != asio::error::operation_aborted) {
                    auto res = ServerResponse::text(400, "400 Bad Request");
                    bhttp::response<bhttp::string_body> out{bhttp::status::bad_request, 11};
                    for (const auto& [k, v] : res.headers)
                        out.set(k, v);
                    out.body() = res.body;
                    out.keep_alive(false);
                    out.prepare_payload();
                    co_await bhttp::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
                }
                break;
            }
            auto& req = parser.get();
            ServerRequest request;
            request.method = std::string(req.method_string());
            request.target = std::string(req.target());
            // "/a?b=1" gives path "/a" and query "b=1". Without a "?", q is npos, substr(0, q)
            // takes the whole target and the query stays empty.
            auto q = request.target.find('?');
            request.path = request.target.substr(0, q);
            if (q != std::string::npos)
                request.query = request.target.substr(q + 1);
            for (const auto& field : req) {
                request.headers.emplace_back(std::string(field.name_string()),
                                             std::string(field.value()));
            }
            request.body = std::move(req.body());
            request.remoteAddress = remote;
            bool keepAlive = req.keep_alive();
            unsigned version = req.version();

            ServerResponse response = co_await dispatch(std::move(request));
            if (response.closeConnection)
                break;
            bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status),
                                                    version};
            // insert() keeps repeated fields, so a response can carry several Set-Cookie headers;
            // set() would leave just the last.
            for (const auto& [k, v] : response.headers)
                out.insert(k, v);
            out.body() = std::move(response.body);
            out.keep_alive(keepAlive);
            // Derives Content-Length from the body, so it must come after the body is in place.
            out.prepare_payload();
            // The write gets a full time limit of its own, so a client that stops reading cannot
            // hold the session forever.
            auto writing = deadline(socket, options.timeout);
            auto [werr, wn] =
                co_await bhttp::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
            (void)wn;
            if (werr || !keepAlive)
                break;
        }
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
    }

    // `self` is taken when the loop is made, not when it first runs: the
    // server may be gone by then, and the loop must keep what it uses.
    asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self,
                                     std::function<void(Error)> onStop) {
        bool shortage = false;  // the last accept failed for want of descriptors
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // stop() cancels a pending accept, which gives operation_aborted. If it is called
                // during the back-off below, the next accept fails with another code, and
                // is_open() tells that case apart.
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
                    if (onStop)
                        onStop(Error("server stopped", ec));
                    co_return;
                }
                // The peer gave up before its connection was accepted; the acceptor itself still
                // works.
                if (ec == asio::error::connection_aborted)
                    continue;
                // Too many open files and the like pass as connections close;
                // until then the pending connection would fail again at once.
                if (limits::isAcceptShortage(ec)) {
                    // One warning per run of failures: five shortages in a row log once, and a
                    // successful accept re-arms it.
                    if (!shortage)
                        log::warning("http accept error", {log::errorField(ec.message())});
                    shortage = true;
                    asio::steady_timer wait(acceptor.get_executor(), limits::kAcceptBackoff);
                    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
                    continue;
                }
                if (onStop)
                    onStop(Error("accept: " + ec.message(), ec));
                co_return;
            }
            shortage = false;
            // Each session runs on its own, so a slow connection does not delay the next accept.
            asio::co_spawn(acceptor.get_executor(), self->session(self, std::move(socket)),
                           asio::detached);
        }
    }
};

Server::Server(tcp::acceptor acceptor, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(acceptor), std::move(handler), options)) {}

Server::~Server() = default;

// The loop receives its own reference to the Impl, so destroying the Server does not end
// accepting; stop() does.
void Server::start(std::function<void(Error)> onStop) {
    asio::co_spawn(impl_->acceptor.get_executor(), impl_->acceptLoop(impl_, std::move(onStop)),
                   asio::detached);
}

// Closes the acceptor alone. Sessions already running go on until their connections end.
void Server::stop() {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

namespace {

// The value of parameter `param` in a header value such as
// `multipart/form-data; boundary=xyz`.
std::string headerParam(std::string_view value, std::string_view param) {
    size_t pos = 0;
    // In `multipart/form-data; boundary=xyz` the ";" is at 19, the name starts at 21 and "=" is at
    // 29, so the name is "boundary" and the value "xyz". On a mismatch the search goes on from the
    // name to the next ";".
    while ((pos = value.find(';', pos)) != std::string_view::npos) {
        ++pos;
        while (pos < value.size() && value[pos] == ' ')
            ++pos;
        auto eq = value.find('=', pos);
        if (eq == std::string_view::npos)
            break;
        if (iequals(value.substr(pos, eq - pos), param)) {
            auto rest = value.substr(eq + 1);
            if (!rest.empty() && rest.front() == '"') {
                auto close = rest.find('"', 1);
                // For `"ab"` the closing quote is at 3, so 3 - 1 = 2 characters are taken from
                // position 1. Without a closing quote the rest of the header is the value.
                return std::string(rest.substr(
                    1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            }
            return std::string(rest.substr(0, rest.find(';')));
        }
    }
    return {};
}

// Walks the parts from delimiter to delimiter and returns the content of the first matching one. A
// body that ends early gives nullopt, the same as a missing name, which lets formValue go on to
// the query.
std::optional<std::string> multipartValue(std::string_view body, std::string_view boundary,
                                          std::string_view name) {
    // With an empty boundary the delimiter would be a bare "--", which ordinary content can
    // contain.
    if (boundary.empty())
        return std::nullopt;
    std::string delimiter = "--" + std::string(boundary);
    size_t pos = body.find(delimiter);
    while (pos != std::string_view::npos) {
        pos += delimiter.size();
        // "--" directly after a delimiter marks the end of the whole body.
        if (body.substr(pos, 2) == "--")
            return std::nullopt;
        if (body.substr(pos, 2) == "\r\n")
            pos += 2;
        auto headerEnd = body.find("\r\n\r\n", pos);
        if (headerEnd == std::string_view::npos)
            return std::nullopt;
        std::string_view headers = body.substr(pos, headerEnd - pos);
        size_t contentStart = headerEnd + 4;
        // The line break before a delimiter belongs to the delimiter, so it is searched for with
        // it and stays out of the value.
        size_t next = body.find("\r\n" + delimiter, contentStart);
        if (next == std::string_view::npos)
            return std::nullopt;
        std::string partName, fileName;
        size_t lineStart = 0;
        while (lineStart < headers.size()) {
            size_t lineEnd = headers.find("\r\n", lineStart);
            if (lineEnd == std::string_view::npos)
                lineEnd = headers.size();
            std::string_view line = headers.substr(lineStart, lineEnd - lineStart);
            auto colon = line.find(':');
            if (colon != std::string_view::npos &&
                iequals(line.substr(0, colon), "Content-Disposition")) {
                std::string v(line.substr(colon + 1));
                partName = headerParam(v, "name");
                fileName = headerParam(v, "filename");
            }
            // `headers` stops before the blank line, so its last line has no "\r\n". lineStart
            // then passes the end and the loop stops.
            lineStart = lineEnd + 2;
        }
        // A part with a file name is an upload, not a form value, and is passed over even if its
        // name matches.
        if (partName == name && fileName.empty()) {
            return std::string(body.substr(contentStart, next - contentStart));
        }
        // Skips the "\r\n" so that pos is again at the start of a delimiter, as the top of the
        // loop expects.
        pos = next + 2;
    }
    return std::nullopt;
}

}  // namespace

std::string formValue(const ServerRequest& request, std::string_view name) {
    if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        std::string type = request.header("Content-Type");
        // Cuts off parameters such as "; charset=utf-8", and the loop below drops spaces left
        // before the ";".
        std::string_view media = std::string_view(type).substr(0, type.find(';'));
        while (!media.empty() && media.back() == ' ')
            media.remove_suffix(1);
        std::optional<std::string> value;
        if (iequals(media, "application/x-www-form-urlencoded")) {
            value = url::formField(request.body, name);
        } else if (iequals(media, "multipart/form-data")) {
            value = multipartValue(request.body, headerParam(type, "boundary"), name);
        }
        // Tests whether the field was found, not whether it has text: an empty body field still
        // wins over the query.
        if (value)
            return *value;
    }
    return url::formField(request.query, name).value_or(std::string());
}

}  // namespace corvelle::http
