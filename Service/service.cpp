#include "Service/service.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "Service/instance.h"
#include "Service/syncthing/syncthing.h"
#include "common/log.h"
#include "common/paths.h"

extern char** environ;

namespace corvelle::service {

std::vector<std::string> processArgs(const std::string& installDir, int64_t serviceId,
                                     const std::string& dataDir, const std::string& dbDir) {
    return {joinPath(installDir, "Process"), std::to_string(serviceId), dataDir, dbDir};
}

Result<pid_t> launchChild(const std::vector<std::string>& args, const std::string& workDir,
                          int outFd, const std::vector<std::string>* extraEnv) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    std::vector<char*> envp;
    if (extraEnv) {
        for (char** e = environ; e && *e; ++e)
            envStore.emplace_back(*e);
        envStore.insert(envStore.end(), extraEnv->begin(), extraEnv->end());
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                         extraEnv ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return failErrno("fork/exec " + args[0], rc);
    return pid;
}

void waitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

Error relaunchForever(const std::vector<std::string>& args, const std::string& workDir, int outFd,
                      const std::vector<std::string>* extraEnv,
                      const std::function<void(pid_t)>& onLaunch) {
    for (;;) {
        auto child = launchChild(args, workDir, outFd, extraEnv);
        if (!child)
            return child.error();
        if (onLaunch)
            onLaunch(*child);
        waitChild(*child);
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
}

void serviceModel::run() {
    auto& inst = instance();
    const auto args = processArgs(inst.installDir, record.Id, inst.Conf.DataDir, inst.dbDir);
    Error err = relaunchForever(args, inst.installDir, inst.logFile, nullptr, [this](pid_t pid) {
        std::lock_guard lock(mutex);
        process = pid;
    });
    log::error("serviceModel::runQuorrel start quorrel process error", {log::errorField(err)});
}

void superviseOnThread(std::shared_ptr<serviceModel> model) {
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
    superviseOnThread(model);
    std::unique_lock lock(inst.mutex);
    if (!inst.services)
        inst.services.emplace();
    inst.services->push_back(std::move(model));
    return {};
}

}  // namespace corvelle::service
