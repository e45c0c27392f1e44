/*
 * Finds the program's own directory, the machine's id and the database directory, and holds small
 * file and path helpers. installDir cuts the last component from executablePath, and machineCode
 * tries its sources in turn through readFile and trimMachineCode. The environment variables are
 * looked up at each call, and an empty value counts as unset.
 */
#include "common/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "build_settings.h"

namespace corvelle {

Result<std::string> executablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0)
        return failErrno("readlink /proc/self/exe", errno);
    // readlink adds no terminating zero, so the string is built from the returned length.
    return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> installDir() {
    auto exe = executablePath();
    if (!exe)
        return fail(exe.error());
    auto slash = exe->rfind('/');
    if (slash == std::string::npos)
        return fail("executable path has no directory: " + *exe);
    // An executable directly under the root has its last slash at 0, where the cut would leave an
    // empty string; "/opt/x/prog" gives "/opt/x".
    return slash == 0 ? std::string("/") : exe->substr(0, slash);
}

// White space inside stays, so "ABC def" is returned unchanged. Input of nothing but white space
// gives an empty string, which machineCode rejects.
std::string trimMachineCode(std::string_view raw) {
    auto isNl = [](char c) { return c == '\n' || c == '\r'; };
    while (!raw.empty() && isNl(raw.front()))
        raw.remove_prefix(1);
    while (!raw.empty() && isNl(raw.back()))
        raw.remove_suffix(1);
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!raw.empty() && isSpace(raw.front()))
        raw.remove_prefix(1);
    while (!raw.empty() && isSpace(raw.back()))
        raw.remove_suffix(1);
    return std::string(raw);
}

Result<std::string> machineCode() {
    std::vector<std::string> sources{"/var/lib/dbus/machine-id", "/etc/machine-id"};
    // The override replaces both sources, so there is no fallback to the system's files when it
    // fails.
    if (const char* source = std::getenv("CORVELLE_MACHINE_ID_FILE"); source && *source)
        sources = {source};
    // An empty file (an image whose id is made at first boot) identifies
    // nothing: every such machine would register as the same one.
    Error last;
    for (const auto& source : sources) {
        auto content = readFile(source);
        if (!content) {
            last = content.error();
            continue;
        }
        auto code = trimMachineCode(*content);
        if (!code.empty())
            return code;
        last = Error(source + " holds no machine id");
    }
    // With several sources, the error of the last one tried is returned.
    return fail(last);
}

std::string databaseDir() {
    if (const char* dir = std::getenv("CORVELLE_DB_DIR"); dir && *dir)
        return dir;
    return build::kDbDirLinux;
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failErrno("open " + path, errno);
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // close may overwrite errno, so it is saved first.
            int err = errno;
            ::close(fd);
            return failErrno("read " + path, err);
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<> writeFile(const std::string& path, std::string_view content, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return failErrno("open " + path, errno);
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return failErrno("write " + path, err);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Some file systems report a delayed write error only at close, so its result counts as part
    // of the write.
    if (::close(fd) != 0)
        return failErrno("close " + path, errno);
    return {};
}

// An empty a returns b as it is, even with a leading slash. Otherwise all leading slashes of b go:
// "/a/" and "/b" give "/a/b".
std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty())
        return std::string(b);
    std::string out(a);
    if (out.back() != '/')
        out += '/';
    while (!b.empty() && b.front() == '/')
        b.remove_prefix(1);
    out += b;
    return out;
}

}  // namespace corvelle
