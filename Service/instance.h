// The process-wide state of Service.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Service/syncthing/config.h"
#include "common/cloud.h"
#include "common/http_client.h"
#include "common/service_conf.h"
#include "common/settings.h"

namespace corvelle::service {

inline constexpr const char* pingRoute = "/vantor/corvelle/service/ping";
inline constexpr const char* pongResp = ".vantor.corvelle.service.pong";

// A service the cloud assigns to this machine, with its supervised child.
struct serviceModel {
    cloud::Service record;  // the decoded fields; encoded with cloud::serviceModelJson

    std::mutex mutex;   // guards process
    pid_t process = 0;  // the child most recently launched for this record

    explicit serviceModel(cloud::Service r) : record(std::move(r)) {}

    // The supervision loop: launch, wait, pause 3 s, launch again; ends only
    // when a launch fails. Runs on a thread of its own.
    void run();
};

using ServiceList = std::optional<std::vector<std::shared_ptr<serviceModel>>>;

struct Instance {
    http::Client httpClient;
    std::string machineCode;
    std::string installDir;
    std::string dbDir;
    DeploySettings settings;
    std::unique_ptr<cloud::Client> cloud;

    std::shared_mutex mutex;  // guards services
    ServiceList services;     // as last loaded; nullopt is a JSON null list

    int logFile = 2;  // log file, or standard error
    corvelle::Conf Conf;

    std::unique_ptr<XmlConfig> syncthingConfig;  // as prepared at start-up
    DeviceID syncthingSelfId{};
};

Instance& instance();

}  // namespace corvelle::service
