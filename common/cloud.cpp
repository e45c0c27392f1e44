/*
 * Talks to the cloud's HTTP interface about one machine and its services, and converts service
 * records between JSON and structs. Each client method builds a path and goes through exchange,
 * which returns the raw response; the method then decides what the status and body mean. Answers
 * with records pass through the decoders, where the first bad field or element fails the whole
 * answer, so callers don't get half-filled records. Optional arrays keep the difference between
 * absent and empty in both directions. The two encoders write the same record at different levels
 * of detail.
 */
#include "common/cloud.h"

#include <nlohmann/json.hpp>

#include "common/http_status.h"
#include "common/json.h"

namespace corvelle::cloud {

bool isSyncType(int64_t typeId) {
    return typeId == ServiceSyncTypeId || typeId == ServiceBasicSyncTypeId;
}

// Tells by length alone: a sync service whose subdomain has exactly 32 characters needs the
// upgrade, while one with 31 or 33 does not, nor does a service of another type.
bool needsSyncUpgrade(int64_t typeId, const std::string& subdomain) {
    return isSyncType(typeId) && subdomain.size() == 32;
}

// The message is the status text alone, so callers that need the number must look at the response
// itself.
Error statusError(int status) {
    return Error(std::string(http::statusText(status)));
}

namespace {

// The largest answer taken from the cloud. Its answers are a few records (the
// list of one machine's services with their peers, a record, a subdomain, an
// account to upgrade): a few hundred bytes each, far below this.
constexpr uint64_t kMaxAnswerBody = 4ull << 20;

Result<SyncService> decodeSyncService(const nlohmann::json& v) {
    SyncService s;
    // The type is checked before the fields are looked up by key, so an array or a string in place
    // of a record gives an error that names the type found.
    if (!v.is_object())
        return fail("json: cannot unmarshal " + std::string(v.type_name()) +
                    " into a sync service record");
    CORVELLE_TRY(json::readInt(v, "id", s.Id));
    CORVELLE_TRY(json::readInt(v, "started", s.Started));
    CORVELLE_TRY(json::readString(v, "subdomain", s.Subdomain));
    CORVELLE_TRY(json::readInt(v, "service_type_id", s.ServiceTypeId));
    CORVELLE_TRY(json::readString(v, "name", s.Name));
    CORVELLE_TRY(json::readInt(v, "expired_at", s.ExpiredAt));
    CORVELLE_TRY(json::readString(v, "machine_code", s.MachineCode));
    CORVELLE_TRY(json::readString(v, "syncthing_peer_id", s.SyncthingPeerId));
    CORVELLE_TRY(json::readString(v, "os", s.Os));
    return s;
}

Result<SubService> decodeSubService(const nlohmann::json& v) {
    SubService s;
    if (!v.is_object())
        return fail("json: cannot unmarshal " + std::string(v.type_name()) +
                    " into a sub-service record");
    CORVELLE_TRY(json::readInt(v, "id", s.Id));
    CORVELLE_TRY(json::readInt(v, "expired_at", s.ExpiredAt));
    CORVELLE_TRY(json::readInt(v, "service_type_id", s.ServiceTypeId));
    return s;
}

// Reads an optional array field, with decodeOne turning each element into a T. A missing key or
// null gives a disengaged optional, [] gives an engaged empty vector, and another type is an
// error. With three elements of which the second is bad, the second's error is returned and the
// first is dropped.
template <class T, class F>
Result<std::optional<std::vector<T>>> decodeArray(const nlohmann::json& obj, const char* key,
                                                  F decodeOne) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::optional<std::vector<T>>();
    if (!it->is_array()) {
        return fail(std::string("json: cannot unmarshal ") + it->type_name() + " into field " +
                    key + " of type array");
    }
    std::vector<T> out;
    out.reserve(it->size());
    for (const auto& e : *it) {
        auto one = decodeOne(e);
        if (!one)
            return fail(one.error());
        out.push_back(std::move(*one));
    }
    return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace

// Decodes the flat fields first, then the two nested arrays through decodeArray. An error in a
// peer or sub-service fails the service as well, and through decodeServiceList the whole list.
Result<Service> decodeService(const nlohmann::json& v) {
    Service s;
    if (!v.is_object()) {
        return fail("json: cannot unmarshal " + std::string(v.type_name()) +
                    " into a service record");
    }
    CORVELLE_TRY(json::readInt(v, "id", s.Id));
    CORVELLE_TRY(json::readInt(v, "user_id", s.UserId));
    CORVELLE_TRY(json::readInt(v, "service_type_id", s.ServiceTypeId));
    CORVELLE_TRY(json::readString(v, "name", s.Name));
    CORVELLE_TRY(json::readInt(v, "created_at", s.CreatedAt));
    CORVELLE_TRY(json::readInt(v, "expired_at", s.ExpiredAt));
    CORVELLE_TRY(json::readString(v, "subdomain", s.Subdomain));
    CORVELLE_TRY(json::readString(v, "public_addr", s.PublicAddr));
    CORVELLE_TRY(json::readInt(v, "resource_id", s.ResourceId));
    CORVELLE_TRY(json::readInt(v, "started", s.Started));
    CORVELLE_TRY(json::readInt(v, "started_at", s.StartedAt));
    CORVELLE_TRY(json::readString(v, "os", s.Os));
    auto peers = decodeArray<SyncService>(v, "sync_services", decodeSyncService);
    if (!peers)
        return fail(peers.error());
    s.SyncServices = std::move(*peers);
    auto subs = decodeArray<SubService>(v, "sub_services", decodeSubService);
    if (!subs)
        return fail(subs.error());
    s.SubServices = std::move(*subs);
    return s;
}

Result<Service> decodeServiceText(std::string_view body) {
    auto value = json::parse(body);
    if (!value)
        return fail(value.error());
    return decodeService(*value);
}

// A body of null succeeds with a disengaged optional, while [] succeeds with an empty vector.
// Callers must therefore test the result and then the optional before they reach the records.
Result<std::optional<std::vector<Service>>> decodeServiceList(std::string_view body) {
    auto value = json::parse(body);
    if (!value)
        return fail(value.error());
    if (value->is_null())
        return std::optional<std::vector<Service>>();
    if (!value->is_array()) {
        return fail("json: cannot unmarshal " + std::string(value->type_name()) +
                    " into a list of service records");
    }
    std::vector<Service> out;
    out.reserve(value->size());
    for (const auto& e : *value) {
        auto s = decodeService(e);
        if (!s)
            return fail(s.error());
        out.push_back(std::move(*s));
    }
    return std::optional<std::vector<Service>>(std::move(out));
}

// The shorter form of a record: it leaves out the service's os and sub_services, and each peer's
// service_type_id, expired_at and os. The ordered JSON type keeps insertion order, so the order of
// these assignments is the order of the output. Text from here doesn't carry everything
// decodeService reads; use serviceJson for that.
nlohmann::ordered_json serviceModelJson(const Service& s) {
    nlohmann::ordered_json j;
    j["id"] = s.Id;
    j["user_id"] = s.UserId;
    j["service_type_id"] = s.ServiceTypeId;
    j["name"] = s.Name;
    j["created_at"] = s.CreatedAt;
    j["expired_at"] = s.ExpiredAt;
    j["subdomain"] = s.Subdomain;
    j["public_addr"] = s.PublicAddr;
    j["resource_id"] = s.ResourceId;
    j["started"] = s.Started;
    j["started_at"] = s.StartedAt;
    if (s.SyncServices) {
        auto peers = nlohmann::ordered_json::array();
        for (const auto& p : *s.SyncServices) {
            nlohmann::ordered_json e;
            e["id"] = p.Id;
            e["started"] = p.Started;
            e["subdomain"] = p.Subdomain;
            e["name"] = p.Name;
            e["machine_code"] = p.MachineCode;
            e["syncthing_peer_id"] = p.SyncthingPeerId;
            peers.push_back(std::move(e));
        }
        j["sync_services"] = std::move(peers);
    } else {
        // Written as an explicit null, so the key is present even without a list, and an empty
        // list still shows as [].
        j["sync_services"] = nullptr;
    }
    return j;
}

// The full form, with the same keys that decodeService, decodeSyncService and decodeSubService
// read. A field added to one side has to be added to the other, or it is lost when a record is
// written and read back.
nlohmann::ordered_json serviceJson(const Service& s) {
    nlohmann::ordered_json j;
    j["id"] = s.Id;
    j["user_id"] = s.UserId;
    j["service_type_id"] = s.ServiceTypeId;
    j["name"] = s.Name;
    j["created_at"] = s.CreatedAt;
    j["expired_at"] = s.ExpiredAt;
    j["subdomain"] = s.Subdomain;
    j["public_addr"] = s.PublicAddr;
    j["resource_id"] = s.ResourceId;
    j["started"] = s.Started;
    j["started_at"] = s.StartedAt;
    j["os"] = s.Os;
    if (s.SyncServices) {
        auto peers = nlohmann::ordered_json::array();
        for (const auto& p : *s.SyncServices) {
            nlohmann::ordered_json e;
            e["id"] = p.Id;
            e["started"] = p.Started;
            e["subdomain"] = p.Subdomain;
            e["service_type_id"] = p.ServiceTypeId;
            e["name"] = p.Name;
            e["expired_at"] = p.ExpiredAt;
            e["machine_code"] = p.MachineCode;
            e["syncthing_peer_id"] = p.SyncthingPeerId;
            e["os"] = p.Os;
            peers.push_back(std::move(e));
        }
        j["sync_services"] = std::move(peers);
    } else {
        j["sync_services"] = nullptr;
    }
    if (s.SubServices) {
        auto subs = nlohmann::ordered_json::array();
        for (const auto& p : *s.SubServices) {
            nlohmann::ordered_json e;
            e["id"] = p.Id;
            e["expired_at"] = p.ExpiredAt;
            e["service_type_id"] = p.ServiceTypeId;
            subs.push_back(std::move(e));
        }
        j["sub_services"] = std::move(subs);
    } else {
        // decodeArray turns this null back into a disengaged optional, so the absent state
        // survives writing and reading.
        j["sub_services"] = nullptr;
    }
    return j;
}

// Sends one request for all the methods below. The path is appended to the base URL unchanged, and
// each caller's path starts with a slash. An error here means the exchange itself failed; an
// answer such as 404 is still a response, so judging the status is left to the caller. The json
// flag only adds the content type and doesn't encode the body.
Result<http::Response> Client::exchange(std::string method, const std::string& path,
                                        std::string body, std::vector<http::Cookie> cookies,
                                        bool json) {
    http::Request request;
    request.method = std::move(method);
    request.url = baseUrl_ + path;
    request.body = std::move(body);
    request.cookies = std::move(cookies);
    // Caps the answer at 4 << 20, that is 4,194,304 bytes.
    request.bodyLimit = kMaxAnswerBody;
    if (json)
        request.headers.emplace_back("Content-Type", "application/json");
    return http_.perform(request);
}

Result<std::optional<std::vector<Service>>> Client::listServices(const std::string& machineCode) {
    auto response = exchange("GET", "/resource/" + machineCode + "/services", {}, {}, false);
    if (!response)
        return fail(response.error());
    // Checked before decoding, so that a refusal is reported by its status and not as a JSON error
    // about its body.
    if (response->status != 200)
        return fail(statusError(response->status));
    return decodeServiceList(response->body);
}

bool Client::createResource(const std::string& machineCode, const std::string& os) {
    nlohmann::ordered_json body;
    body["machine_code"] = machineCode;
    body["os"] = os;
    auto response = exchange("POST", "/resources/create", json::write(body), {}, true);
    // A failed exchange and a status other than 200 both become false; the reason isn't passed on.
    return response && response->status == 200;
}

// The machine code goes into the path here, not into the body as in createResource.
bool Client::updateResource(const std::string& machineCode, const std::string& os,
                            const std::string& syncthingPeerId) {
    nlohmann::ordered_json body;
    body["os"] = os;
    body["syncthing_peer_id"] = syncthingPeerId;
    auto response =
        exchange("POST", "/resource/" + machineCode + "/update", json::write(body), {}, true);
    return response && response->status == 200;
}

// Hands the body back undecoded; the status is not part of the result, so a caller has only the
// text to go by.
Result<std::string> Client::upgradeSyncService(const std::string& machineCode, int64_t serviceId) {
    auto response = exchange(
        "POST",
        "/resource/" + machineCode + "/service/" + std::to_string(serviceId) + "/upgrade-sync", {},
        {}, false);
    if (!response)
        return fail(response.error());
    return std::move(response->body);
}

// Sends the given name and value as the request's single cookie. On 200 the body must hold a
// service record, which is returned decoded.
Result<Service> Client::postStartService(const std::string& machineCode, int64_t serviceId,
                                         const std::string& cookieName,
                                         const std::string& cookieValue) {
    auto response = exchange(
        "POST",
        "/resource/" + machineCode + "/service/" + std::to_string(serviceId) + "/user/start", {},
        {{cookieName, cookieValue}}, false);
    if (!response)
        return fail(response.error());
    if (response->status != 200)
        return fail(statusError(response->status));
    return decodeServiceText(response->body);
}

// Here the body alone decides: the result is a success when it decodes as a service record.
Result<Service> Client::GetServiceDetail(const std::string& machineCode, int64_t serviceId) {
    auto response = exchange(
        "GET", "/resource/" + machineCode + "/service/" + std::to_string(serviceId) + "/detail", {},
        {}, false);
    if (!response)
        return fail(response.error());
    return decodeServiceText(response->body);
}

Result<std::string> Client::UpgradeToBasic(const std::string& machineCode, int64_t serviceId) {
    auto response = exchange(
        "POST",
        "/resource/" + machineCode + "/service/" + std::to_string(serviceId) + "/upgrade-to-basic",
        {}, {}, false);
    if (!response)
        return fail(response.error());
    auto value = json::parse(response->body);
    if (!value)
        return fail(value.error());
    // Valid JSON can still be an array or a bare value, in which old_user_data can't be looked up
    // by key.
    if (!value->is_object()) {
        return fail("json: cannot unmarshal " + std::string(value->type_name()) +
                    " into the upgrade answer");
    }
    std::string oldUserData;
    if (auto r = json::readString(*value, "old_user_data", oldUserData); !r)
        return fail(r.error());
    return oldUserData;
}

// Sends only the name, so this is the one field of the service that the request carries. The
// caller's cookies go along unchanged, and the body of a 200 answer is ignored.
Result<> Client::UpdateService(const std::string& machineCode, int64_t serviceId,
                               const std::string& name, const std::vector<http::Cookie>& cookies) {
    nlohmann::ordered_json body;
    body["name"] = name;
    auto response = exchange(
        "POST",
        "/resource/" + machineCode + "/service/" + std::to_string(serviceId) + "/user/update",
        json::write(body), cookies, true);
    if (!response)
        return fail(response.error());
    if (response->status != 200)
        return fail(statusError(response->status));
    return {};
}

Result<> Client::PauseOrResumeService(const std::string& machineCode, int64_t serviceId, bool pause,
                                      const std::vector<http::Cookie>& cookies) {
    // The two actions differ only in the last part of the path: for machine m1 and service 7,
    // pausing posts to /resource/m1/service/7/user/pause and resuming to
    // /resource/m1/service/7/user/resume. The parentheses around the choice are needed because +
    // binds tighter than the conditional operator.
    auto response = exchange("POST",
                             "/resource/" + machineCode + "/service/" + std::to_string(serviceId) +
                                 (pause ? "/user/pause" : "/user/resume"),
                             {}, cookies, false);
    if (!response)
        return fail(response.error());
    if (response->status != 200)
        return fail(statusError(response->status));
    return {};
}

}  // namespace corvelle::cloud
