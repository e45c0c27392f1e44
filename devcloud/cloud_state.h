// The stand-in cloud's state: resources by machine code with their services,
// kept in a JSON file that a person can edit while the cloud runs.
#pragma once

#include <nlohmann/json.hpp>

#include <ctime>
#include <mutex>
#include <string>

#include "common/result.h"

namespace corvelle::devcloud {

// File layout:
// {
//   "cookie_name": "token",            cookie that user calls must carry
//   "users": {"<cookie value>": 1},    accepted cookie values and their user ids
//   "next_id": 100,                    next service id handed out
//   "resources": {
//     "<machine code>": {"os": "", "syncthing_peer_id": "", "services": [<service record>...]}
//   }
// }
// Service records are stored as the cloud sends them; "old_user_data" in a
// record is what upgrade-to-basic answers.
class CloudState {
  public:
    explicit CloudState(std::string path) : path_(std::move(path)) {}

    // Loads the file, creating it with an empty state when it does not exist.
    Result<> load();
    // Re-reads the file when it changed on disk since the last load or save.
    void refreshIfEdited();
    // Writes the state (to a temporary file renamed into place).
    Result<> save();

    nlohmann::json& data() { return data_; }
    std::mutex& mutex() { return mutex_; }

  private:
    std::string path_;
    nlohmann::json data_;
    std::mutex mutex_;
    std::timespec loadedMtime_{};
};

nlohmann::json emptyState();

}  // namespace corvelle::devcloud
