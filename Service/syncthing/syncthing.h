// Management of the sync engine (Syncthing) that Service runs as its child.
#pragma once

#include <string>
#include <vector>

#include "Service/syncthing/config.h"
#include "common/result.h"
#include "common/settings.h"

namespace corvelle::service {

// The engine's TCP and QUIC listen ports: 22000 when a TCP listener can be
// opened on it, otherwise a port the system assigns. Probed once, before
// start-up.
struct SyncPorts {
    int tcp = 0;
    int quic = 0;
};
Result<SyncPorts> probeSyncPorts();

// The options written into the engine's configuration: listen addresses (TCP,
// QUIC, then the relays), the discovery server, the STUN server, and
// automatic upgrades off.
NetworkOptions networkOptions(const SyncPorts& ports, const DeploySettings& settings);

// The engine's home directory (database directory + "/syncthing").
std::string syncthingHome();

// Generates keys and configuration, reports the device ID to the cloud,
// writes the options, folders and devices into config.xml and starts the
// engine's relaunch loop. An error ends Service's start-up.
Result<> startSyncthingProcess(const SyncPorts& ports);

// Rebuilds the running engine's folders and devices from a fresh service list.
// Reloads are serialised.
Result<> reloadSyncthing();

}  // namespace corvelle::service
