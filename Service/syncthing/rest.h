// The running engine's configuration over its REST interface.
#pragma once

#include <memory>
#include <string>

#include "Service/syncthing/config.h"
#include "common/http_client.h"
#include "common/result.h"

namespace corvelle::service {

inline constexpr const char* RouteSyncthingConfig = "/rest/system/config";

// Where the engine's REST interface is: the GUI address of its configuration,
// unless STGUIADDRESS overrides it (host:port, a URL, or unix:///path).
struct RestEndpoint {
    std::string url;         // http://<host:port>/rest/system/config
    std::string unixSocket;  // set for a unix socket address
    std::string apiKey;
};

RestEndpoint restEndpoint(const std::string& configuredAddress, const std::string& apiKey);

Result<std::unique_ptr<JsonConfig>> getSyncthingSystemConfig(http::Client& client,
                                                             const RestEndpoint& endpoint);
Result<> postSyncthingSystemConfig(http::Client& client, const RestEndpoint& endpoint,
                                   const JsonConfig& config);

}  // namespace corvelle::service
