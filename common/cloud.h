// The cloud account service: its records and every call the programs make.
//
// Paths are appended to the cloud API base URL; the machine code and service
// id are inserted without escaping. No call logs or retries; callers decide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/http_client.h"
#include "common/result.h"

namespace corvelle::cloud {

// Service type ids shared with the cloud.
inline constexpr int64_t ServiceExpTypeId = 2;
inline constexpr int64_t ServiceStdTypeId = 3;
inline constexpr int64_t ServiceEntTypeId = 4;  // ServiceProTypeId in Process
inline constexpr int64_t ServiceProTypeId = 4;
inline constexpr int64_t ServiceSyncTypeId = 5;
inline constexpr int64_t ServiceDiyTypeId = 6;  // ServiceDIYTypeId in Process
inline constexpr int64_t ServiceDIYTypeId = 6;
inline constexpr int64_t ServiceBasicTypeId = 7;
inline constexpr int64_t ServiceWebDAV = 8;
inline constexpr int64_t ServiceBasicSyncTypeId = 10;

bool isSyncType(int64_t typeId);
// A sync-type service whose subdomain has the old 32-character form.
bool needsSyncUpgrade(int64_t typeId, const std::string& subdomain);

// A machine that shares a service's sync folder (an entry of sync_services).
struct SyncService {
    int64_t Id = 0;
    int64_t Started = 0;
    std::string Subdomain;
    int64_t ServiceTypeId = 0;  // Process only
    std::string Name;
    int64_t ExpiredAt = 0;  // Process only
    std::string MachineCode;
    std::string SyncthingPeerId;
    std::string Os;  // Process only
    bool operator==(const SyncService&) const = default;
};

// An add-on bought for a service (an entry of sub_services).
struct SubService {
    int64_t Id = 0;
    int64_t ExpiredAt = 0;
    int64_t ServiceTypeId = 0;
    bool operator==(const SubService&) const = default;
};

// A service record as the cloud sends it. Service keeps the subset written by
// encodeServiceModel; Process keeps all of it.
struct Service {
    int64_t Id = 0;
    int64_t UserId = 0;
    int64_t ServiceTypeId = 0;
    std::string Name;
    int64_t CreatedAt = 0;
    int64_t ExpiredAt = 0;
    std::string Subdomain;
    std::string PublicAddr;
    int64_t ResourceId = 0;
    int64_t Started = 0;
    int64_t StartedAt = 0;
    std::string Os;                                        // Process only
    std::optional<std::vector<SyncService>> SyncServices;  // nullopt: null or missing
    std::optional<std::vector<SubService>> SubServices;    // Process only
    bool operator==(const Service&) const = default;
};

// Decoding: unknown keys ignored, missing or null keys zero, wrong types an error.
Result<Service> decodeService(const nlohmann::json& value);
// A JSON array of records; JSON null gives nullopt (a null list).
Result<std::optional<std::vector<Service>>> decodeServiceList(std::string_view body);
Result<Service> decodeServiceText(std::string_view body);

// The keys Service keeps, in table order, as an ordered JSON object.
nlohmann::ordered_json serviceModelJson(const Service& s);
// Every key, in table order.
nlohmann::ordered_json serviceJson(const Service& s);

// A client of the cloud API. Thread-safe; each call blocks up to 60 s. An
// answer body over 4 MiB, or JSON nested deeper than json::kMaxDepth, is an
// error.
class Client {
  public:
    Client(std::string baseUrl, http::Client& http) : baseUrl_(std::move(baseUrl)), http_(http) {}

    const std::string& baseUrl() const { return baseUrl_; }

    // GET /resource/%s/services (200). nullopt for a JSON null body.
    Result<std::optional<std::vector<Service>>> listServices(const std::string& machineCode);
    // POST /resources/create; true only on 200.
    bool createResource(const std::string& machineCode, const std::string& os);
    // POST /resource/%s/update; true only on 200.
    bool updateResource(const std::string& machineCode, const std::string& os,
                        const std::string& syncthingPeerId);
    // POST /resource/%s/service/%d/upgrade-sync: the body, whatever the status.
    Result<std::string> upgradeSyncService(const std::string& machineCode, int64_t serviceId);
    // POST /resource/%s/service/%d/user/start with one cookie (200).
    Result<Service> postStartService(const std::string& machineCode, int64_t serviceId,
                                     const std::string& cookieName, const std::string& cookieValue);
    // GET /resource/%s/service/%d/detail: any status, the body must decode.
    Result<Service> GetServiceDetail(const std::string& machineCode, int64_t serviceId);
    // POST /resource/%s/service/%d/upgrade-to-basic: `old_user_data` of the answer.
    Result<std::string> UpgradeToBasic(const std::string& machineCode, int64_t serviceId);
    // POST /resource/%s/service/%d/user/update with {"name":...} (200). The
    // machine code is the peer's whose service is renamed.
    Result<> UpdateService(const std::string& machineCode, int64_t serviceId,
                           const std::string& name, const std::vector<http::Cookie>& cookies);
    // POST /resource/%s/service/%d/user/pause or .../user/resume (200).
    Result<> PauseOrResumeService(const std::string& machineCode, int64_t serviceId, bool pause,
                                  const std::vector<http::Cookie>& cookies);

  private:
    Result<http::Response> exchange(std::string method, const std::string& path, std::string body,
                                    std::vector<http::Cookie> cookies, bool json);

    std::string baseUrl_;
    http::Client& http_;
};

// The error of an unexpected status: its standard reason phrase.
Error statusError(int status);

}  // namespace corvelle::cloud
