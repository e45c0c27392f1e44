#include "Process/filemanager/http/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "Process/filemanager/runner/runner.h"
#include "common/spawn.h"

namespace corvelle::fm::http {

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr uint16_t kInternalError = 1011;

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

std::string trim(std::string_view s) {
    auto first = s.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos)
        return {};
    auto last = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(first, last - first + 1));
}

// Reads fd to its end and sends every line (without its line end) as one
// message. A line longer than kMaxLine goes out in pieces of that size.
// Send failures are ignored: the program's output is read to the end anyway.
Result<> relayLines(int fd, WebSocket& ws) {
    std::string line;
    char buf[16 * 1024];
    auto sendLine = [&] {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        (void)ws.writeText(line);
        line.clear();
    };
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failErrno("read output", errno);
        }
        if (n == 0)
            break;
        std::string_view chunk(buf, static_cast<size_t>(n));
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            auto take =
                std::min(nl == std::string_view::npos ? chunk.size() : nl, kMaxLine - line.size());
            line.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (!chunk.empty() && chunk.front() == '\n') {
                chunk.remove_prefix(1);
                sendLine();
            } else if (line.size() == kMaxLine) {
                sendLine();
            }
        }
    }
    if (!line.empty())
        sendLine();
    return {};
}

// An unnamed temporary file: it holds the program's standard error while the
// standard output is relayed, so a program that writes much to both never
// blocks on a full pipe.
Result<int> tempFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/corvelle-stderr-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return failErrno("create " + pattern, errno);
    ::unlink(pattern.c_str());
    return fd;
}

// Runs words in dir and relays the output: standard output first, then
// standard error. Fails when the program cannot start or does not end with
// status 0.
Result<> runAndRelay(const std::vector<std::string>& words, const std::string& dir, WebSocket& ws) {
    Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devnull.fd < 0)
        return failErrno("open /dev/null", errno);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return failErrno("pipe", errno);
    Fd outRead(pipeFds[0]), outWrite(pipeFds[1]);
    auto errFile = tempFile();
    if (!errFile)
        return fail(errFile.error());
    Fd errFd(*errFile);

    spawn::Options options;
    options.workDir = dir;
    options.stdinFd = devnull.fd;
    options.stdoutFd = outWrite.fd;
    options.stderrFd = errFd.fd;
    options.searchPath = true;
    auto pid = spawn::start(words, options);
    if (!pid)
        return fail(pid.error());
    outWrite.reset();

    auto relayed = relayLines(outRead.fd, ws);
    auto waited = spawn::wait(*pid);
    if (::lseek(errFd.fd, 0, SEEK_SET) < 0)
        return failErrno("rewind standard error", errno);
    CORVELLE_TRY(relayed);
    CORVELLE_TRY(relayLines(errFd.fd, ws));
    return waited;
}

}  // namespace

Status commandsHandler(ResponseWriter& w, Request& r, Data& d) {
    if (!originMatchesHost(r)) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.header().set("X-Content-Type-Options", "nosniff");
        w.writeHeader(403);
        (void)w.write("Forbidden\n");
        return {500, Error("websocket: request origin not allowed")};
    }
    auto ws = w.upgradeWebSocket();
    if (!ws)
        return {500, ws.error()};

    auto consoleFailure = [&](const Error& err) -> Status {
        (void)(*ws)->close(kInternalError, "Internal Server Error", 10'000);
        return {500, err};
    };

    std::string line;
    while (line.empty()) {
        auto message = (*ws)->read();
        if (!message)
            return consoleFailure(message.error());
        line = trim(*message);
    }

    std::string name = line.substr(0, line.find(' '));
    if (!users::CanExecute(*d.user, name)) {
        if (auto sent = (*ws)->writeText("Command not allowed."); !sent)
            return consoleFailure(sent.error());
        return {};
    }
    auto words = runner::ParseCommand(*d.settings, line);
    if (!words) {
        if (auto sent = (*ws)->writeText(words.error().message()); !sent)
            return consoleFailure(sent.error());
        return {};
    }
    if (auto ran = runAndRelay(*words, users::FullPath(*d.user, r.path), **ws); !ran)
        return consoleFailure(ran.error());
    return {};
}

}  // namespace corvelle::fm::http
