// In-memory WebDAV locks (write locks, exclusive or shared, depth 0 or
// infinity, with time-outs) and the If request header.
//
// Paths are cleaned slash paths inside the served tree ("/", "/a/b"). A lock
// covers its root and, with depth infinity, everything below it. Locks are
// lost when the process ends.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvelle::fm::webdav {

using Clock = std::chrono::steady_clock;

struct Lock {
    std::string token;  // "opaquelocktoken:<uuid>"
    std::string root;
    bool exclusive = true;
    bool infinite = false;  // depth infinity, else depth 0
    std::string owner;      // the owner element as sent, or empty
    std::chrono::seconds timeout{0};
    Clock::time_point expires;
};

// Whether `path` is `ancestor` or lies below it.
bool isWithin(std::string_view path, std::string_view ancestor);

class LockSystem {
  public:
    // A new lock; fails with std::errc::resource_unavailable_try_again when an
    // existing lock conflicts (any lock against an exclusive one).
    Result<Lock> create(Lock lock, Clock::time_point now);
    // Sets a new time-out for the lock with this token; ENOENT when there is
    // no such lock.
    Result<Lock> refresh(const std::string& token, std::chrono::seconds timeout,
                         Clock::time_point now);
    // Removes the lock with this token when it covers `path`; ENOENT otherwise.
    Result<> unlock(const std::string& token, const std::string& path, Clock::time_point now);
    // Locks that cover `path`.
    std::vector<Lock> covering(const std::string& path, Clock::time_point now);
    // Whether a change at `path` is allowed with the submitted tokens: every
    // lock covering it (and, with `tree`, every lock rooted below it) must be
    // unlocked by one submitted token of a lock covering that lock's root.
    // With `member`, locks covering the parent collection count as well, since
    // the change adds or removes one of its members.
    bool allows(const std::string& path, bool tree, bool member,
                const std::set<std::string>& tokens, Clock::time_point now);
    // Drops the locks rooted at or below `path` (after a delete or move).
    void removeTree(const std::string& path);

  private:
    void expire(Clock::time_point now);
    bool covers(const Lock& lock, std::string_view path) const;

    std::mutex mutex_;
    std::map<std::string, Lock> locks_;  // by token
};

// One condition of an If header list.
struct IfCondition {
    bool negated = false;
    std::string token;  // a state token, or
    std::string etag;   // an entity tag with its quotes (and W/ when weak)
};

struct IfList {
    std::string resource;  // the tagged resource as sent, or empty for the request's
    std::vector<IfCondition> conditions;
};

// Parses an If header value; malformed headers are errors.
Result<std::vector<IfList>> parseIf(std::string_view header);

// Every state token named in the lists.
std::set<std::string> submittedTokens(const std::vector<IfList>& lists);

// A fresh lock token.
std::string newLockToken();

}  // namespace corvelle::fm::webdav
