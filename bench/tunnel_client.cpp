// corvelle-bench-tunnel-client: a tunnel client (proxy::Client) that carries
// every relay stream to 127.0.0.1:<local port>, until SIGINT or SIGTERM.
//
//   corvelle-bench-tunnel-client RELAY CA CERT KEY TOKEN LOCAL_PORT
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "proxy/client.h"

using namespace corvelle;

namespace {

std::string slurp(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: corvelle-bench-tunnel-client RELAY CA CERT KEY TOKEN LOCAL_PORT\n");
        return 2;
    }
    // The signals are taken by sigwait below, in every thread.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    proxy::SetLogger(2, log::Level::Info, log::Logger::Form::Text);
    auto tls = proxy::NewTlsConfig(slurp(argv[2]), slurp(argv[3]), slurp(argv[4]));
    if (!tls) {
        std::fprintf(stderr, "tunnel client: %s\n", tls.error().message().c_str());
        return 1;
    }
    log::Logger quiet(2, log::Level::Warning);
    proxy::ClientOptions options;
    options.yamux.logger = &quiet;
    auto client = proxy::NewClient(
        {argv[1]}, *tls, proxy::fixedLocalAddr(static_cast<unsigned short>(std::atoi(argv[6]))),
        options);
    if (auto r = client->Start(argv[5], false); !r) {
        std::fprintf(stderr, "tunnel client: %s\n", r.error().message().c_str());
        return 1;
    }
    std::printf("connected %s\n", client->Id().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    client->Stop();
    return 0;
}
