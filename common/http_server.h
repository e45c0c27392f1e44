// A small HTTP/1.1 server for the programs' local APIs (Service control API,
// the stand-in cloud). Connections run as coroutines on one io_context; a
// handler answers through a Reply, either at once or later from any thread,
// so slow work can run elsewhere without holding up the network.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvelle::http {

struct ServerRequest {
    std::string method;  // as sent ("GET", "POST", ...)
    std::string target;  // the raw request target
    std::string path;    // target up to "?", not decoded
    std::string query;   // after "?", not decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string remoteAddress;

    std::string header(std::string_view name) const;  // case-insensitive, first match
};

struct ServerResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closeConnection = false;  // close instead of answering (fault simulation)

    static ServerResponse text(int status, std::string body);
};

// Sends the answer to one request. Call it once, from any thread; a Reply
// dropped without being called answers 500.
class Reply {
  public:
    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void operator()(ServerResponse response) const;

  private:
    std::shared_ptr<State> state_;
};

using Handler = std::function<void(ServerRequest, Reply)>;

struct ServerOptions {
    size_t bodyLimit = 1 << 20;  // larger bodies answer 413
    // A request must arrive whole, and its answer be taken, within this time
    // (idle keep-alive connections close after it too).
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Serves HTTP on an already listening acceptor until the acceptor fails; the
// error of that failure is the result. Runs on the acceptor's executor.
class Server {
  public:
    Server(boost::asio::ip::tcp::acceptor acceptor, Handler handler, ServerOptions options = {});
    ~Server();
    // Starts accepting; `onStop` receives the error that ended accepting.
    void start(std::function<void(Error)> onStop);
    void stop();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Runs `work` on a thread of its own and answers with its result.
void answerOnThread(Reply reply, std::function<ServerResponse()> work);

// Decoded form fields, in the manner of an HTML form submission: the body
// (application/x-www-form-urlencoded or multipart/form-data) first, then the
// query string. Returns the first value of `name`, or empty.
std::string formValue(const ServerRequest& request, std::string_view name);

}  // namespace corvelle::http
