// Starting child programs: posix_spawn with a chosen environment, working
// directory and standard descriptors; no other descriptor of this process is
// passed on.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvelle::spawn {

struct Options {
    // The whole environment; this process's own when absent.
    std::optional<std::vector<std::string>> env;
    // Empty: this process's working directory.
    std::string workDir;
    // Descriptors for the child's standard input, output and error; -1
    // passes this process's own on.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // Looks a program name without "/" up in PATH.
    bool searchPath = false;
};

// This process's environment followed by `extra`.
std::vector<std::string> environWith(const std::vector<std::string>& extra);

// Starts args[0] with args; the error reads "fork/exec <program>: <reason>".
Result<pid_t> start(const std::vector<std::string>& args, const Options& options = {});

// Waits for the child; fails with "exit status N" or "signal: <name>" when it
// did not exit with status 0.
Result<> wait(pid_t pid);

// Reaps the child on a detached thread when it ends.
void reapLater(pid_t pid);

}  // namespace corvelle::spawn
