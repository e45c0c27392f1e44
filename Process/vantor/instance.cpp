/*
 * Keeps one process-wide instance with the service record, the tunnel client, the machine code and
 * the serve path, and runs the sync-peer operations on it. Init starts the tunnel and then fills
 * the instance; the other functions read from it. The record is an immutable snapshot behind a
 * mutex: readers take a shared pointer, and a reload swaps in a new record. Peer operations look
 * the peer up in the current snapshot, call the cloud, and then fetch the record again so that
 * later readers see the change.
 */
#include "Process/vantor/instance.h"

#include <mutex>
#include <optional>

#include "common/log.h"
#include "proxy/client.h"
#include "proxy/dial.h"

namespace corvelle::vantor {

namespace {

// The mutex covers the record alone. The other fields are written without a lock, so they must be
// set before other threads use the instance; main does so by calling Init before the server
// starts.
struct Instance {
    std::mutex mutex;  // guards service
    std::shared_ptr<const vantor_utils::Service> service;
    std::unique_ptr<proxy::Client> client;
    std::string machineCode;
    std::string servePath;
};

// Created on first use and never deleted, so threads still running at exit do not lose it to a
// static destructor.
Instance& instance() {
    static Instance* inst = new Instance;  // lives until the process ends
    return *inst;
}

// The new record is built before the lock is taken, so readers wait only for a pointer swap.
void replaceService(vantor_utils::Service record) {
    auto next = std::make_shared<const vantor_utils::Service>(std::move(record));
    std::lock_guard lock(instance().mutex);
    instance().service = std::move(next);
}

// The caller's pointer keeps this snapshot alive and unchanged even if a reload replaces the
// record meanwhile. It is null until the instance is filled.
std::shared_ptr<const vantor_utils::Service> currentService() {
    std::lock_guard lock(instance().mutex);
    return instance().service;
}

// The first sync peer with that id.
std::optional<vantor_utils::SyncService> findPeer(int64_t id) {
    auto service = currentService();
    // The record may carry no peer list at all, which counts as no match.
    if (!service || !service->SyncServices)
        return std::nullopt;
    for (const auto& peer : *service->SyncServices) {
        if (peer.Id == id)
            return peer;
    }
    return std::nullopt;
}

}  // namespace

// The instance is filled only after the tunnel has started without an error, so a failed Init
// leaves it as it was.
Result<> Init(const std::string& port, const std::string& machineCode, const std::string& servePath,
              const vantor_utils::Service& service, const TunnelSettings& tunnel) {
    std::unique_ptr<proxy::Client> client;
    if (tunnel.serverAddrs.empty()) {
        log::warning("no relay endpoints configured: serving locally only");
    } else {
        auto tls = proxy::NewTlsConfig(tunnel.rootCaPem, tunnel.certPem, tunnel.keyPem);
        if (!tls)
            return fail(tls.error());
        proxy::SetLogger(2, log::Level::Debug, log::Logger::Form::Text);
        // The port must be decimal digits within the range of a port, since stoul throws on other
        // text and the cast would cut off a larger number. main passes the listener's own port.
        unsigned long number = std::stoul(port);
        client = proxy::NewClient(tunnel.serverAddrs, *tls,
                                  proxy::fixedLocalAddr(static_cast<unsigned short>(number)));
        CORVELLE_TRY(client->Start(service.Subdomain, true));
    }
    SetInstance(machineCode, servePath, service);
    instance().client = std::move(client);
    return {};
}

void SetInstance(const std::string& machineCode, const std::string& servePath,
                 const vantor_utils::Service& service) {
    instance().machineCode = machineCode;
    instance().servePath = servePath;
    replaceService(service);
}

// Before the instance is filled this gives a default record rather than an error.
vantor_utils::Service GetInstanceService() {
    auto service = currentService();
    return service ? *service : vantor_utils::Service{};
}

// The request runs without holding the mutex, so readers go on with the old record meanwhile. When
// two reloads overlap, the one that finishes last sets the record.
void ReloadInstanceService() {
    auto service = currentService();
    if (!service)
        return;
    auto fresh = vantor_utils::GetServiceDetail(instance().machineCode, service->Id);
    if (fresh)
        replaceService(std::move(*fresh));
}

// Expects an absolute path: "/data/files" splits into "", "data" and "files", and dropping the
// first leaves "data" and "files". A path without any slash stays as its single part.
std::vector<std::string> GetServePath() {
    std::vector<std::string> parts;
    const std::string& path = instance().servePath;
    size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        // At the last part slash is npos; the length is then huge and substr cuts it to the end of
        // the text.
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (parts.size() > 1)
        parts.erase(parts.begin());
    return parts;
}

std::string MachineCode() {
    return instance().machineCode;
}

Result<> UpdateSyncthing(const std::string& name, int64_t id,
                         const std::vector<http::Cookie>& cookies) {
    auto peer = findPeer(id);
    if (!peer || peer->MachineCode.empty())
        return {};
    // A failure returns here, so the record is fetched again only after the cloud took the new
    // name.
    CORVELLE_TRY(vantor_utils::UpdateService(peer->MachineCode, id, name, cookies));
    ReloadInstanceService();
    return {};
}

Result<> PauseOrResumeSyncthing(int64_t id, bool pause, const std::vector<http::Cookie>& cookies) {
    auto peer = findPeer(id);
    if (!peer || peer->Subdomain.empty())
        return {};
    auto changed = vantor_utils::PauseOrResumeService(instance().machineCode, id, pause, cookies);
    if (!changed) {
        log::error("SetSyncthingStatus pause or resume service error",
                   {log::errorField(changed.error())});
        return fail(changed.error());
    }
    // Reached only once the cloud has accepted the change; from here on nothing is reported to the
    // caller.
    vantor_utils::ReloadSyncthing(peer->Subdomain, cookies);
    ReloadInstanceService();
    return {};
}

void ReloadSyncthing(int64_t id, const std::vector<http::Cookie>& cookies) {
    auto peer = findPeer(id);
    if (!peer || peer->Subdomain.empty())
        return;
    vantor_utils::ReloadSyncthing(peer->Subdomain, cookies);
    ReloadInstanceService();
}

namespace {

// Holds no state of its own: each call goes to the functions above, so all nodes see the same
// instance.
class Node final : public fm::http::ServiceNode {
  public:
    cloud::Service record() const override { return GetInstanceService(); }
    void reload() override { ReloadInstanceService(); }
    std::vector<std::string> servePath() const override { return GetServePath(); }
    Result<> renamePeer(const std::string& name, int64_t id,
                        const std::vector<http::Cookie>& cookies) override {
        return UpdateSyncthing(name, id, cookies);
    }
    Result<> pauseOrResumePeer(int64_t id, bool pause,
                               const std::vector<http::Cookie>& cookies) override {
        return PauseOrResumeSyncthing(id, pause, cookies);
    }
    void reloadPeers(int64_t id, const std::vector<http::Cookie>& cookies) override {
        ReloadSyncthing(id, cookies);
    }
};

}  // namespace

std::shared_ptr<fm::http::ServiceNode> InstanceNode() {
    return std::make_shared<Node>();
}

}  // namespace corvelle::vantor
