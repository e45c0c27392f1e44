/*
 * Forwards service calls to one process-wide cloud client and asks two machines to reload their
 * sync setup. Configure puts the client and the domain suffix into a mutex-guarded state, from
 * which the forwarding functions fetch the client for each call. It belongs before the first call,
 * because otherwise a default client is created on demand. The cloud client and the reload
 * requests share a single HTTP client.
 */
#include "Process/vantor_utils/vantor_utils.h"

#include <memory>
#include <mutex>

#include "common/paths.h"

namespace corvelle::vantor_utils {

namespace {

struct State {
    std::mutex mutex;
    std::string suffix;
    std::unique_ptr<cloud::Client> cloud;
};

// Allocated once and never deleted, so it stays usable for code that runs during static
// destruction.
State& state() {
    static State* s = new State();
    return *s;
}

// The lock covers only the lookup, not the call made on the result. Configure replaces the object,
// so the reference must not be kept across it.
cloud::Client& cloudClient() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.cloud)
        s.cloud = std::make_unique<cloud::Client>("", httpClient());
    return *s.cloud;
}

std::string domainSuffix() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.suffix;
}

}  // namespace

void Configure(std::string cloudApiUrl, std::string cloudDomainSuffix) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.cloud = std::make_unique<cloud::Client>(std::move(cloudApiUrl), httpClient());
    s.suffix = std::move(cloudDomainSuffix);
}

http::Client& httpClient() {
    static http::Client* client = new http::Client();
    return *client;
}

Result<Service> GetServiceDetail(const std::string& machineCode, int64_t serviceId) {
    return cloudClient().GetServiceDetail(machineCode, serviceId);
}

Result<std::string> UpgradeToBasic(const std::string& machineCode, int64_t serviceId) {
    return cloudClient().UpgradeToBasic(machineCode, serviceId);
}

Result<std::string> UpgradeSyncService(const std::string& machineCode, int64_t serviceId) {
    return cloudClient().upgradeSyncService(machineCode, serviceId);
}

Result<> UpdateService(const std::string& peerMachineCode, int64_t serviceId,
                       const std::string& name, const std::vector<http::Cookie>& cookies) {
    return cloudClient().UpdateService(peerMachineCode, serviceId, name, cookies);
}

Result<> PauseOrResumeService(const std::string& machineCode, int64_t serviceId, bool pause,
                              const std::vector<http::Cookie>& cookies) {
    return cloudClient().PauseOrResumeService(machineCode, serviceId, pause, cookies);
}

Result<std::string> GetServiceApiAddr() {
    auto dir = installDir();
    if (!dir)
        return fail(dir.error());
    auto port = readFile(joinPath(*dir, "port"));
    if (!port)
        return std::string();
    return "http://127.0.0.1:" + *port;
}

void ReloadSyncthing(const std::string& peerSubdomain, const std::vector<http::Cookie>& cookies) {
    // Local: this machine's Service. Skipped when our own path is unknown;
    // an empty address simply fails.
    if (auto addr = GetServiceApiAddr()) {
        http::Request local;
        local.url = *addr + "/syncthing/reload";
        (void)httpClient().perform(local);
    }
    // Remote: the peer's Process relays the request to its own Service.
    http::Request remote;
    remote.url = "https://" + peerSubdomain + domainSuffix() + "/syncthing/reload";
    remote.cookies = cookies;
    (void)httpClient().perform(remote);
}

}  // namespace corvelle::vantor_utils
