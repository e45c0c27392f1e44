/*
 * Turns hook command lines into word lists and runs them around a file operation. RunHook resolves
 * both paths for the user, then goes through the before_ lines, the operation and the after_
 * lines, passing the configured lines to run. There a trailing '&' is stripped, ParseCommand
 * supplies the words, and the process starts with the hook variables in its environment.
 * ParseCommand either appends the line to the configured shell or splits it with splitWords, and
 * checks the first word with lookPath in both cases. Failures travel up as Result values, so the
 * first one ends the sequence.
 */
#include "Process/filemanager/runner/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "common/log.h"
#include "common/spawn.h"

namespace corvelle::fm::runner {

namespace {

bool isSpace(char32_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Characters that may stand unquoted in a word. Shell operators such as | ; & > and * are among
// them and mean nothing special here: a&&b is one word, and nothing is piped or expanded.
bool isWordChar(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    static constexpr std::string_view kMarks = "._-,/@$*()+=><:;&^%~|!?[]{}";
    // The bound comes first because the cast drops the high bits: U+012E would become '.' and pass
    // as a mark.
    return c < 0x80 && kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// Decodes one UTF-8 character at i (advancing i); a broken sequence gives
// U+FFFD and consumes one byte.
char32_t nextChar(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    // The lead byte gives the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. Bytes 0x80 to 0xC1
    // cannot start a character and give 0.
    int len = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the payload of the lead byte. For 0xC3 0xA9 it is 0x7F >> 2 = 0x1F, so c
    // starts as 3 and becomes (3 << 6) | 0x29 = 233.
    char32_t c = b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    i += len;
    return c;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::unexpected<Error> parseError(std::string reason) {
    return fail("error parsing command: " + reason,
                std::make_error_code(std::errc::invalid_argument));
}

// Follows symbolic links, as stat does. One execute bit of the three is enough, so this does not
// tell whether the current user may run the file. *err is written only on failure.
bool isExecutableFile(const std::string& path, int* err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *err = errno;
        return false;
    }
    if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
        *err = EACCES;
        return false;
    }
    return true;
}

}  // namespace

Result<std::vector<std::string>> splitWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    // Tells an open word from the gap between words. An empty word cannot serve for that, since ""
    // and '' open a word that has no characters and must still be returned.
    bool inWord = false;
    size_t i = 0;
    while (i < line.size()) {
        char32_t c = nextChar(line, i);
        if (!inWord) {
            if (isSpace(c))
                continue;
            if (c == '#') {
                while (i < line.size() && line[i] != '\n')
                    ++i;
                continue;
            }
        }
        // Taken before inWord is set, so that the branches below still know whether c is the first
        // character of its word.
        bool starts = !inWord;
        inWord = true;
        if (isSpace(c)) {
            words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else if (c == '"') {
            for (;;) {
                if (i >= line.size())
                    return parseError("EOF found when expecting closing quote.");
                char32_t q = nextChar(line, i);
                if (q == '"')
                    break;
                // The character after the backslash is taken as it is, whichever it is: \n inside
                // quotes gives the letter n.
                if (q == '\\') {
                    if (i >= line.size())
                        return parseError("EOF found after escape character");
                    q = nextChar(line, i);
                }
                appendUtf8(word, q);
            }
        } else if (c == '\'') {
            for (;;) {
                if (i >= line.size())
                    return parseError("EOF found when expecting closing quote.");
                char32_t q = nextChar(line, i);
                if (q == '\'')
                    break;
                appendUtf8(word, q);
            }
        } else if (c == '\\') {
            if (i >= line.size())
                return parseError("EOF found after escape character");
            appendUtf8(word, nextChar(line, i));
        } else if (isWordChar(c) || (c == '#' && !starts)) {
            appendUtf8(word, c);
        } else {
            return parseError((starts ? "Unknown rune: " : "Uknown rune: ") +
                              std::to_string(static_cast<uint32_t>(c)));
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

Result<std::string> lookPath(std::string_view name) {
    std::string word(name);
    auto notFound = [&](const std::string& reason, int code) {
        return fail("exec: \"" + word + "\": " + reason,
                    std::error_code(code, std::generic_category()));
    };
    int err = 0;
    // A slash makes the name a path, relative to the working directory if it does not begin with
    // one, and PATH is not consulted.
    if (word.find('/') != std::string::npos) {
        if (isExecutableFile(word, &err))
            return word;
        if (err == ENOENT)
            return notFound("stat " + word + ": " + errnoText(err), err);
        return notFound(errnoText(err), err);
    }
    const char* env = std::getenv("PATH");
    std::string_view path = env ? env : "";
    for (;;) {
        // An empty element stands for the current directory, like the middle one of
        // /bin::/usr/bin. An unset PATH counts as one empty element.
        auto colon = path.find(':');
        std::string dir(path.substr(0, colon));
        if (dir.empty())
            dir = ".";
        std::string candidate = dir + "/" + word;
        if (!word.empty() && isExecutableFile(candidate, &err))
            return candidate;
        if (colon == std::string_view::npos)
            break;
        path.remove_prefix(colon + 1);
    }
    // A candidate that exists but cannot be run is passed over, so the code is ENOENT whatever err
    // holds by now.
    return notFound("executable file not found in $PATH", ENOENT);
}

Result<std::vector<std::string>> ParseCommand(const settings::Settings& settings,
                                              std::string_view line) {
    std::vector<std::string> words;
    // The shell gets the line as one unsplit argument, so quotes, pipes and backquotes are its
    // business: {"/bin/sh", "-c"} with "ls x" gives three words.
    if (settings.Shell && !settings.Shell->empty()) {
        words = *settings.Shell;
        words.emplace_back(line);
    } else {
        auto split = splitWords(line);
        if (!split)
            return fail(split.error());
        words = std::move(*split);
        if (words.empty()) {
            return fail("no command contained in '" + std::string(line) + "'",
                        std::make_error_code(std::errc::invalid_argument));
        }
    }
    // Only a check: the location found is dropped and words keeps the name as typed, which is why
    // run sets searchPath.
    CORVELLE_TRY(lookPath(words.front()));
    return words;
}

Result<> Runner::RunHook(const std::function<Result<>()>& op, std::string_view event,
                         std::string_view path, std::string_view destination,
                         const users::User& user) const {
    std::string file = users::FullPath(user, path);
    std::string dest = users::FullPath(user, destination);
    auto hooks = [&](const std::string& name) -> Result<> {
        if (!settings_->Commands)
            return {};
        auto it = settings_->Commands->find(name);
        if (it == settings_->Commands->end())
            return {};
        for (const auto& line : it->second)
            CORVELLE_TRY(run(line, name, file, dest, user));
        return {};
    };
    // A failing before command keeps op from running. A failing after command is returned although
    // op has already taken effect.
    CORVELLE_TRY(hooks("before_" + std::string(event)));
    CORVELLE_TRY(op());
    return hooks("after_" + std::string(event));
}

Result<> Runner::run(std::string_view line, std::string_view trigger, const std::string& file,
                     const std::string& destination, const users::User& user) const {
    bool blocking = true;
    std::string command(line);
    if (!command.empty() && command.back() == '&') {
        blocking = false;
        command.pop_back();
        // Blanks on both sides go: "sleep 5 &" becomes "sleep 5". A lone '&' leaves an empty
        // command, which ParseCommand refuses when no shell is set.
        auto first = command.find_first_not_of(" \t\r\n\v\f");
        auto last = command.find_last_not_of(" \t\r\n\v\f");
        command = first == std::string::npos ? "" : command.substr(first, last - first + 1);
    }
    auto words = ParseCommand(*settings_, command);
    if (!words)
        return fail(words.error());

    spawn::Options options;
    // Paths reach the command through its environment and are not put into the line, so blanks or
    // quotes in a file name cannot change how the line is split.
    options.env = spawn::environWith({
        "FILE=" + file,
        "SCOPE=" + user.Scope,
        "TRIGGER=" + std::string(trigger),
        "USERNAME=" + user.Username,
        "DESTINATION=" + destination,
    });
    options.searchPath = true;
    // For the log only; word boundaries are lost in it, so {"ls", "my dir"} reads ls my dir.
    std::string joined;
    for (const auto& w : *words)
        joined += (joined.empty() ? "" : " ") + w;
    log::info(
        std::string(blocking ? "[INFO] Blocking Command: \"" : "[INFO] Nonblocking Command: \"") +
        joined + "\"");
    auto pid = spawn::start(*words, options);
    if (!pid)
        return fail(pid.error());
    if (!blocking) {
        spawn::reapLater(*pid);
        return {};
    }
    return spawn::wait(*pid);
}

}  // namespace corvelle::fm::runner
