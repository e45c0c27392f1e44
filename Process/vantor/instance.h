// The process-wide state of a file service's Process: its service record
// (replaced whole after every successful re-fetch), the tunnel client, the
// machine code and the serve path; and the sync-peer operations that use it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Process/filemanager/http/service_node.h"
#include "Process/vantor_utils/vantor_utils.h"
#include "common/http_client.h"
#include "common/result.h"

namespace corvelle::proxy {
class Client;
}

namespace corvelle::vantor {

// Where the tunnel goes and how it proves itself (PEM texts).
struct TunnelSettings {
    std::vector<std::string> serverAddrs;
    std::string rootCaPem;
    std::string certPem;
    std::string keyPem;
};

// Starts the tunnel for the local listener's port (token: the record's
// subdomain; a failed first attempt is retried in the background), then
// fills the instance. With no relay endpoints configured the tunnel is not
// started.
Result<> Init(const std::string& port, const std::string& machineCode, const std::string& servePath,
              const vantor_utils::Service& service, const TunnelSettings& tunnel);

// Fills the instance without a tunnel (tests and tools).
void SetInstance(const std::string& machineCode, const std::string& servePath,
                 const vantor_utils::Service& service);

// The current service record (a copy; records are replaced, never edited).
vantor_utils::Service GetInstanceService();
// Fetches the record again; on success it replaces the current one, a
// failure changes nothing and is not reported.
void ReloadInstanceService();
// The serve path split at "/", without the empty first element.
std::vector<std::string> GetServePath();
std::string MachineCode();

// Renames a sync peer through the cloud (addressed with the peer's machine
// code). An id that names no peer, or a peer without machine code: success.
Result<> UpdateSyncthing(const std::string& name, int64_t id,
                         const std::vector<http::Cookie>& cookies);
// Pauses or resumes a sync peer (addressed with this machine's code), then
// reloads the sync engines here and at the peer.
Result<> PauseOrResumeSyncthing(int64_t id, bool pause, const std::vector<http::Cookie>& cookies);
// Reloads the sync engines here and at the peer; failures are silent.
void ReloadSyncthing(int64_t id, const std::vector<http::Cookie>& cookies);

// The instance as the file manager's handlers use it.
std::shared_ptr<fm::http::ServiceNode> InstanceNode();

}  // namespace corvelle::vantor
