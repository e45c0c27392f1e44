// A file manager HTTP server on a background thread, for tests.
#pragma once

#include <boost/asio/io_context.hpp>

#include <thread>

#include "Process/filemanager/http/server.h"

namespace corvelle::fm::http::testing {

// The constructor returns with the server listening, and the destructor ends the thread.
class RunningServer {
  public:
    explicit RunningServer(Handler handler, QuickHandler quick = {},
                           ServerOptions options = {.workers = 4}) {
        // Port 0 lets the system choose a free port, so tests can run side by side. It must be
        // read before the acceptor is moved away.
        boost::asio::ip::tcp::acceptor acceptor(io_,
                                                {boost::asio::ip::make_address("127.0.0.1"), 0});
        port_ = acceptor.local_endpoint().port();
        server_ = std::make_unique<Server>(std::move(acceptor), std::move(handler), options,
                                           std::move(quick));
        server_->start({});
        // Started after start(), because run() returns at once when the context has no work.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RunningServer() {
        server_.reset();  // handlers finish their I/O while the network thread runs
        io_.stop();
        // Destroying a thread that was not joined would end the program.
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    unsigned short port() const { return port_; }

  private:
    boost::asio::io_context io_;
    unsigned short port_ = 0;
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

}  // namespace corvelle::fm::http::testing
