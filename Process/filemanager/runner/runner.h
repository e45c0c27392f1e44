// Command lines of the file manager: hooks run around file operations, and
// the preparation of console command lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Process/filemanager/settings/settings.h"
#include "Process/filemanager/users/users.h"
#include "common/result.h"

namespace corvelle::fm::runner {

// The words to run for a command line: the configured shell followed by the
// whole line, or the line split by shell-like rules. The first word must name
// an executable file (a path, or a name found in PATH).
Result<std::vector<std::string>> ParseCommand(const settings::Settings& settings,
                                              std::string_view line);

// Splits a command line into words (quotes, backslash escapes, comments).
// Failures read "error parsing command: <reason>".
Result<std::vector<std::string>> splitWords(std::string_view line);

// Finds an executable file for a program name the way the shell does;
// the error reads: exec: "name": executable file not found in $PATH.
Result<std::string> lookPath(std::string_view name);

// Runs the hook commands of the global settings around file operations.
class Runner {
  public:
    explicit Runner(const settings::Settings* settings) : settings_(settings) {}

    // The "before_<event>" commands in order, then op, then the
    // "after_<event>" commands. The first failure is returned at once.
    // path and destination are inside the user's scope; an empty destination
    // stands for the scope root.
    Result<> RunHook(const std::function<Result<>()>& op, std::string_view event,
                     std::string_view path, std::string_view destination,
                     const users::User& user) const;

  private:
    Result<> run(std::string_view line, std::string_view trigger, const std::string& file,
                 const std::string& destination, const users::User& user) const;

    const settings::Settings* settings_;
};

}  // namespace corvelle::fm::runner
