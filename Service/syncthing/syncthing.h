// Management of the sync engine (Syncthing) that Service runs as its child.
#pragma once

#include "common/result.h"

namespace corvelle::service {

// Prepares the engine (keys, device ID reported to the cloud, options, folders
// and devices) and starts its relaunch loop. An error ends Service's start-up.
Result<> startSyncthingProcess();

// Rebuilds the running engine's folders and devices from a fresh service list.
// Reloads are serialised.
Result<> reloadSyncthing();

}  // namespace corvelle::service
