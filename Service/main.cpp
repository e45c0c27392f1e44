// Service: the background system service of a Corvelle node.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

#include "Service/control_api.h"
#include "Service/flags.h"
#include "Service/instance.h"
#include "Service/service.h"
#include "Service/syncthing/syncthing.h"
#include "Service/vantor.h"
#include "common/limits.h"
#include "common/log.h"
#include "common/paths.h"

namespace asio = boost::asio;
using namespace corvelle;
using namespace corvelle::service;

namespace {

const std::vector<FlagSpec> kFlags = {
    {"writeConf", true, "write configure file"},
    {"writeDataDir", false, "write data directory"},
    {"writeIsLogging", true, "write is logging"},
    {"writeOs", false, "write os"},
};

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// <executable base name>-YYYY-MM-DD-HH-MM-SS.log in the install directory.
std::string logFileName(const std::string& executable) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &tm);
    return baseName(executable) + "-" + stamp + ".log";
}

// Whether another instance answers the ping at the port of the port file.
bool anotherInstanceServes(Instance& inst) {
    auto port = readFile(joinPath(inst.installDir, "port"));
    if (!port)
        return false;
    http::Request ping;
    ping.url = "http://127.0.0.1:" + *port + pingRoute;
    ping.timeout = std::chrono::seconds(3);
    auto answer = inst.httpClient.perform(ping);
    return answer && answer->body == pongResp;
}

void registrationLoop() {
    auto pause = [] { std::this_thread::sleep_for(std::chrono::seconds(3)); };
    for (;;) {
        if (!loadResourceServices()) {
            if (!createResource())
                pause();
            continue;
        }
        bool upgraded = false;
        {
            auto& inst = instance();
            std::vector<std::pair<int64_t, std::string>> toUpgrade;
            {
                std::shared_lock lock(inst.mutex);
                if (inst.services) {
                    for (const auto& s : *inst.services) {
                        if (cloud::needsSyncUpgrade(s->record.ServiceTypeId, s->record.Subdomain)) {
                            toUpgrade.emplace_back(s->record.Id, s->record.Subdomain);
                        }
                    }
                }
            }
            for (const auto& [id, subdomain] : toUpgrade) {
                (void)inst.cloud->upgradeSyncService(inst.machineCode, id);
                upgraded = true;
            }
        }
        if (!upgraded)
            return;
        if (loadResourceServices())
            return;
        if (!createResource())
            pause();
    }
}

// The port file, service.yaml and the log files are read by the launcher and
// the file services but written by this service alone: nobody else may change
// where the launcher sends its requests or what the next start reads. The
// mode is set on existing files too (an older version made them 0666).
constexpr mode_t kSharedFileMode = 0644;

Result<void> writeSharedFile(const std::string& path, std::string_view content) {
    CORVELLE_TRY(writeFile(path, content, kSharedFileMode));
    if (::chmod(path.c_str(), kSharedFileMode) != 0)
        return failErrno("chmod " + path, errno);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // The sync engine's listen ports are chosen before anything else.
    auto syncPorts = probeSyncPorts();
    // 1. Command line.
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string program = argc > 0 ? argv[0] : "Service";
    auto parsed = parseFlags(kFlags, args);
    if (auto* err = std::get_if<FlagError>(&parsed)) {
        if (!err->message.empty())
            std::cerr << err->message << "\n";
        std::cerr << flagUsage(program, kFlags);
        return 2;
    }
    const auto& flags = std::get<ParsedFlags>(parsed);

    // 2. Files and directories get exactly the modes we ask for.
    ::umask(0);
    if (auto raised = limits::raiseOpenFileLimit(); !raised)
        log::warning("raise open file limit error", {log::errorField(raised.error())});

    auto& inst = instance();
    // 3. Install directory.
    auto exe = executablePath();
    auto dir = installDir();
    if (!exe || !dir)
        log::fatal("get executable file error", {log::errorField(exe ? dir.error() : exe.error())});
    inst.installDir = *dir;
    log::debug("installDir=" + inst.installDir);

    // 4. Machine code.
    auto code = machineCode();
    if (!code)
        log::fatal("get machine code error", {log::errorField(code.error())});
    inst.machineCode = *code;
    log::debug("machineCode=" + inst.machineCode);

    // 5. -writeConf: write service.yaml and stop.
    if (flags.has("writeConf") && flags.get("writeConf") == "true") {
        Conf conf{flags.get("writeDataDir"), flags.get("writeIsLogging") == "true",
                  flags.get("writeOs")};
        (void)writeSharedFile(confPath(inst.installDir), encodeConf(conf));
        return 0;
    }

    // 6. service.yaml.
    auto confText = readFile(confPath(inst.installDir));
    if (!confText)
        log::fatal("main read configure file error", {log::errorField(confText.error())});
    auto conf = parseConf(*confText);
    if (!conf)
        log::fatal("unmarshal configure yaml file error", {log::errorField(conf.error())});
    inst.Conf = *conf;

    // 7. Logging to a file of its own when asked.
    inst.logFile = 2;
    if (inst.Conf.IsLogging) {
        std::string path = joinPath(inst.installDir, logFileName(*exe));
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kSharedFileMode);
        if (fd >= 0) {
            inst.logFile = fd;
            log::standard().setOutput(fd);
        }
    }
    // 8. Debug level, key=value lines.
    log::standard().setLevel(log::Level::Debug);

    auto settings = loadDeploySettings(inst.installDir);
    if (!settings)
        log::fatal("main read settings file error", {log::errorField(settings.error())});
    inst.settings = *settings;
    inst.dbDir = databaseDir();
    inst.cloud = std::make_unique<cloud::Client>(inst.settings.cloudApiUrl, inst.httpClient);

    // 9. Single instance.
    if (anotherInstanceServes(inst))
        return 0;

    // 10. Loopback listener on a port the system picks.
    asio::io_context io(1);
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        log::fatal("main create random tcp listener error", {log::errorField(ec.message())});

    // 11. The port file.
    auto written = writeSharedFile(joinPath(inst.installDir, "port"),
                                   std::to_string(acceptor.local_endpoint().port()));
    if (!written)
        log::fatal("main write port to file error", {log::errorField(written.error())});

    // 12. Until the cloud has given us our services.
    registrationLoop();

    // 13. The sync engine.
    if (!syncPorts) {
        log::fatal("main probe syncthing listen port error", {log::errorField(syncPorts.error())});
    }
    if (auto started = startSyncthingProcess(*syncPorts); !started) {
        log::fatal("main start syncthing process error", {log::errorField(started.error())});
    }

    // 14. One supervised Process per started service.
    {
        std::shared_lock lock(inst.mutex);
        if (inst.services) {
            for (const auto& s : *inst.services) {
                if (s->record.Started != 0)
                    superviseOnThread(s);
            }
        }
    }

    // 15. The control API.
    http::Server server(std::move(acceptor), controlApi);
    server.start([](Error err) { log::fatal("main http serve error", {log::errorField(err)}); });
    io.run();
    log::fatal("main http serve error", {log::errorField("server stopped")});
}
