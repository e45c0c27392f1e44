/*
 * Raises the process's limit of open descriptors and sorts accept errors into passing shortages
 * and others.
 */
#include "common/limits.h"

#include <sys/resource.h>

#include <boost/asio/error.hpp>

#include <fstream>

namespace corvelle::limits {

Result<uint64_t> raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return failErrno("getrlimit", errno);
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        // Linux refuses more than fs.nr_open descriptors whatever the limit says.
        uint64_t nrOpen = 0;
        std::ifstream("/proc/sys/fs/nr_open") >> nrOpen;
        // nrOpen is still 0 when the file could not be read; the current soft limit then stays as
        // it is.
        wanted = nrOpen > 0 ? static_cast<rlim_t>(nrOpen) : limit.rlim_cur;
    }
    if (wanted > limit.rlim_cur) {
        limit.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return failErrno("setrlimit", errno);
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

bool isAcceptShortage(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    // no_descriptors is the process's own limit (EMFILE), too_many_files_open_in_system the table
    // shared by the whole system (ENFILE).
    return ec == boost::asio::error::no_descriptors || ec == errc::too_many_files_open_in_system ||
           ec == boost::asio::error::no_buffer_space || ec == boost::asio::error::no_memory;
}

}  // namespace corvelle::limits
