// Turns the service list into the sync engine's folders and devices, and
// prepares each folder on disk (directory, marker directory, ignore file).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Service/syncthing/config.h"
#include "common/cloud.h"
#include "common/result.h"

namespace corvelle::service {

struct FolderInputs {
    std::string machineCode;   // this machine
    DeviceID selfId{};         // this machine's device ID
    std::string dataDir;       // parent of the synchronised folders
    std::string domainSuffix;  // cloud domain suffix
};

// The ignore file every folder receives (39 bytes).
inline constexpr std::string_view kStIgnore = "(?d).DS_Store\n(?d)Desktop.ini\n(?d)Icon\r";

// Fills `config` (whose folder and device lists were just emptied) from
// `services`. A peer whose device ID does not parse is left out with a
// warning; everything else is still configured. Disk failures are logged as
// warnings and never end the run.
void setSyncthingFoldersAndDevices(EngineConfig& config, const FolderInputs& in,
                                   const std::vector<const cloud::Service*>& services);

}  // namespace corvelle::service
