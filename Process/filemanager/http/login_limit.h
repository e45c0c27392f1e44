// Limits on password guessing: failed sign-ins are counted per user name and
// per client address, and after a few of them each further try must wait a
// delay that doubles with every failure.
//
// The file manager's login and WebDAV's Basic authentication share one
// limiter, so an address that guesses at one counts at the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Process/filemanager/http/server.h"

namespace corvelle::fm::http {

struct LoginLimits {
    int freePerName = 5;                 // failures of a name before tries must wait
    int freePerAddress = 10;             // failures from one address before its tries must wait
    std::chrono::seconds firstDelay{1};  // the wait after the last free failure
    std::chrono::seconds longestDelay{600};
    // A name or address is forgotten this long after its last failure.
    std::chrono::seconds memory{1800};
    size_t maxTracked = 10000;  // names and addresses each
};

class LoginLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    explicit LoginLimiter(LoginLimits limits = {},
                          std::function<Clock::time_point()> now = Clock::now);

    // Whole seconds (rounded up) to wait before a password may be checked for
    // `name` from `address`; 0 when it may be checked now. An empty address
    // (unknown) is not limited by address.
    int64_t retryAfter(std::string_view name, std::string_view address);
    void failed(std::string_view name, std::string_view address);
    // The name's count starts again; the address's is kept (one good account
    // must not excuse guesses at others).
    void succeeded(std::string_view name);

  private:
    struct Entry {
        int failures = 0;
        Clock::time_point last;
    };
    using Table = std::unordered_map<std::string, Entry>;

    Clock::time_point until(const Entry& e, int free) const;
    void count(Table& table, std::string_view key, Clock::time_point now);

    LoginLimits limits_;
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    Table names_;
    Table addresses_;
};

// The visitor's address for the limiter. A connection from the loopback
// interface is the tunnel (or a program on this machine): its visitor is the
// last entry of X-Forwarded-For, the one the relay adds, and unknown (empty)
// without one. Any other connection is the visitor itself, whatever
// X-Forwarded-For it sends.
// `remote` is "host:port" ("[host]:port" for IPv6); `forwardedFor` is every
// X-Forwarded-For value of the request joined with ",".
std::string clientAddress(std::string_view remote, std::string_view forwardedFor);
// The same for a request.
std::string clientAddress(const Request& r);

}  // namespace corvelle::fm::http
