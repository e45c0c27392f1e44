// Process: serves one cloud file service (or sync service) of this machine.
//
//   Process SERVICE_ID DATA_DIR DATABASE_DIR
#include <malloc.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "Process/bootstrap/bootstrap.h"
#include "Process/filemanager/http/handler.h"
#include "Process/filemanager/http/server.h"
#include "Process/filemanager/scopedfs/scopedfs.h"
#include "Process/filemanager/storage/storage.h"
#include "Process/filemanager/thumbs/thumbs.h"
#include "Process/vantor/instance.h"
#include "Process/vantor/webdav.h"
#include "Process/vantor_utils/vantor_utils.h"
#include "common/limits.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/settings.h"

namespace asio = boost::asio;
using namespace corvelle;

namespace {

// Never returns: log::fatal ends the process on both paths. The cause is optional and becomes a
// log field of its own when present.
[[noreturn]] void die(const bootstrap::Fatal& f) {
    if (f.cause)
        log::fatal(f.message, {log::errorField(*f.cause)});
    log::fatal(f.message);
}

// The argument what is used just for the message when no file is configured, such as "no relay CA
// certificate configured". A configured file that cannot be read gives readFile's own error.
Result<std::string> readPem(const std::string& file, const char* what) {
    if (file.empty())
        return fail(std::string("no ") + what + " configured");
    return readFile(file);
}

// With no relay endpoints this returns before any PEM file is looked at, so a machine that serves
// locally needs no certificates. With at least one endpoint all three files are required. They are
// all read first, and the error returned is the first one in the order CA, certificate, key.
Result<vantor::TunnelSettings> tunnelSettings(const DeploySettings& settings) {
    vantor::TunnelSettings tunnel;
    tunnel.serverAddrs = settings.relayEndpoints;
    if (tunnel.serverAddrs.empty())
        return tunnel;
    auto ca = readPem(settings.relayCaFile, "relay CA certificate");
    auto cert = readPem(settings.tunnelCertFile, "tunnel client certificate");
    auto key = readPem(settings.tunnelKeyFile, "tunnel client key");
    if (!ca)
        return fail(ca.error());
    if (!cert)
        return fail(cert.error());
    if (!key)
        return fail(key.error());
    tunnel.rootCaPem = std::move(*ca);
    tunnel.certPem = std::move(*cert);
    tunnel.keyPem = std::move(*key);
    return tunnel;
}

// A listener on all interfaces (IPv6 with IPv4 mapped where the system has
// it) at a port the system chooses.
Result<asio::ip::tcp::acceptor> listenAnywhere(asio::io_context& io) {
    // Shared by both attempts: each step runs only while it is clear, and after the loop it holds
    // the error of the last attempt.
    boost::system::error_code ec;
    // IPv6 comes first because that one socket can take IPv4 visitors too. The plain IPv4 address
    // is tried only when some step for IPv6 failed.
    for (auto address : {asio::ip::address(asio::ip::address_v6::any()),
                         asio::ip::address(asio::ip::address_v4::any())}) {
        // Made anew for each address, so a socket left half set up by a failed attempt is closed
        // before the next one.
        asio::ip::tcp::acceptor acceptor(io);
        asio::ip::tcp::endpoint endpoint(address, 0);
        acceptor.open(endpoint.protocol(), ec);
        // This has to come before bind, since the system does not let the option change on a bound
        // socket.
        if (!ec && address.is_v6())
            acceptor.set_option(asio::ip::v6_only(false), ec);
        if (!ec)
            acceptor.bind(endpoint, ec);
        if (!ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec)
            return acceptor;
    }
    // Reached only when both addresses failed, so the message tells of the IPv4 attempt.
    return fail("listen tcp :0: " + ec.message(), ec);
}

// Entries that the sweep of leftover temporaries looks at, at most: a few
// seconds of directory reading, in the background.
constexpr size_t kSweepBudget = 2'000'000;

// Clears, in the background, what writes of an earlier run of this service
// left below root when they were stopped. The database lock is held by now,
// so no other run writes there.
void sweepTemporaries(std::string root) {
    // Taken before the thread starts and before the server accepts any write, so the sweep gets a
    // time that lies ahead of this run's uploads. The coarse clock matches the one Linux stamps
    // files with; a finer clock could run slightly ahead of the stamp of a file made just after.
    struct timespec started {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &started);
    // The thread owns its copies of root and started, because the caller returns at once. It is
    // detached, so nothing waits for it and a failure is only logged.
    std::thread([root = std::move(root), started] {
        auto swept = fm::scopedfs::SweepTemporaries(root, started, kSweepBudget);
        if (!swept) {
            // A root that does not exist has nothing to clear, so that case passes without a
            // warning.
            if (!swept.error().is(std::errc::no_such_file_or_directory))
                log::warning("sweep temporaries error", {log::errorField(swept.error())});
            return;
        }
        log::info("swept temporaries", {{"complete", swept->complete ? "true" : "false"},
                                        {"removed", std::to_string(swept->removed)},
                                        {"restored", std::to_string(swept->restored)}});
    }).detach();
}

}  // namespace

// The order of the steps matters: the settings lead to the cloud, the cloud record decides the
// paths, the paths locate the database, and the listener's port is needed by the tunnel. A step
// whose result is used below must end the process on failure, as the results are dereferenced
// without a further check.
int main(int argc, char** argv) {
    ::umask(0);
    // One heap arena per processor instead of glibc's eight: handler threads
    // come and go with the load, and the memory of a burst is only returned
    // to the system when few arenas hold it.
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
    // argv[0] counts too, so three arguments give argc 4. Further arguments are ignored.
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s SERVICE_ID DATA_DIR DATABASE_DIR\n"
                     "Serves one file or sync service of this machine; started by Service.\n",
                     argc > 0 ? argv[0] : "Process");
        return 2;
    }
    // Every visitor connection takes a descriptor.
    if (auto raised = limits::raiseOpenFileLimit(); !raised)
        log::warning("raise open file limit error", {log::errorField(raised.error())});
    int64_t serviceId = bootstrap::parseServiceId(argv[1]);
    std::string dataDir = argv[2];
    std::string dbDir = argv[3];

    auto install = installDir();
    if (!install)
        log::fatal("get executable file error", {log::errorField(install.error())});
    auto settings = loadDeploySettings(*install);
    if (!settings)
        log::fatal("read settings file error", {log::errorField(settings.error())});
    // Must precede GetServiceDetail below, the first request to the cloud.
    vantor_utils::Configure(settings->cloudApiUrl, settings->cloudDomainSuffix);

    auto machine = machineCode();
    if (!machine)
        log::fatal("get machine id error", {log::errorField(machine.error())});

    auto record = vantor_utils::GetServiceDetail(*machine, serviceId);
    if (!record)
        log::fatal("get service detail error", {log::errorField(record.error())});
    // Filled by handleServiceType, but applied only further down, once the record storage is open.
    bootstrap::UpgradeAccount account;
    if (auto handled =
            bootstrap::handleServiceType(*record, *machine, account, bootstrap::realCloud());
        !handled) {
        die(handled.error());
    }

    // Can be worked out only now, because the paths depend on the subdomain in the fetched record.
    auto paths =
        bootstrap::servicePaths(dataDir, dbDir, record->Subdomain, settings->cloudDomainSuffix);
    // Other service types skip this step. A failure here is logged and ends the process with
    // status 0 instead of going through log::fatal.
    if (record->ServiceTypeId == vantor_utils::ServiceBasicTypeId) {
        if (auto prepared = bootstrap::prepareServePath(paths); !prepared) {
            log::error("create serve path error", {log::errorField(prepared.error())});
            return 0;
        }
    }

    // Asked before the database is opened, since opening creates a missing file and the first run
    // could no longer be told from later ones.
    auto exists = bootstrap::dbExist(paths.databasePath);
    if (!exists)
        log::fatal("check database exist error", {log::errorField(exists.error())});
    auto db = fm::storage::Database::open(paths.databasePath);
    if (!db)
        log::fatal("could not open the database", {log::errorField(db.error())});
    auto store = fm::storage::NewStorage(*db);
    if (!store)
        log::fatal("could not create the record storage", {log::errorField(store.error())});
    sweepTemporaries(paths.servePath);
    // First run only: a database that was already there keeps its users and passwords, whatever
    // adminPassword says now.
    if (!*exists) {
        bool generated = false;
        auto password = bootstrap::initialAdminPassword(
            settings->adminPassword, paths.databasePath + ".admin-password", &generated);
        if (!password)
            log::fatal("quick setup error", {log::errorField(password.error())});
        if (auto setup = bootstrap::quickSetup(*store, *password); !setup)
            log::fatal("quick setup error", {log::errorField(setup.error())});
        // The log names the file that holds a generated password, not the password itself. A
        // password that was not generated is not mentioned.
        if (generated) {
            log::info("initial password of the user admin written to " + paths.databasePath +
                      ".admin-password");
        }
    }
    // UpdateWebdav reads the settings record before changing it, so the account is replaced while
    // the enable switch keeps its stored value.
    if (account.upgrade) {
        if (auto updated = store->Vantor->UpdateWebdav(account.Username, account.Password);
            !updated) {
            log::fatal("update webdav account error", {log::errorField(updated.error())});
        }
    }

    // The hint 1 tells asio that a single thread runs this context, which is the io.run() at the
    // end of main.
    asio::io_context io(1);
    // Opened before the tunnel starts, because the tunnel needs the chosen port. The socket
    // already listens, so connections that come in before the server starts wait in the system's
    // backlog.
    auto acceptor = listenAnywhere(io);
    if (!acceptor)
        log::fatal("create http listener error", {log::errorField(acceptor.error())});
    // Read while the acceptor is still owned here; it is moved into the server below.
    auto local = acceptor->local_endpoint();
    std::string host = local.address().to_string();
    std::string port = std::to_string(local.port());
    std::string address = (local.address().is_v6() ? "[" + host + "]" : host) + ":" + port;

    auto tunnel = tunnelSettings(*settings);
    if (!tunnel)
        log::fatal("init service package error", {log::errorField(tunnel.error())});
    if (auto init = vantor::Init(port, *machine, paths.servePath, *record, *tunnel); !init)
        log::fatal("init service package error", {log::errorField(init.error())});

    // Filled in completely before NewHandler gets it. The WebDAV handler shares the limiter in
    // env->logins, so its sign-in tries are counted in the same place as those of other users of
    // the environment.
    auto env = std::make_shared<fm::http::Environment>();
    env->store = *store;
    env->server.Root = paths.servePath;
    env->server.Port = port;
    env->server.Address = host;
    env->webdav = vantor::webdavHandler(store->Vantor, paths.servePath, env->logins);
    env->thumbs =
        std::make_shared<fm::thumbs::Thumbnails>(fm::thumbs::Options{.dir = paths.thumbsPath});
    // Works on the process-wide instance, which vantor::Init has filled above.
    env->node = vantor::InstanceNode();
    auto handler = fm::http::NewHandler(env);
    if (!handler)
        log::fatal("create http handler error", {log::errorField(handler.error())});

    log::info("Listening on " + address);
    fm::http::Server server(std::move(*acceptor), handler->handler,
                            fm::http::ServerOptions::fromEnvironment(), handler->quick);
    // An error reported by the server ends the whole process.
    server.start([&](Error err) { log::fatal("serve http error", {log::errorField(err)}); });
    // Blocks for as long as the context has work. Coming back from it is not a normal end, hence
    // the status 1.
    io.run();
    return 1;
}
