#include "Service/syncthing/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "Service/hide.h"
#include "common/log.h"
#include "common/paths.h"

namespace corvelle::service {

namespace {

// A name from the cloud that becomes one path element under the data directory.
bool safeElement(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

Result<> mkdirAll(const std::string& path, mode_t mode) {
    std::string partial;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        partial = path.substr(0, next);
        pos = next + 1;
        if (partial.empty())
            continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            return failErrno("mkdir " + partial, errno);
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return failErrno("stat " + path, errno);
    if (!S_ISDIR(st.st_mode))
        return fail("mkdir " + path + ": not a directory");
    return {};
}

// The reason `path` is not a directory, or nothing when it is one.
std::optional<Error> notADirectory(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Error::fromErrno("stat " + path, errno);
    if (!S_ISDIR(st.st_mode))
        return Error("stat " + path + ": not a directory");
    return std::nullopt;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A new folder: its directory (with any missing parents) and marker.
void createFolderAndMarker(const std::string& folderPath) {
    if (auto made = mkdirAll(folderPath, 0777); !made) {
        log::warning("runSyncthingProcess create sync folder error",
                     {log::errorField(made.error())});
    }
    std::string marker = joinPath(folderPath, ".stfolder");
    if (::mkdir(marker.c_str(), 0777) != 0 && errno != EEXIST) {
        log::warning("runSyncthingProcess create marker folder error",
                     {log::errorField(Error::fromErrno("mkdir " + marker, errno))});
    }
    if (auto hidden = HideFile(marker); !hidden) {
        log::warning("runSyncthingProcess hide marker folder error",
                     {log::errorField(hidden.error())});
    }
}

// A folder the engine already syncs: true when its directory and marker are
// there. Neither is ever made here: the engine stops a folder that lacks them.
bool knownFolderIntact(const std::string& folderPath) {
    if (auto missing = notADirectory(folderPath)) {
        log::error("setServices sync folder missing, left missing",
                   {{"path", folderPath}, log::errorField(*missing)});
        return false;
    }
    if (auto missing = notADirectory(joinPath(folderPath, ".stfolder"))) {
        log::error("setServices sync folder marker missing, left missing",
                   {{"path", folderPath}, log::errorField(*missing)});
        return false;
    }
    return true;
}

void writeIgnoreFile(const std::string& folderPath) {
    std::string ignore = joinPath(folderPath, ".stignore");
    auto written = writeFile(ignore, kStIgnore, 0666);
    if (!written) {
        ::unlink(ignore.c_str());
        written = writeFile(ignore, kStIgnore, 0666);
        if (!written) {
            log::warning("runSyncthingProcess write .stignore file error",
                         {log::errorField(written.error())});
        }
    }
    if (auto hidden = HideFile(ignore); !hidden) {
        log::warning("runSyncthingProcess hide .stignore file error",
                     {log::errorField(hidden.error())});
    }
}

}  // namespace

void setSyncthingFoldersAndDevices(EngineConfig& config, const FolderInputs& in,
                                   const std::vector<const cloud::Service*>& services) {
    std::set<std::string> knownIds, knownPaths;
    for (const auto& folder : config.folders()) {
        knownIds.insert(folder.id);
        knownPaths.insert(withoutTrailingSlashes(folder.path));
    }
    config.clearFoldersAndDevices();
    config.setDevice({in.selfId, in.machineCode});
    for (const cloud::Service* service : services) {
        FolderEntry folder;
        folder.devices.push_back(in.selfId);
        bool sync = cloud::isSyncType(service->ServiceTypeId);
        if (!sync) {
            folder.id = service->Subdomain;
            folder.label = service->Name;
        }
        if (service->SyncServices) {
            for (const auto& peer : *service->SyncServices) {
                if (peer.Started == 0 || peer.Started == 1)
                    continue;
                // The folder ID does not depend on whether the peer's device
                // ID is usable yet, so that it stays the same once it is.
                if (sync) {
                    folder.id = peer.Subdomain;
                    folder.label = peer.Name;
                }
                auto id = parseDeviceId(peer.SyncthingPeerId);
                if (!id) {
                    log::warning("setServices parse device id from string error",
                                 {{"machine_code", peer.MachineCode},
                                  {"peer_id", peer.SyncthingPeerId},
                                  {"peer_service", std::to_string(peer.Id)},
                                  {"subdomain", service->Subdomain},
                                  log::errorField(id.error())});
                    continue;
                }
                folder.devices.push_back(*id);
                config.setDevice({*id, peer.MachineCode});
            }
        }
        if (folder.id.empty())
            continue;
        std::string element = service->Subdomain + in.domainSuffix;
        if (!safeElement(element) || !safeElement(folder.id)) {
            log::warning("setServices skip service with an unusable subdomain",
                         {{"subdomain", service->Subdomain}, {"folder", folder.id}});
            continue;
        }
        folder.path = joinPath(in.dataDir, element);
        std::string older = joinPath(in.dataDir, folder.id);
        struct stat st {};
        if (older != folder.path && !(::lstat(older.c_str(), &st) != 0 && errno == ENOENT)) {
            // Never over an existing folder: both then stay as they are.
            (void)::renameat2(AT_FDCWD, older.c_str(), AT_FDCWD, folder.path.c_str(),
                              RENAME_NOREPLACE);
        }
        config.setFolder(folder);
        bool known = knownIds.contains(folder.id) ||
                     knownPaths.contains(withoutTrailingSlashes(folder.path));
        if (!known)
            createFolderAndMarker(folder.path);
        else if (!knownFolderIntact(folder.path))
            continue;
        writeIgnoreFile(folder.path);
    }
}

}  // namespace corvelle::service
