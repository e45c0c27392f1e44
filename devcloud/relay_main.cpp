// corvelle-devrelay: the stand-in cloud's relay, for local nodes and tests.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "common/log.h"
#include "devcloud/relay.h"

namespace asio = boost::asio;
using namespace corvelle;

namespace {

const char* kUsage =
    "usage: corvelle-devrelay --state FILE --cert FILE --key FILE --ca FILE\n"
    "                         [--tunnel HOST:PORT] [--visitors HOST:PORT]\n"
    "\n"
    "The relay of the stand-in cloud. Nodes connect to the tunnel port with TLS\n"
    "and a client certificate of the CA, and authenticate with the subdomain of\n"
    "a service in the stand-in cloud's state file. Visitors' HTTP connections on\n"
    "the visitor port reach the node whose subdomain is the first label of the\n"
    "Host header: http://<subdomain>.localhost:<visitor port>/.\n"
    "  --state FILE         devcloud's state file (re-read when it changes)\n"
    "  --cert, --key FILE   the relay's certificate chain and private key (PEM)\n"
    "  --ca FILE            CA of the node certificates (PEM)\n"
    "  --tunnel HOST:PORT   node listener (default 127.0.0.1:45626; port 0: any)\n"
    "  --visitors HOST:PORT visitor listener (default 127.0.0.1:8790; port 0: any)\n"
    "  --port-file FILE     write \"<tunnel port> <visitor port>\" there once listening\n";

}  // namespace

// The exit status tells the cases apart: 2 for a wrong command line, 1 when the relay cannot be
// created or the port file cannot be written, 0 after --help or an orderly end.
int main(int argc, char** argv) {
    devcloud::RelayOptions options;
    std::string portFile;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the argument after the option and moves i onto it, so that the loop does not read
        // it as an option: with --state at index 1 the value is at 2 and the loop goes on at 3. An
        // option that comes last has no value and ends the program.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--state") {
            options.statePath = value();
        } else if (arg == "--cert") {
            options.certFile = value();
        } else if (arg == "--key") {
            options.keyFile = value();
        } else if (arg == "--ca") {
            options.caFile = value();
        } else if (arg == "--tunnel") {
            options.tunnelListen = value();
        } else if (arg == "--visitors") {
            options.visitorListen = value();
        } else if (arg == "--port-file") {
            portFile = value();
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "corvelle-devrelay: unknown argument " << arg << "\n" << kUsage;
            return 2;
        }
    }
    // The four files have no default, unlike the two listeners; an empty value counts as missing.
    if (options.statePath.empty() || options.certFile.empty() || options.keyFile.empty() ||
        options.caFile.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    options.yamux.logger = &log::standard();
    // Only main's thread runs this context, which gives the relay the single thread it needs
    // without a strand. It is declared before the relay and so outlives it.
    asio::io_context io(1);
    auto relay = devcloud::Relay::Create(io.get_executor(), options);
    if (!relay) {
        std::cerr << "corvelle-devrelay: " << relay.error().message() << "\n";
        return 1;
    }
    // Create has bound both ports by now, so these are real numbers even where port 0 was asked
    // for.
    if (!portFile.empty()) {
        const std::string ports = std::to_string((*relay)->tunnelPort()) + " " +
                                  std::to_string((*relay)->visitorPort()) + "\n";
        std::FILE* f = std::fopen(portFile.c_str(), "w");
        // fclose is checked too, because buffered text may reach the disk only there.
        if (!f || std::fputs(ports.c_str(), f) < 0 || std::fclose(f) != 0) {
            std::cerr << "corvelle-devrelay: cannot write " << portFile << "\n";
            return 1;
        }
    }
    std::printf(
        "corvelle-devrelay: nodes on port %u, visitors on http://<subdomain>.localhost:%u/\n",
        (*relay)->tunnelPort(), (*relay)->visitorPort());
    // Standard output is buffered when it is a pipe; without the flush a waiting parent process
    // might not see the line while run() blocks.
    std::fflush(stdout);
    (*relay)->start();
    // SIGTERM and SIGINT end the sessions in order, then the program.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The wait is armed once. A second signal stays queued in the set and does not cut the
    // shutdown short. The references captured here stay valid because main is inside io.run()
    // until the end.
    signals.async_wait([&](boost::system::error_code ec, int) {
        if (ec)
            return;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await (*relay)->stopAndWait(proxy::Clock::now() + std::chrono::seconds(2));
                // Makes run() return even if some connection has outlasted the two seconds and
                // still has work pending.
                io.stop();
            },
            asio::detached);
    });
    io.run();
    return 0;
}
