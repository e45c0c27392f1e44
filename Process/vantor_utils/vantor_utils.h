// The cloud helpers of Process: its cloud calls, the service records it
// keeps, and the ways to reach the machine's Service (local sync reload) and
// other machines (remote sync reload).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/cloud.h"
#include "common/http_client.h"
#include "common/result.h"

namespace corvelle::vantor_utils {

using Service = cloud::Service;
using SyncService = cloud::SyncService;
using SubService = cloud::SubService;

using cloud::ServiceBasicSyncTypeId;
using cloud::ServiceBasicTypeId;
using cloud::ServiceDIYTypeId;
using cloud::ServiceExpTypeId;
using cloud::ServiceProTypeId;
using cloud::ServiceStdTypeId;
using cloud::ServiceSyncTypeId;
using cloud::ServiceWebDAV;

// Sets the cloud API base URL and the cloud domain suffix; called once at start.
void Configure(std::string cloudApiUrl, std::string cloudDomainSuffix);

// The one client used for all calls below.
http::Client& httpClient();

Result<Service> GetServiceDetail(const std::string& machineCode, int64_t serviceId);
Result<std::string> UpgradeToBasic(const std::string& machineCode, int64_t serviceId);
Result<std::string> UpgradeSyncService(const std::string& machineCode, int64_t serviceId);
Result<> UpdateService(const std::string& peerMachineCode, int64_t serviceId,
                       const std::string& name, const std::vector<http::Cookie>& cookies);
Result<> PauseOrResumeService(const std::string& machineCode, int64_t serviceId, bool pause,
                              const std::vector<http::Cookie>& cookies);

// "http://127.0.0.1:" + the content of the file "port" beside the running
// executable. An unknown executable path is an error; an unreadable file
// gives an empty address and no error.
Result<std::string> GetServiceApiAddr();

// Asks this machine's Service, then the peer's machine (through its public
// subdomain, with the user's cookies), to rebuild their sync configuration.
// Both outcomes are ignored.
void ReloadSyncthing(const std::string& peerSubdomain, const std::vector<http::Cookie>& cookies);

}  // namespace corvelle::vantor_utils
