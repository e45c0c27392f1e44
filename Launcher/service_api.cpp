/*
 * Locates the background service from its port file, pings it, and runs the system's start
 * commands while it stays silent. Counting services builds on that discovery, whereas get and
 * postStart expect an address the caller already obtained. Programs, sleeps, exits and the port
 * file error all go through hooks_, which the constructor completes with real defaults, so a test
 * can replace each one.
 */
#include "Launcher/service_api.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/spawn.h"

namespace corvelle::launcher {

// The comparison is case-sensitive: "Ubuntu" gives no commands, and startSystemService then does
// nothing.
std::vector<StartCommand> startCommands(std::string_view os) {
    using M = StartCommand::Mode;
    if (os == "ubuntu" || os == "centos" || os == "supered")
        return {{{"systemctl", "restart", "Corvelle.service"}, M::WaitLogError}};
    if (os == "uos")
        return {{{"nohup", "/opt/apps/com.vantor.corvelle/file/bin/Service"}, M::Background}};
    if (os == "darwin")
        return {
            {{"osascript", "-e",
              "do shell script \"launchctl load /Library/LaunchDaemons/com.vantor.Corvelle.plist\" "
              "with administrator privileges"},
             M::WaitLogError}};
    if (os == "windows")
        return {{{"net", "start", "Corvelle"}, M::WaitExitOnFail}};
    return {};
}

std::string serviceApiAddress(std::string_view port) {
    return "http://127.0.0.1:" + std::string(port);
}

Result<size_t> countServices(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed)
        return fail("services: " + parsed.error().message());
    const nlohmann::json& doc = *parsed;
    if (doc.is_null())
        return 0;
    // The type is tested first because size() also works on other JSON values: "{}" would
    // otherwise pass as a count of 0.
    if (!doc.is_array())
        return fail("services: cannot unmarshal " + std::string(doc.type_name()) +
                    " into an array");
    return doc.size();
}

ServiceApi::ServiceApi(std::string installDir, std::string dataDir, std::string os, Hooks hooks,
                       std::optional<std::vector<std::string>> childEnv)
    : installDir_(std::move(installDir)),
      dataDir_(std::move(dataDir)),
      os_(std::move(os)),
      hooks_(std::move(hooks)) {
    // Each hook is defaulted separately, so a caller may supply just some. `childEnv` has an
    // effect only in this default runner.
    if (!hooks_.run)
        hooks_.run = [env = std::move(childEnv)](const std::vector<std::string>& args,
                                                 bool wait) -> Result<> {
            spawn::Options options;
            options.env = env;
            // The start commands use bare names such as "systemctl", which have to be looked up in
            // PATH.
            options.searchPath = true;
            auto pid = spawn::start(args, options);
            if (!pid)
                return fail(pid.error());
            // Success here means no more than that the program started. The pid goes to reapLater
            // because a finished child that nobody waits for stays a zombie.
            if (!wait) {
                spawn::reapLater(*pid);
                return {};
            }
            return spawn::wait(*pid);
        };
    if (!hooks_.sleep)
        hooks_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!hooks_.portFileUnreadable)
        hooks_.portFileUnreadable = [](const Error& err) {
            log::fatal("main read port file error", {log::errorField(err)});
        };
    if (!hooks_.exit)
        hooks_.exit = [](int status) { std::exit(status); };
}

// For a silent service the sequence is ping, start, one second's sleep, ping, start, error. The
// second start is therefore not checked within this call, but a later call can find the service
// up.
std::expected<std::string, AddrError> ServiceApi::getServiceApiAddr() {
    Error last;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0)
            hooks_.sleep(std::chrono::seconds(1));
        // Read again on each attempt, since a restarted service may have written another port.
        auto port = readFile(joinPath(installDir_, "port"));
        if (!port) {
            hooks_.portFileUnreadable(port.error());
            // Reached only when the hook returns. No start command is run for an unreadable port
            // file.
            return std::unexpected(AddrError{true, port.error()});
        }
        std::string address = serviceApiAddress(*port);
        http::Request ping;
        ping.url = address + std::string(pingRoute);
        ping.timeout = pingTimeout;
        auto answer = client_.perform(ping);
        // The body alone decides and must match exactly; a trailing newline makes the service
        // count as silent.
        if (answer && answer->body == pongResp)
            return address;
        last = answer ? Error("ping answer is not " + std::string(pongResp)) : answer.error();
        startSystemService();
    }
    return std::unexpected(AddrError{false, last});
}

// A failed command does not end the loop unless the exit hook ends the process. A failed
// Background command matches neither branch and is dropped.
void ServiceApi::startSystemService() {
    for (const auto& command : startCommands(os_)) {
        using M = StartCommand::Mode;
        auto ran = hooks_.run(command.args, command.mode != M::Background);
        if (ran)
            continue;
        if (command.mode == M::WaitLogError)
            log::debug("startSystemService run command error", {log::errorField(ran.error())});
        else if (command.mode == M::WaitExitOnFail)
            hooks_.exit(0);
    }
}

// No timeout is set here, unlike for the ping, so the client's default applies.
Result<http::Response> ServiceApi::get(const std::string& address, std::string_view path) {
    http::Request request;
    request.url = address + std::string(path);
    return client_.perform(request);
}

Result<> ServiceApi::postStart(const std::string& address, const std::string& form) {
    http::Request request;
    request.method = "POST";
    request.url = address + "/start";
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = form;
    CORVELLE_TRY(client_.perform(request));
    return {};
}

// Runs the whole discovery first, so it may start the service. With two pings timing out at 3
// seconds and a 1 second sleep it can block for about 7 seconds, plus the time of the start
// commands.
Result<size_t> ServiceApi::getServicesCount() {
    auto address = getServiceApiAddr();
    if (!address)
        return fail(address.error().error);
    auto answer = get(*address, "/services");
    if (!answer)
        return fail(answer.error());
    return countServices(answer->body);
}

void ServiceApi::openDataFolder(std::string_view path) {
    (void)hooks_.run({"xdg-open", path.empty() ? dataDir_ : joinPath(dataDir_, path)}, true);
}

// The URL is one element of an argument list, so a space in it does not split it.
void ServiceApi::openUrl(std::string_view url) {
    (void)hooks_.run({"xdg-open", std::string(url)}, true);
}

}  // namespace corvelle::launcher
