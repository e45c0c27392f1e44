// A stand-in for the service's control API in a temporary install directory,
// and a ServiceApi whose commands, waits and exits are recorded.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Launcher/service_api.h"
#include "common/paths.h"
#include "common/test_server.h"

namespace corvelle::launcher::testing {

// The mutex is held for writes to commands, paths and sleeps, because the server's handler may run
// on another thread than the test.
struct Recorded {
    std::mutex mutex;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> paths;  // requests to the stand-in
    int sleeps = 0;
    // Starts at -1 because 0 is a status the tests expect, so 0 here proves that the exit hook
    // ran.
    int exitStatus = -1;
    int portFileErrors = 0;
};

class StandIn {
  public:
    // `answer` maps a request path to the response.
    explicit StandIn(std::function<http::ServerResponse(const std::string&)> answer)
        : server_([this, answer](http::ServerRequest req, http::Reply reply) {
              {
                  std::lock_guard lock(rec.mutex);
                  // A request without a body is recorded as "GET /services", with no trailing
                  // space; a body follows after one space.
                  rec.paths.push_back(req.method + " " + req.path +
                                      (req.body.empty() ? "" : " " + req.body));
              }
              reply(answer(req.path));
          }) {
        // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/launcher-install-XXXXXX";
        install = ::mkdtemp(tmpl);
    }
    ~StandIn() { std::filesystem::remove_all(install); }

    void writePort(const std::string& suffix = "") {
        (void)writeFile(install + "/port", std::to_string(server_.port()) + suffix);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

    ServiceApi api(const std::string& os = "ubuntu") {
        ServiceApi::Hooks hooks;
        // Each command is recorded and then reported as failed, so the caller's failure branch
        // runs for every start mode.
        hooks.run = [this](const std::vector<std::string>& args, bool) -> Result<> {
            std::lock_guard lock(rec.mutex);
            rec.commands.push_back(args);
            return fail("exit status 1");
        };
        hooks.sleep = [this](std::chrono::milliseconds) {
            std::lock_guard lock(rec.mutex);
            ++rec.sleeps;
        };
        // Unlike std::exit this hook returns, so the calling code carries on after it.
        hooks.exit = [this](int status) { rec.exitStatus = status; };
        hooks.portFileUnreadable = [this](const Error&) { ++rec.portFileErrors; };
        return ServiceApi(install, "/data", os, hooks);
    }

    Recorded rec;
    std::string install;

  private:
    // Declared last, so it is built after `rec` and destroyed before it; the handler writes to
    // `rec` for as long as the server lives.
    http::testing::TestServer server_;
};

// Lets discovery succeed on its first ping, so a test can choose the answer to the other routes
// freely.
inline http::ServerResponse pongOr(const std::string& path, int status, std::string body) {
    if (path == pingRoute)
        return http::ServerResponse::text(200, std::string(pongResp));
    return http::ServerResponse::text(status, std::move(body));
}

}  // namespace corvelle::launcher::testing
