#include "Service/syncthing/rest.h"

#include <cstdlib>

#include "common/cloud.h"

namespace corvelle::service {

RestEndpoint restEndpoint(const std::string& configuredAddress, const std::string& apiKey) {
    RestEndpoint e;
    e.apiKey = apiKey;
    std::string address = configuredAddress;
    if (const char* env = std::getenv("STGUIADDRESS"); env && *env)
        address = env;
    if (address.rfind("unix://", 0) == 0) {
        e.unixSocket = address.substr(7);
        e.url = std::string("http://localhost") + RouteSyncthingConfig;
        return e;
    }
    if (auto scheme = address.find("://"); scheme != std::string::npos) {
        address = address.substr(scheme + 3);
        address = address.substr(0, address.find('/'));
    }
    e.url = "http://" + address + RouteSyncthingConfig;
    return e;
}

Result<std::unique_ptr<JsonConfig>> getSyncthingSystemConfig(http::Client& client,
                                                             const RestEndpoint& endpoint) {
    http::Request request;
    request.url = endpoint.url;
    request.unixSocket = endpoint.unixSocket;
    request.headers.emplace_back("X-API-Key", endpoint.apiKey);
    auto response = client.perform(request);
    if (!response)
        return fail(response.error());
    if (response->status != 200)
        return fail(cloud::statusError(response->status));
    return JsonConfig::parse(response->body);
}

Result<> postSyncthingSystemConfig(http::Client& client, const RestEndpoint& endpoint,
                                   const JsonConfig& config) {
    http::Request request;
    request.method = "POST";
    request.url = endpoint.url;
    request.unixSocket = endpoint.unixSocket;
    request.headers.emplace_back("X-API-Key", endpoint.apiKey);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = config.text();
    auto response = client.perform(request);
    if (!response)
        return fail(response.error());
    if (response->status != 200)
        return fail(cloud::statusError(response->status));
    return {};
}

}  // namespace corvelle::service
