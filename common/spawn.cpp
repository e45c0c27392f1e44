/*
 * Starts child processes through posix_spawn and collects their exit state. start turns the
 * options into file actions that the child carries out before the program runs, and returns a pid
 * that the caller must then hand to either wait or reapLater, or the ended child stays a zombie.
 */
#include "common/spawn.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace corvelle::spawn {

std::vector<std::string> environWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

Result<pid_t> start(const std::vector<std::string>& args, const Options& options) {
    if (args.empty())
        return fail("fork/exec: no program", std::make_error_code(std::errc::invalid_argument));
    // The pointers borrow the strings in args, which have to stay alive until the spawn call
    // returns. The closing null marks the end of the array.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    if (options.env) {
        for (const auto& e : *options.env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdinFd, 0);
    if (options.stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, 1);
    if (options.stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stderrFd, 2);
    // File actions run in the order they were added. Closing from 3 upwards before the dup2
    // actions would destroy the descriptors they copy from.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.workDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    pid_t pid = 0;
    auto* run = options.searchPath ? &posix_spawnp : &posix_spawn;
    int rc =
        run(&pid, argv[0], &actions, nullptr, argv.data(), options.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, so rc is what gets reported.
    if (rc != 0)
        return failErrno("fork/exec " + args[0], rc);
    return pid;
}

Result<> wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return failErrno("wait", errno);
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0)
            return {};
        return fail("exit status " + std::to_string(WEXITSTATUS(status)),
                    std::make_error_code(std::errc::io_error));
    }
    if (WIFSIGNALED(status)) {
        // The abbreviation has no "SIG" prefix: a killed child reads "signal: KILL". It is null
        // for an unknown signal number, hence the fallback to digits.
        const char* name = sigabbrev_np(WTERMSIG(status));
        return fail(std::string("signal: ") + (name ? name : std::to_string(WTERMSIG(status))),
                    std::make_error_code(std::errc::interrupted));
    }
    return fail("wait: unexpected status", std::make_error_code(std::errc::io_error));
}

void reapLater(pid_t pid) {
    std::thread([pid] { (void)wait(pid); }).detach();
}

}  // namespace corvelle::spawn
