/*
 * Builds the deployment settings in layers, each laid over the result of the one before.
 * loadDeploySettings starts from compiledSettings, passes the struct through applySettingsYaml
 * when the file can be read, then through applySettingsEnv, and resolves relative file names last.
 * The struct travels by value from step to step, so the functions share no state. splitList and
 * parseRelays serve all three layers, which keeps the text form of lists the same in each.
 */
#include "common/settings.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "build_settings.h"
#include "common/paths.h"

namespace corvelle {

namespace {

// Empty items are dropped: "a;;b" gives a and b, and an empty text gives an empty list. Setting
// start to end + 1 after the last item moves it past the size, which ends the loop.
std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string item(text.substr(start, end - start));
        if (!item.empty())
            out.push_back(item);
        start = end + 1;
    }
    return out;
}

std::vector<SyncRelay> parseRelays(std::string_view text) {
    std::vector<SyncRelay> out;
    for (const auto& item : splitList(text)) {
        // Only the first "=" separates, so a later one stays in the device id. An item without "="
        // becomes a host with an empty id.
        auto eq = item.find('=');
        if (eq == std::string::npos) {
            out.push_back({item, ""});
        } else {
            out.push_back({item.substr(0, eq), item.substr(eq + 1)});
        }
    }
    return out;
}

std::string absoluteIn(std::string_view installDir, const std::string& path) {
    // An empty name must stay empty; joining it would turn an unset file into the install
    // directory itself.
    if (path.empty() || path.front() == '/')
        return path;
    return joinPath(installDir, path);
}

}  // namespace

DeploySettings compiledSettings() {
    DeploySettings s;
    s.cloudApiUrl = build::kCloudApiUrl;
    s.cloudWebUrl = build::kCloudWebUrl;
    s.cloudDomainSuffix = build::kCloudDomainSuffix;
    s.relayEndpoints = splitList(build::kRelayEndpoints);
    s.relayCaFile = build::kRelayCaFile;
    s.tunnelCertFile = build::kTunnelCertFile;
    s.tunnelKeyFile = build::kTunnelKeyFile;
    s.adminPassword = build::kAdminPassword;
    s.syncDiscoveryHost = build::kSyncDiscoveryHost;
    s.syncDiscoveryId = build::kSyncDiscoveryId;
    s.syncRelays = parseRelays(build::kSyncRelays);
    return s;
}

Result<DeploySettings> applySettingsYaml(DeploySettings s, std::string_view yaml) {
    YAML::Node root;
    // yaml-cpp reports both syntax errors and failed as<> conversions by throwing. The catch below
    // turns them into a failed Result, and the partly changed copy in s is dropped with it.
    try {
        root = YAML::Load(std::string(yaml));
        if (!root || root.IsNull())
            return s;
        if (!root.IsMap())
            return fail("settings: the document is not a mapping");
        for (const auto& item : root) {
            const std::string key = item.first.as<std::string>();
            const YAML::Node& v = item.second;
            // Accepts a YAML sequence or one ";"-separated string. A key without a value gives an
            // empty list, which replaces the earlier one.
            auto list = [&]() {
                std::vector<std::string> out;
                if (v.IsSequence()) {
                    for (const auto& e : v)
                        out.push_back(e.as<std::string>());
                } else if (!v.IsNull()) {
                    out = splitList(v.as<std::string>());
                }
                return out;
            };
            // A key without a value overrides the earlier setting with an empty string instead of
            // leaving it alone.
            auto str = [&]() { return v.IsNull() ? std::string() : v.as<std::string>(); };
            if (key == "cloud_api_url") {
                s.cloudApiUrl = str();
            } else if (key == "cloud_web_url") {
                s.cloudWebUrl = str();
            } else if (key == "cloud_domain_suffix") {
                s.cloudDomainSuffix = str();
            } else if (key == "relay_endpoints") {
                s.relayEndpoints = list();
            } else if (key == "relay_ca_file") {
                s.relayCaFile = str();
            } else if (key == "tunnel_cert_file") {
                s.tunnelCertFile = str();
            } else if (key == "tunnel_key_file") {
                s.tunnelKeyFile = str();
            } else if (key == "admin_password") {
                s.adminPassword = str();
            } else if (key == "sync_discovery_host") {
                s.syncDiscoveryHost = str();
            } else if (key == "sync_discovery_id") {
                s.syncDiscoveryId = str();
            } else if (key == "sync_relays") {
                // The file's relays replace the earlier ones instead of adding to them. Each entry
                // goes through parseRelays again because a sequence element may itself hold
                // several relays joined by ";".
                s.syncRelays.clear();
                for (const auto& item : list()) {
                    auto relays = parseRelays(item);
                    s.syncRelays.insert(s.syncRelays.end(), relays.begin(), relays.end());
                }
            } else {
                return fail("settings: unknown key \"" + key + "\"");
            }
        }
    } catch (const YAML::Exception& e) {
        return fail(std::string("settings: ") + e.what());
    }
    return s;
}

DeploySettings applySettingsEnv(DeploySettings s) {
    auto env = [](const char* name, std::string& out) {
        // A variable that is set but empty still counts and clears the setting; only an unset one
        // leaves it as it was.
        if (const char* v = std::getenv(name))
            out = v;
    };
    env("CORVELLE_CLOUD_API_URL", s.cloudApiUrl);
    env("CORVELLE_CLOUD_WEB_URL", s.cloudWebUrl);
    env("CORVELLE_CLOUD_DOMAIN_SUFFIX", s.cloudDomainSuffix);
    if (const char* v = std::getenv("CORVELLE_RELAY_ENDPOINTS"))
        s.relayEndpoints = splitList(v);
    env("CORVELLE_RELAY_CA_FILE", s.relayCaFile);
    env("CORVELLE_TUNNEL_CERT_FILE", s.tunnelCertFile);
    env("CORVELLE_TUNNEL_KEY_FILE", s.tunnelKeyFile);
    env("CORVELLE_ADMIN_PASSWORD", s.adminPassword);
    env("CORVELLE_SYNC_DISCOVERY_HOST", s.syncDiscoveryHost);
    env("CORVELLE_SYNC_DISCOVERY_ID", s.syncDiscoveryId);
    if (const char* v = std::getenv("CORVELLE_SYNC_RELAYS"))
        s.syncRelays = parseRelays(v);
    return s;
}

Result<DeploySettings> loadDeploySettings(std::string_view installDir) {
    DeploySettings s = compiledSettings();
    std::string path = joinPath(joinPath(installDir, "conf"), "settings.yaml");
    auto text = readFile(path);
    if (text) {
        auto applied = applySettingsYaml(std::move(s), *text);
        if (!applied)
            return fail(applied.error().wrap(path));
        s = std::move(*applied);
    } else if (!text.error().is(std::errc::no_such_file_or_directory)) {
        return fail(text.error());
    }
    s = applySettingsEnv(std::move(s));
    // Done after the last layer, so a relative name is resolved whichever layer it came from.
    s.relayCaFile = absoluteIn(installDir, s.relayCaFile);
    s.tunnelCertFile = absoluteIn(installDir, s.tunnelCertFile);
    s.tunnelKeyFile = absoluteIn(installDir, s.tunnelKeyFile);
    return s;
}

}  // namespace corvelle
