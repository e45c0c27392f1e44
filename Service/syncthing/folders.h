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

// Replaces the folders and devices of `config` (the engine's configuration as
// loaded from config.xml or fetched from the running engine) with those of
// `services`.
//
// Only a folder that is new to `config` (neither its ID nor its path is there
// yet) gets its directory and marker made. A folder the engine already syncs
// whose directory or marker is gone is left as it is and logged as an error:
// made anew, the empty folder would look to the engine as if every file had
// been deleted, and the deletions would travel to every peer (a data disk that
// is not mounted, say). The engine stops such a folder by itself.
//
// A peer whose device ID does not parse is left out with a warning; everything
// else is still configured. Disk failures are logged and never end the run.
void setSyncthingFoldersAndDevices(EngineConfig& config, const FolderInputs& in,
                                   const std::vector<const cloud::Service*>& services);

}  // namespace corvelle::service
