/*
 * Keeps two tables of failed sign-ins, by name and by address, and turns an entry's count and last
 * failure time into a deadline. A caller asks retryAfter before checking a password and then
 * reports the outcome with failed or succeeded; retryAfter itself records nothing. The public
 * methods take the mutex, while until and count rely on their caller holding it. clientAddress
 * supplies the key for the address table.
 */
#include "Process/filemanager/http/login_limit.h"

#include "Process/filemanager/http/range.h"

#include <strings.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace corvelle::fm::http {

LoginLimiter::LoginLimiter(LoginLimits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

LoginLimiter::Clock::time_point LoginLimiter::until(const Entry& e, int free) const {
    if (e.failures < free)
        return {};
    auto delay = limits_.firstDelay;
    // The wait doubles once per failure past the free ones and stops growing at the cap, so a high
    // count cannot overflow it. With the defaults, 5 failures of a name give 1 s, 6 give 2 s, 14
    // give 512 s, and 15 reach 1024 s, cut to 600 s.
    for (int i = free; i < e.failures && delay < limits_.longestDelay; ++i)
        delay *= 2;
    return e.last + std::min(delay, limits_.longestDelay);
}

int64_t LoginLimiter::retryAfter(std::string_view name, std::string_view address) {
    std::lock_guard lock(mutex_);
    auto now = now_();
    Clock::time_point wait{};
    if (auto it = names_.find(std::string(name)); it != names_.end())
        wait = std::max(wait, until(it->second, limits_.freePerName));
    if (!address.empty()) {
        if (auto it = addresses_.find(std::string(address)); it != addresses_.end())
            wait = std::max(wait, until(it->second, limits_.freePerAddress));
    }
    if (wait <= now)
        return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait - now).count();
    return (ms + 999) / 1000;
}

void LoginLimiter::count(Table& table, std::string_view key, Clock::time_point now) {
    auto [it, added] = table.try_emplace(std::string(key));
    // Old failures are dropped only when the next one arrives, so an entry can outlive its memory
    // until then.
    if (!added && now - it->second.last > limits_.memory)
        it->second.failures = 0;
    ++it->second.failures;
    it->second.last = now;
    if (table.size() <= limits_.maxTracked)
        return;
    // A call adds at most one entry, so when nothing has expired, erasing the single oldest brings
    // the table back to the bound.
    std::erase_if(table, [&](const auto& e) { return now - e.second.last > limits_.memory; });
    if (table.size() > limits_.maxTracked) {
        table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
            return a.second.last < b.second.last;
        }));
    }
}

void LoginLimiter::failed(std::string_view name, std::string_view address) {
    std::lock_guard lock(mutex_);
    auto now = now_();
    count(names_, name, now);
    if (!address.empty())
        count(addresses_, address, now);
}

void LoginLimiter::succeeded(std::string_view name) {
    std::lock_guard lock(mutex_);
    names_.erase(std::string(name));
}

std::string clientAddress(std::string_view remote, std::string_view forwardedFor) {
    // Cuts at the last colon, since an IPv6 host has colons of its own: "[::1]:40000" gives
    // "[::1]", then "::1".
    std::string_view host = remote.substr(0, remote.rfind(':'));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec || !address.is_loopback())
        return std::string(host);
    auto comma = forwardedFor.rfind(',');
    auto last =
        trimSpace(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
    auto visitor = boost::asio::ip::make_address(std::string(last), ec);
    if (ec)
        return {};
    // Written back from the parsed form, so different spellings of one IPv6 address share one
    // count.
    return visitor.to_string();
}

std::string clientAddress(const Request& r) {
    std::string forwardedFor;
    for (const auto& [name, value] : r.headers.all()) {
        if (strcasecmp(name.c_str(), "X-Forwarded-For") == 0)
            forwardedFor += (forwardedFor.empty() ? "" : ",") + value;
    }
    return clientAddress(r.remoteAddr, forwardedFor);
}

}  // namespace corvelle::fm::http
