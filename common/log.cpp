/*
 * Turns a level, a message and fields into one line of text and writes it to a file descriptor.
 * Logger::log holds the mutex while it checks the level, picks the plain or the coloured form,
 * formats and writes, so threads sharing a Logger do not mix their lines. Both formatters sort the
 * fields and send the field values through formatValue, which quotes only where needsQuoting asks
 * for it. The setters take the same mutex, so a change never falls in the middle of a line.
 */
#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/result.h"

namespace corvelle::log {

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Error:
            return "error";
        case Level::Fatal:
            return "fatal";
    }
    return "unknown";
}

Field errorField(const corvelle::Error& err) {
    return {"error", err.message()};
}
Field errorField(std::string_view text) {
    return {"error", std::string(text)};
}

// An empty value needs no quotes and leaves nothing after the equals sign. Bytes of 0x80 and above
// are not plain, so non-ASCII text is quoted.
bool needsQuoting(std::string_view value) {
    for (unsigned char c : value) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                     c == '+';
        if (!plain)
            return true;
    }
    return false;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Length(std::string_view s, size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 =
        // 0xE9.
        cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point for each length, indexed by n. It rejects overlong forms: C0 80 decodes
    // to 0, which is below 0x80. Surrogates and values above 0x10FFFF are refused as well.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
    out += buf;
}

}  // namespace

std::string quoteValue(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (size_t i = 0; i < value.size();) {
        char32_t cp = 0;
        size_t n = utf8Length(value, i, cp);
        if (n == 0) {
            // Just the one bad byte is escaped and skipped, so decoding resumes at the next byte
            // and valid text after it is kept.
            appendHex(out, "\\x", static_cast<unsigned char>(value[i]), 2);
            ++i;
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (cp < 0x20 || cp == 0x7F) {
                    appendHex(out, "\\x", static_cast<unsigned>(cp), 2);
                } else if (cp >= 0x80 && cp < 0xA0) {
                    appendHex(out, "\\u", static_cast<unsigned>(cp), 4);
                } else {
                    out.append(value.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string formatValue(std::string_view value) {
    return needsQuoting(value) ? quoteValue(value) : std::string(value);
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        // The sign is split off first because division truncates toward zero and would leave a
        // minus in both parts: -12600 becomes 12600, then 3 hours and 30 minutes, "-03:30".
        char sign = off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
        out += buf;
    }
    return out;
}

namespace {
// The sort is stable, so fields with the same key keep the order the caller gave them.
void sortFields(Fields& fields) {
    std::stable_sort(fields.begin(), fields.end(),
                     [](const Field& a, const Field& b) { return a.first < b.first; });
}
}  // namespace

std::string formatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       Fields fields) {
    sortFields(fields);
    std::string line = "time=" + formatValue(rfc3339Local(t));
    line += " level=";
    line += formatValue(levelName(level));
    line += " msg=";
    line += formatValue(msg);
    for (const auto& [key, value] : fields) {
        line += ' ';
        line += key;
        line += '=';
        line += formatValue(value);
    }
    line += '\n';
    return line;
}

std::string formatTerminalLine(std::chrono::system_clock::time_point t, Level level,
                               std::string_view msg, Fields fields) {
    sortFields(fields);
    int colour = 36;
    switch (level) {
        case Level::Debug:
            colour = 37;
            break;
        case Level::Info:
            colour = 36;
            break;
        case Level::Warning:
            colour = 33;
            break;
        case Level::Error:
        case Level::Fatal:
            colour = 31;
            break;
    }
    std::string name(levelName(level).substr(0, 4));
    // The arithmetic holds only for lower-case ASCII, which is what levelName returns; "warning"
    // is cut to "warn" and becomes "WARN".
    for (auto& c : name)
        c = static_cast<char>(c - 'a' + 'A');
    char head[32];
    std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[", colour, name.c_str());
    std::string line = head;
    line += rfc3339Local(t);
    line += "] ";
    line += msg;
    // Pads the message to 44 bytes so that the fields line up: a message of 7 bytes gets 37
    // spaces. Longer ones are not cut.
    if (!fields.empty() && msg.size() < 44)
        line.append(44 - msg.size(), ' ');
    for (const auto& [key, value] : fields) {
        char k[16];
        std::snprintf(k, sizeof k, " \x1b[%dm", colour);
        line += k;
        line += key;
        line += "\x1b[0m=";
        line += formatValue(value);
    }
    line += '\n';
    return line;
}

void Logger::setOutput(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
}

void Logger::setLevel(Level level) {
    std::lock_guard lock(mutex_);
    minLevel_ = level;
}

void Logger::setForm(Form form) {
    std::lock_guard lock(mutex_);
    form_ = form;
}

int Logger::output() const {
    std::lock_guard lock(mutex_);
    return fd_;
}

// Called by log with mutex_ held, so it must not lock: a std::mutex cannot be taken twice by one
// thread. Auto asks isatty anew for each line and so follows setOutput.
bool Logger::terminalForm() const {
    if (form_ == Form::Auto)
        return ::isatty(fd_) == 1;
    return form_ == Form::Terminal;
}

void Logger::log(Level level, std::string_view msg, Fields fields) {
    auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    if (level < minLevel_)
        return;
    std::string line = terminalForm() ? formatTerminalLine(now, level, msg, std::move(fields))
                                      : formatLine(now, level, msg, std::move(fields));
    // One write per line so that lines of the children sharing the file stay whole.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        // write may take only part of the line, and the loop then goes on with the rest. EINTR
        // means retry; another error drops what is left without telling the caller.
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Fatal is the highest level, so the level filter lets it through whatever minLevel_ is. log
// writes straight to the descriptor, so _Exit, which flushes no stdio buffers and runs no
// destructors, leaves no line behind in a buffer.
void Logger::fatal(std::string_view msg, Fields fields) {
    log(Level::Fatal, msg, std::move(fields));
    std::_Exit(1);
}

Logger& standard() {
    // Never deleted, so code that runs during static destruction can still log.
    static Logger* logger = new Logger(2, Level::Info);
    return *logger;
}

}  // namespace corvelle::log
