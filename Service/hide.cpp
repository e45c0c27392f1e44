/*
 * Renames a file in place so that its last path component begins with a dot.
 */
#include "Service/hide.h"

#include <cerrno>
#include <cstdio>

namespace corvelle::service {

Result<> HideFile(const std::string& path) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in a slash leaves no name and, like a dotted name, succeeds untouched.
    if (name.empty() || name.front() == '.')
        return {};
    std::string hidden = dir + "." + name;
    if (std::rename(path.c_str(), hidden.c_str()) != 0) {
        return failErrno("rename " + path + " " + hidden, errno);
    }
    return {};
}

}  // namespace corvelle::service
