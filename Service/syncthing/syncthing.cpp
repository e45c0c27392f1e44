#include "Service/syncthing/syncthing.h"

#include <mutex>

#include "common/log.h"

namespace corvelle::service {

namespace {
std::mutex syncthingMutex;
}

// This build does not manage a sync engine yet: start-up goes on without one
// and a reload reports that there is none to reload.
Result<> startSyncthingProcess() {
    log::warning("startSyncthingProcess sync engine management is not available in this build");
    return {};
}

Result<> reloadSyncthing() {
    std::lock_guard lock(syncthingMutex);
    return fail("sync engine management is not available in this build");
}

}  // namespace corvelle::service
