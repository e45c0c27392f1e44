// Supervision of the Process children and start on request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/result.h"

namespace corvelle::service {

struct serviceModel;

// The child's argument vector: executable path, service id, data directory,
// database directory.
std::vector<std::string> processArgs(const std::string& installDir, int64_t serviceId,
                                     const std::string& dataDir, const std::string& dbDir);

// Launches `args[0]` with `args` in `workDir`, standard output and error on
// `outFd`, standard input inherited, no other descriptor passed.
Result<pid_t> launchChild(const std::vector<std::string>& args, const std::string& workDir,
                          int outFd, const std::vector<std::string>* extraEnv = nullptr);

// Waits until the child has exited; its status is ignored.
void waitChild(pid_t pid);

// Launches the child, waits for it, pauses 3 seconds and launches it again,
// without end. Returns only when a launch fails, with that error. `onLaunch`
// receives every new child.
Error relaunchForever(const std::vector<std::string>& args, const std::string& workDir, int outFd,
                      const std::vector<std::string>* extraEnv = nullptr,
                      const std::function<void(pid_t)>& onLaunch = {});

// Starts `run` of the record on a detached thread.
void superviseOnThread(std::shared_ptr<serviceModel> model);

// Starts one service for the user holding the cookie (the "/start" route).
Result<> startService(int64_t serviceId, const std::string& authCookieName,
                      const std::string& authCookieValue);

}  // namespace corvelle::service
