/*
 * Launches the Process children and keeps them running, one detached thread per service.
 * startService asks the cloud for a record, wraps it in a serviceModel and hands it to
 * superviseOnThread; run then builds the arguments and stays in relaunchForever. The threads share
 * the process-wide instance, whose service list is changed under its mutex, while each model's own
 * mutex guards the child's pid.
 */
#include "Service/service.h"

#include <chrono>
#include <thread>

#include "Service/instance.h"
#include "Service/syncthing/syncthing.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/spawn.h"

namespace corvelle::service {

std::vector<std::string> processArgs(const std::string& installDir, int64_t serviceId,
                                     const std::string& dataDir, const std::string& dbDir) {
    return {joinPath(installDir, "Process"), std::to_string(serviceId), dataDir, dbDir};
}

Result<pid_t> launchChild(const std::vector<std::string>& args, const std::string& workDir,
                          int outFd, const std::vector<std::string>* extraEnv) {
    spawn::Options options;
    if (extraEnv)
        options.env = spawn::environWith(*extraEnv);
    options.workDir = workDir;
    options.stdoutFd = outFd;
    options.stderrFd = outFd;
    return spawn::start(args, options);
}

void waitChild(pid_t pid) {
    (void)spawn::wait(pid);
}

Error relaunchForever(const std::vector<std::string>& args, const std::string& workDir, int outFd,
                      const std::vector<std::string>* extraEnv,
                      const std::function<void(pid_t)>& onLaunch) {
    for (;;) {
        auto child = launchChild(args, workDir, outFd, extraEnv);
        if (!child)
            return child.error();
        // Reported before the wait, so that the pid is known while the child runs.
        if (onLaunch)
            onLaunch(*child);
        waitChild(*child);
        // Without the pause, a child that exits at once would be relaunched in a tight loop.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
}

void serviceModel::run() {
    auto& inst = instance();
    // Built once, so every relaunch uses the same arguments even if the record changes later.
    const auto args = processArgs(inst.installDir, record.Id, inst.Conf.DataDir, inst.dbDir);
    // The callback runs only within this call, and the thread holds the model, so the captured
    // this stays valid.
    Error err = relaunchForever(args, inst.installDir, inst.logFile, nullptr, [this](pid_t pid) {
        std::lock_guard lock(mutex);
        process = pid;
    });
    log::error("serviceModel::runQuorrel start quorrel process error", {log::errorField(err)});
}

void superviseOnThread(std::shared_ptr<serviceModel> model) {
    // The lambda owns a share of the model, so the model lives until run returns, whoever else
    // lets go of it.
    std::thread([model = std::move(model)] { model->run(); }).detach();
}

Result<> startService(int64_t serviceId, const std::string& authCookieName,
                      const std::string& authCookieValue) {
    auto& inst = instance();
    auto started =
        inst.cloud->postStartService(inst.machineCode, serviceId, authCookieName, authCookieValue);
    if (!started) {
        log::error("startService post start service request error",
                   {log::errorField(started.error())});
        return fail(started.error());
    }
    auto model = std::make_shared<serviceModel>(std::move(*started));
    auto& record = model->record;
    if (cloud::isSyncType(record.ServiceTypeId)) {
        if (cloud::needsSyncUpgrade(record.ServiceTypeId, record.Subdomain)) {
            auto subdomain = inst.cloud->upgradeSyncService(inst.machineCode, record.Id);
            if (!subdomain) {
                log::fatal("upgrade sync service error", {log::errorField(subdomain.error())});
            }
            record.Subdomain = *subdomain;
            record.Name = *subdomain;
        }
        (void)reloadSyncthing();
        superviseOnThread(std::move(model));
        return {};
    }
    // Passed as a copy, because the list below takes the last share.
    superviseOnThread(model);
    std::unique_lock lock(inst.mutex);
    // The list may be null as loaded; it must exist before the push.
    if (!inst.services)
        inst.services.emplace();
    inst.services->push_back(std::move(model));
    return {};
}

}  // namespace corvelle::service
