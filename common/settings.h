// Deployment settings: which cloud, relays and sync network a build talks to.
//
// Each value starts as the default compiled in from the CMake cache, is then
// replaced by the same key in <install dir>/conf/settings.yaml when that file
// exists, and finally by its environment variable when that is set. One build
// therefore serves the real cloud, a local node and the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvelle {

struct SyncRelay {
    std::string host;
    std::string deviceId;
    bool operator==(const SyncRelay&) const = default;
};

struct DeploySettings {
    std::string cloudApiUrl;                  // cloud_api_url / CORVELLE_CLOUD_API_URL
    std::string cloudWebUrl;                  // cloud_web_url / CORVELLE_CLOUD_WEB_URL
    std::string cloudDomainSuffix;            // cloud_domain_suffix / CORVELLE_CLOUD_DOMAIN_SUFFIX
    std::vector<std::string> relayEndpoints;  // relay_endpoints / CORVELLE_RELAY_ENDPOINTS (";")
    std::string relayCaFile;                  // relay_ca_file / CORVELLE_RELAY_CA_FILE
    std::string tunnelCertFile;               // tunnel_cert_file / CORVELLE_TUNNEL_CERT_FILE
    std::string tunnelKeyFile;                // tunnel_key_file / CORVELLE_TUNNEL_KEY_FILE
    std::string adminPassword;                // admin_password / CORVELLE_ADMIN_PASSWORD
    std::string syncDiscoveryHost;            // sync_discovery_host / CORVELLE_SYNC_DISCOVERY_HOST
    std::string syncDiscoveryId;              // sync_discovery_id / CORVELLE_SYNC_DISCOVERY_ID
    std::vector<SyncRelay> syncRelays;        // sync_relays / CORVELLE_SYNC_RELAYS ("host=id;...")
};

// The compiled-in defaults.
DeploySettings compiledSettings();

// Applies a settings YAML document over `base`. Unknown keys are an error, so
// that a misspelt key is noticed instead of silently ignored.
Result<DeploySettings> applySettingsYaml(DeploySettings base, std::string_view yaml);

// Applies the CORVELLE_* environment variables over `base`.
DeploySettings applySettingsEnv(DeploySettings base);

// compiled defaults, then <installDir>/conf/settings.yaml (if present), then
// the environment. Relative file names are made absolute against installDir.
Result<DeploySettings> loadDeploySettings(std::string_view installDir);

}  // namespace corvelle
