// Key=value logger shared by all programs.
//
// A line is: time=<RFC 3339 local time> level=<level> msg=<message> followed by
// the entry's fields sorted by key. A value is written bare when it consists
// only of ASCII letters, digits and "-._/@^+", otherwise as a double-quoted,
// backslash-escaped string. On a terminal the coloured form is used instead.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvelle {
class Error;
}

namespace corvelle::log {

enum class Level { Debug, Info, Warning, Error, Fatal };

std::string_view levelName(Level level);

using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

// The field `error` carrying an error's text.
Field errorField(const corvelle::Error& err);
Field errorField(std::string_view text);

// Formatting, exposed for tests.
bool needsQuoting(std::string_view value);
std::string quoteValue(std::string_view value);   // always quotes
std::string formatValue(std::string_view value);  // quotes only when needed
std::string rfc3339Local(std::chrono::system_clock::time_point t);
std::string formatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       Fields fields);
std::string formatTerminalLine(std::chrono::system_clock::time_point t, Level level,
                               std::string_view msg, Fields fields);

class Logger {
  public:
    enum class Form { Auto, Text, Terminal };

    explicit Logger(int fd = 2, Level minLevel = Level::Info) : fd_(fd), minLevel_(minLevel) {}

    // Where lines go; the descriptor is not owned. Auto picks the terminal form
    // when the descriptor is a terminal.
    void setOutput(int fd);
    void setLevel(Level level);
    void setForm(Form form);
    int output() const;

    void log(Level level, std::string_view msg, Fields fields = {});
    void debug(std::string_view msg, Fields fields = {}) {
        log(Level::Debug, msg, std::move(fields));
    }
    void info(std::string_view msg, Fields fields = {}) {
        log(Level::Info, msg, std::move(fields));
    }
    void warning(std::string_view msg, Fields fields = {}) {
        log(Level::Warning, msg, std::move(fields));
    }
    void error(std::string_view msg, Fields fields = {}) {
        log(Level::Error, msg, std::move(fields));
    }
    // Logs and ends the process with exit status 1 at once; nothing is cleaned up.
    [[noreturn]] void fatal(std::string_view msg, Fields fields = {});

  private:
    bool terminalForm() const;

    mutable std::mutex mutex_;
    int fd_;
    Level minLevel_;
    Form form_ = Form::Auto;
};

// The process-wide logger of the program (standard error, level info, until configured).
Logger& standard();

inline void debug(std::string_view msg, Fields fields = {}) {
    standard().debug(msg, std::move(fields));
}
inline void info(std::string_view msg, Fields fields = {}) {
    standard().info(msg, std::move(fields));
}
inline void warning(std::string_view msg, Fields fields = {}) {
    standard().warning(msg, std::move(fields));
}
inline void error(std::string_view msg, Fields fields = {}) {
    standard().error(msg, std::move(fields));
}
[[noreturn]] inline void fatal(std::string_view msg, Fields fields = {}) {
    standard().fatal(msg, std::move(fields));
}

}  // namespace corvelle::log
