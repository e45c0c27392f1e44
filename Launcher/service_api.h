// Finding, starting and asking the background service: its local API address
// from the port file, the liveness check, the service manager's start
// commands, the service count, and opening folders and links with xdg-open.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/result.h"

namespace corvelle::launcher {

inline constexpr std::string_view pingRoute = "/vantor/corvelle/service/ping";
inline constexpr std::string_view pongResp = ".vantor.corvelle.service.pong";
// A service that takes the connection but does not answer the ping counts as
// silent after this long, so that a hung service cannot hold up the launcher.
inline constexpr std::chrono::seconds pingTimeout{3};

// One command of the service manager's start sequence.
struct StartCommand {
    enum class Mode {
        WaitLogError,   // run and wait; a failure is logged at debug level
        Background,     // start and release; a start failure is skipped silently
        WaitExitOnFail  // run and wait; a failure ends the launcher with status 0
    };
    std::vector<std::string> args;
    Mode mode = Mode::WaitLogError;
};

// The commands that start the service for an `os` value of service.yaml;
// empty for an unknown value.
std::vector<StartCommand> startCommands(std::string_view os);

// "http://127.0.0.1:" + port, the port text used unchanged.
std::string serviceApiAddress(std::string_view port);

// Why no address was found.
struct AddrError {
    bool portFileUnreadable = false;  // the launcher stops: "main read port file error"
    Error error;
};

class ServiceApi {
  public:
    struct Hooks {
        // Runs a program and waits (wait = true) or starts and releases it.
        std::function<Result<>(const std::vector<std::string>&, bool wait)> run;
        std::function<void(std::chrono::milliseconds)> sleep;
        std::function<void(int)> exit;  // ends the launcher (Windows start failure)
        // Called when the port file cannot be read; by default the launcher
        // stops with the fatal "main read port file error".
        std::function<void(const Error&)> portFileUnreadable;
    };

    // `childEnv`: the environment of the programs it starts (xdg-open, the
    // service manager's commands); this process's own when absent.
    ServiceApi(std::string installDir, std::string dataDir, std::string os, Hooks hooks = {},
               std::optional<std::vector<std::string>> childEnv = std::nullopt);

    // At most two liveness checks one second apart, starting the service
    // after each failed one.
    std::expected<std::string, AddrError> getServiceApiAddr();
    void startSystemService();
    // GET /services: the number of elements of the JSON array (null counts as empty).
    Result<size_t> getServicesCount();
    // GET <address><path>; any status is an answer.
    Result<http::Response> get(const std::string& address, std::string_view path);
    // POST <address>/start with a form body; the answer is not examined.
    Result<> postStart(const std::string& address, const std::string& form);
    // xdg-open on the data directory joined with `path`, waited for; failures ignored.
    void openDataFolder(std::string_view path);
    // xdg-open on the URL, waited for; failures ignored.
    void openUrl(std::string_view url);

    const std::string& dataDir() const { return dataDir_; }

  private:
    std::string installDir_;
    std::string dataDir_;
    std::string os_;
    Hooks hooks_;
    http::Client client_;
};

// Counts the elements of a /services body.
Result<size_t> countServices(std::string_view body);

}  // namespace corvelle::launcher
