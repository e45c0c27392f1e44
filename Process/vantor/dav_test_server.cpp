// A WebDAV server over one directory, for protocol suites run against the
// real handler: corvelle-dav-test-server <root> <port-file> <user> <password>.
// Listens on 127.0.0.1 at a free port, writes the port to <port-file>, and
// serves "/sync" until it is stopped.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Process/filemanager/http/server.h"
#include "Process/vantor/webdav.h"

namespace {

using namespace corvelle;

class MemoryBackend : public vantor::StorageBackend {
  public:
    explicit MemoryBackend(vantor::Settings s) : settings_(std::move(s)) {}
    Result<vantor::Settings> Get() override { return settings_; }
    Result<> Save(const vantor::Settings& s) override {
        settings_ = s;
        return {};
    }

  private:
    vantor::Settings settings_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <root> <port-file> <user> <password>\n", argv[0]);
        return 2;
    }
    auto store = std::make_shared<vantor::Storage>(std::make_shared<MemoryBackend>(vantor::Settings{
        .WebdavUsername = argv[3], .WebdavPassword = argv[4], .EnableWebdav = true}));
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    fm::http::Server server(std::move(acceptor),
                            vantor::webdavHandler(store, std::string(argv[1])));
    server.start({});
    { std::ofstream(std::string(argv[2]) + ".tmp") << port; }
    std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) {
        server.stop();
        io.stop();
    });
    io.run();
    std::_Exit(0);  // nothing is running any more; skip the orderly teardown
}
