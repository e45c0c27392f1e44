// Launcher: the desktop program. Hands a deep link's start request to the
// background service, runs once per machine (later launchers pass an
// activation byte through the queue and exit), serves its pages locally and
// shows them in a window with a tray icon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "Launcher/deeplink.h"
#include "Launcher/gui.h"
#include "Launcher/page_server.h"
#include "Launcher/service_api.h"
#include "Launcher/single_instance.h"
#include "common/http_server.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/service_conf.h"
#include "common/settings.h"

using namespace corvelle;
using namespace corvelle::launcher;

namespace {

// vantor-launcher-YYYY-MM-DD-HH-MM-SS.log
std::string logFileName() {
    // Local time to the second, so two launches within one second share a name. A stamp such as
    // 2031-03-07-09-05-02 takes 19 characters plus the terminator, which fits the 32-byte buffer.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &tm);
    return std::string("vantor-launcher-") + stamp + ".log";
}

// $XDG_CACHE_HOME/Corvelle/welcome (default ~/.cache), holding "welcome";
// an existing file is kept, failures are ignored.
void ensureMarkerFile() {
    // A relative or empty XDG_CACHE_HOME is passed over in favour of HOME; with neither usable,
    // nothing is created.
    std::string cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        cache = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        cache = joinPath(home, ".cache");
    else
        return;
    std::string dir = joinPath(cache, "Corvelle");
    ::mkdir(cache.c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    std::string path = joinPath(dir, "welcome");
    // O_EXCL makes the open fail when the file is already there, which is how its content survives
    // later launches. The two mkdir results are not checked because a directory that could not be
    // made shows up here as a failed open.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    (void)!::write(fd, "welcome", 7);
    ::close(fd);
}

}  // namespace

// The order of steps matters. The deep link is posted before the instance lock is tried, so a
// launcher that turns out to be a duplicate has still delivered its request. The page server comes
// after the lock, so a duplicate never opens a port.
int main(int argc, char** argv) {
    // Kept for the programs that ServiceApi starts, and moved into it below, so it must not be
    // read after that.
    std::vector<std::string> userEnv = prepareGuiEnvironment();
    ensureMarkerFile();
    auto install = installDir();
    // The code relies on log::fatal not returning: the following steps dereference the result
    // without another test.
    if (!install)
        log::fatal("main call os.Executable error", {log::errorField(install.error())});
    auto confText = readFile(confPath(*install));
    if (!confText)
        log::fatal("main read configure file error", {log::errorField(confText.error())});
    auto conf = parseConf(*confText);
    if (!conf)
        log::fatal("unmarshal configure yaml file error", {log::errorField(conf.error())});

    // Stays -1 when logging is off or the file cannot be opened; the logger then keeps the output
    // it had, and the closing steps skip the descriptor.
    int logFd = -1;
    if (conf->IsLogging) {
        std::string path = joinPath(*install, logFileName());
        logFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (logFd >= 0)
            log::standard().setOutput(logFd);
    }
    log::standard().setLevel(log::Level::Debug);
    log::standard().setForm(log::Logger::Form::Text);

    // The empty hooks make the constructor fill in the real ones: spawning, sleeping, exiting and
    // the fatal port file error.
    ServiceApi service(*install, conf->DataDir, conf->Os, {}, std::move(userEnv));

    // Used only if this process proves to be a duplicate; it tells the running launcher what to
    // do.
    unsigned char activation = activatePlain;
    if (argc > 1) {
        StartRequest request = parse(argv[1]);
        if (request.start) {
            // This can take seconds, since it pings the service and may start it. An unreadable
            // port file ends the process inside the default hook, so the else branch below handles
            // a service that stayed silent.
            auto address = service.getServiceApiAddr();
            if (address) {
                auto sent = service.postStart(*address, startForm(request));
                if (!sent)
                    log::debug("main send start request error", {log::errorField(sent.error())});
                // Set even when the post failed; the choice depends on an address having been
                // found, not on the outcome of the request.
                activation = activateRefresh;
            } else {
                log::info("main find service api error", {log::errorField(address.error().error)});
            }
        }
    }

    // The lock and the queue key are both derived from this directory and instanceName, so
    // launchers must agree on both values to find each other.
    std::string tmp = tempDir();
    auto lock = InstanceLock::acquire(tmp, instanceName);
    if (!lock) {
        log::info("main quit because of duplicate instance", {log::errorField(lock.error())});
        auto key = queueKeyFor(tmp, instanceName);
        // Stays empty when either the key or the queue is unavailable; the log line below tells
        // the two cases apart. The duplicate exits with 0 in each case.
        std::optional<int> queue;
        if (key)
            if (auto q = openQueue(*key))
                queue = *q;
        if (queue) {
            if (auto sent = sendActivation(*queue, activation); !sent)
                log::debug("main send activation error", {log::errorField(sent.error())});
        } else {
            log::debug("main open mq error",
                       {log::errorField(key ? "no queue" : key.error().message())});
        }
        if (logFd >= 0)
            ::close(logFd);
        return 0;
    }

    // A broken settings file leaves the compiled defaults and the environment.
    auto settings = loadDeploySettings(*install);
    if (!settings)
        log::info("main read deploy settings error", {log::errorField(settings.error())});
    DeploySettings deploy = settings ? *settings : applySettingsEnv(compiledSettings());

    boost::asio::io_context io;
    std::optional<http::Server> pages;
    unsigned short pagePort = 0;
    try {
        // Port 0 lets the kernel pick a free port, and the loopback address keeps the pages off
        // the network. The constructor already listens, so connections made before the io thread
        // runs wait in the backlog.
        boost::asio::ip::tcp::acceptor acceptor(io,
                                                {boost::asio::ip::make_address("127.0.0.1"), 0});
        // Read before the acceptor is moved into the server, as the window needs the number.
        pagePort = acceptor.local_endpoint().port();
        pages.emplace(std::move(acceptor), pageHandler(joinPath(*install, "launcher-gui")));
    } catch (const boost::system::system_error& e) {
        log::fatal("main listen random static file http port error", {log::errorField(e.what())});
    }
    pages->start([](Error) {});
    // The detached thread uses `io` and `pages` from main's stack. That holds because main leaves
    // through _Exit on this path and never destroys them.
    std::thread pageThread([&io] { io.run(); });
    pageThread.detach();

    GuiOptions options;
    options.installDir = *install;
    options.pagePort = pagePort;
    options.domainSuffix = deploy.cloudDomainSuffix;
    options.cloudWebUrl = deploy.cloudWebUrl;
    // Key and queue errors go back to the caller. On success a detached thread owns its own copy
    // of the queue id and the callback, and runs until receiveLoop ends with an error.
    options.createMq = [tmp](std::function<void(unsigned char)> onByte) -> Result<> {
        auto key = queueKeyFor(tmp, instanceName);
        if (!key)
            return fail(key.error());
        auto queue = createQueue(*key);
        if (!queue)
            return fail(queue.error());
        std::thread([q = *queue, onByte = std::move(onByte)] {
            Error ended = receiveLoop(q, onByte);
            log::info("mq receiver stopped", {log::errorField(ended)});
        }).detach();
        return {};
    };
    gui(service, options);

    io.stop();
    // Released by hand because _Exit skips the destructor of `lock`.
    lock->release();
    log::debug("main exit");
    if (logFd >= 0)
        ::close(logFd);
    // Detached helpers (page server, queue receiver, page messages) may still
    // be blocked; end without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(0);
}
