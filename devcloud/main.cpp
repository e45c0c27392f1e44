// devcloud: a stand-in for the cloud account service, for local nodes and tests.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/paths.h"
#include "devcloud/cloud_api.h"

namespace asio = boost::asio;
using namespace corvelle;

namespace {

const char* kUsage =
    "usage: devcloud --state FILE [--listen HOST:PORT] [--port-file FILE]\n"
    "\n"
    "Serves the cloud API that Corvelle's programs call, from a JSON state file\n"
    "that may be edited while it runs (it is re-read when it changes).\n"
    "  --state FILE       state file; created with an empty state when missing\n"
    "  --listen HOST:PORT address to listen on (default 127.0.0.1:0, any free port)\n"
    "  --port-file FILE   write the chosen port there once listening\n"
    "\n"
    "Besides the cloud's own paths it serves, for tests and people:\n"
    "  GET|PUT /_devcloud/state                  the whole state\n"
    "  POST    /_devcloud/resource/<code>/services  add or replace a service record\n"
    "  POST    /_devcloud/faults                 "
    "{\"match\":\"/resource/\",\"mode\":\"status|garbage|close|hang\",\n"
    "                                             \"status\":500,\"seconds\":0,\"count\":1}\n"
    "  GET|DELETE /_devcloud/requests            requests received so far\n";

}  // namespace

int main(int argc, char** argv) {
    std::string statePath, listen = "127.0.0.1:0", portFile;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the argument after the current option and advances i, so the loop does not read
        // the value as an option. With "--state" as the last argument it prints the usage and
        // exits with 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--state") {
            statePath = value();
        } else if (arg == "--listen") {
            listen = value();
        } else if (arg == "--port-file") {
            portFile = value();
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "devcloud: unknown argument " << arg << "\n" << kUsage;
            return 2;
        }
    }
    if (statePath.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    devcloud::CloudState state(statePath);
    // Loading comes before listening, so a state file that cannot be used ends the program with 1
    // before a port is opened.
    if (auto loaded = state.load(); !loaded) {
        std::cerr << "devcloud: " << loaded.error().message() << "\n";
        return 1;
    }
    // The last colon separates the port, so the host may contain colons itself: "::1:8080" gives
    // "::1" and 8080.
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << "devcloud: --listen wants HOST:PORT\n";
        return 2;
    }
    asio::io_context io(1);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(listen.substr(0, colon), ec);
    if (ec) {
        std::cerr << "devcloud: bad listen address " << listen << "\n";
        return 2;
    }
    asio::ip::tcp::acceptor acceptor(io);
    asio::ip::tcp::endpoint endpoint(
        address, static_cast<unsigned short>(std::atoi(listen.c_str() + colon + 1)));
    // Each step runs only if the ones before it succeeded, so ec still holds the first failure
    // when it is checked once below.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "devcloud: listen on " << listen << ": " << ec.message() << "\n";
        return 1;
    }
    // Asked of the socket, not taken from the argument, because port 0 lets the system choose.
    auto port = acceptor.local_endpoint().port();
    if (!portFile.empty()) {
        // Written only after listen() succeeded, so a program that waits for this file can connect
        // as soon as it reads the port.
        if (auto w = writeFile(portFile, std::to_string(port), 0644); !w) {
            std::cerr << "devcloud: " << w.error().message() << "\n";
            return 1;
        }
    }
    std::printf("devcloud listening on http://%s:%u\n", listen.substr(0, colon).c_str(), port);
    // Output to a pipe or file is buffered, and io.run() may block for long; without the flush a
    // waiting reader would not see the line.
    std::fflush(stdout);

    devcloud::CloudApi api(state);
    // std::ref is needed because CloudApi holds a mutex and cannot be copied; api must therefore
    // outlive the server, which the declaration order ensures. The body limit is 4 * 1048576 =
    // 4194304 bytes.
    http::Server server(std::move(acceptor), std::ref(api), {.bodyLimit = 4 << 20});
    int rc = 0;
    // An error passed here stops io, so that run() returns and main ends with 1 instead of 0.
    server.start([&](Error err) {
        std::cerr << "devcloud: " << err.message() << "\n";
        rc = 1;
        io.stop();
    });
    io.run();
    return rc;
}
