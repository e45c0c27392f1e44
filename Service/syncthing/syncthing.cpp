/*
 * Prepares the Syncthing child process once at start-up and later pushes fresh folders and devices
 * into it while it runs. Start-up edits config.xml on disk, then leaves the engine to a detached
 * relaunch thread; a reload edits the configuration fetched over REST and posts it back. Both fill
 * in folders and devices through the same helper, from the instance's service list. Start-up must
 * come first, because a reload takes the GUI address and API key from the configuration it stored.
 */
#include "Service/syncthing/syncthing.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "Service/instance.h"
#include "Service/service.h"
#include "Service/syncthing/folders.h"
#include "Service/syncthing/rest.h"
#include "Service/vantor.h"
#include "common/log.h"
#include "common/paths.h"

namespace corvelle::service {

namespace {

// Makes the list refresh, fetch, change and post of one reload a unit. It is taken before the
// instance mutex, which the steps inside lock for themselves.
std::mutex syncthingMutex;

// Tries 22000, then port 0, where the system picks. If 22000 is taken, the second pass might get
// 41873 and return that. The socket is closed before returning, so that the engine can bind the
// port itself.
Result<int> probePort() {
    for (int port : {22000, 0}) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return failErrno("socket", errno);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd, 1) == 0) {
            // After a bind to port 0 the address still holds 0, so the chosen port is read back
            // from the socket.
            socklen_t len = sizeof addr;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            ::close(fd);
            return ntohs(addr.sin_port);
        }
        // close may overwrite errno, so the bind or listen error is saved first.
        int err = errno;
        ::close(fd);
        if (port == 0)
            return failErrno("listen tcp 0.0.0.0:0", err);
    }
    return fail("no port");
}

std::vector<std::string> engineEnv(const std::string& home) {
    return {"STMONITORED=1", "HOME=" + home};
}

// The pointers borrow from the list's entries, so the caller must hold the instance mutex while
// using them. An absent list gives an empty vector, just as an empty one does.
std::vector<const cloud::Service*> recordsOf(const ServiceList& list) {
    std::vector<const cloud::Service*> out;
    if (list) {
        for (const auto& s : *list)
            out.push_back(&s->record);
    }
    return out;
}

FolderInputs folderInputs() {
    auto& inst = instance();
    return {inst.machineCode, inst.syncthingSelfId, inst.Conf.DataDir,
            inst.settings.cloudDomainSuffix};
}

void fillFromServices(EngineConfig& config) {
    auto& inst = instance();
    auto inputs = folderInputs();
    std::shared_lock lock(inst.mutex);
    setSyncthingFoldersAndDevices(config, inputs, recordsOf(inst.services));
}

// Takes its strings by value because the detached thread outlives the locals of
// startSyncthingProcess. An error that ends the loop can only be logged, as start-up has already
// returned.
void daemonLoop(std::string executable, std::string home) {
    auto& inst = instance();
    const auto env = engineEnv(home);
    Error err = relaunchForever({executable, "-no-browser", "-home=" + home}, inst.installDir,
                                inst.logFile, &env);
    log::error("startSyncthingProcess::runSyncthingProcess start syncthing process daemon error",
               {log::errorField(err)});
}

}  // namespace

Result<SyncPorts> probeSyncPorts() {
    auto tcp = probePort();
    if (!tcp)
        return fail(tcp.error());
    auto quic = probePort();
    if (!quic)
        return fail(quic.error());
    return SyncPorts{*tcp, *quic};
}

NetworkOptions networkOptions(const SyncPorts& ports, const DeploySettings& settings) {
    NetworkOptions o;
    o.listenAddresses.push_back("tcp://0.0.0.0:" + std::to_string(ports.tcp));
    o.listenAddresses.push_back("quic://0.0.0.0:" + std::to_string(ports.quic));
    // Two relays give four listen addresses in all; a fourth relay and those after it are ignored.
    for (size_t i = 0; i < settings.syncRelays.size() && i < 3; ++i) {
        const auto& relay = settings.syncRelays[i];
        o.listenAddresses.push_back("relay://" + relay.host + ":22067/?id=" + relay.deviceId);
    }
    o.globalAnnounceServers.push_back("https://" + settings.syncDiscoveryHost +
                                      ":8443/?id=" + settings.syncDiscoveryId);
    o.stunServers.push_back(settings.syncDiscoveryHost + ":3478");
    o.autoUpgradeIntervalH = 0;
    return o;
}

std::string syncthingHome() {
    return joinPath(instance().dbDir, "syncthing");
}

Result<> startSyncthingProcess(const SyncPorts& ports) {
    auto& inst = instance();
    const std::string executable = joinPath(inst.installDir, "syncthing");
    const std::string home = syncthingHome();
    const auto env = engineEnv(home);

    // 1. Keys and configuration, created where missing.
    auto generate =
        launchChild({executable, "-generate=" + home}, inst.installDir, inst.logFile, &env);
    if (!generate) {
        log::error("runSyncthingProcess start syncthing process generate error",
                   {log::errorField(generate.error())});
        return fail(generate.error());
    }
    // The child writes the key and configuration files read below, so it has to finish first.
    waitChild(*generate);

    // 2-3. This machine's device ID.
    auto id = deviceIdFromFiles(joinPath(home, "cert.pem"), joinPath(home, "key.pem"));
    if (!id) {
        log::error("runSyncthingProcess get syncthing device id error",
                   {log::errorField(id.error())});
        return fail(id.error());
    }
    // Must be set before fillFromServices, which passes this ID on through folderInputs.
    inst.syncthingSelfId = *id;

    // 4. Tell the cloud; a refusal is logged and start-up goes on.
    if (!updateResource(deviceIdString(*id))) {
        log::error("runSyncthingProcess update resource syncthing peer id error");
    }

    // 5. The configuration file.
    const std::string configPath = joinPath(home, "config.xml");
    auto config = XmlConfig::load(configPath);
    if (!config) {
        log::error("runSyncthingProcess load configuration error",
                   {log::errorField(config.error())});
        return fail(config.error());
    }

    // 6. Our network options.
    (*config)->setOptions(networkOptions(ports, inst.settings));

    // 7-8. Folders and devices from the service list, in place of those the
    // file held (which tell the folders the engine already syncs).
    fillFromServices(**config);

    // 9. Back to config.xml.
    if (auto saved = (*config)->save(configPath); !saved) {
        log::error("runSyncthingProcess save configuration error",
                   {log::errorField(saved.error())});
        return fail(saved.error());
    }
    // Moved only after the save, the last use of the local pointer, which is null from here on.
    inst.syncthingConfig = std::move(*config);

    // 10. Keep it running.
    std::thread(daemonLoop, executable, home).detach();
    return {};
}

Result<> reloadSyncthing() {
    std::lock_guard lock(syncthingMutex);
    auto& inst = instance();
    CORVELLE_TRY(loadResourceServices());
    if (!inst.syncthingConfig)
        return fail("the sync engine has not been prepared");
    auto endpoint =
        restEndpoint(inst.syncthingConfig->guiAddress(), inst.syncthingConfig->apiKey());
    auto config = getSyncthingSystemConfig(inst.httpClient, endpoint);
    if (!config)
        return fail(config.error());
    // Works on the engine's own current configuration, not on the stored one, which serves here
    // only to locate the interface.
    fillFromServices(**config);
    return postSyncthingSystemConfig(inst.httpClient, endpoint, **config);
}

}  // namespace corvelle::service
