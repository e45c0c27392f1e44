/*
 * Keeps WebDAV locks in a map by token, decides which changes they permit, and parses the If
 * header that carries tokens from clients. A single mutex guards the map, and the operations that
 * take a time first drop expired locks, so later steps see live ones only. Paths are compared as
 * plain text and must already be cleaned. For a write, the header goes through parseIf,
 * submittedTokens collects its tokens, and allows weighs them against the locks in the way.
 */
#include "Process/filemanager/webdav/locks.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace corvelle::fm::webdav {

// The character after the prefix must be a slash, so "/ab" is not within "/a" although it starts
// with it. The size test keeps that index in range. "/" is handled apart because its own slash is
// already the separator.
bool isWithin(std::string_view path, std::string_view ancestor) {
    if (ancestor == "/")
        return true;
    return path == ancestor || (path.size() > ancestor.size() && path.starts_with(ancestor) &&
                                path[ancestor.size()] == '/');
}

namespace {

// "/a/b" gives "/a"; "/a" and "/" both give "/".
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos)
        return "/";
    return path.substr(0, slash);
}

}  // namespace

// Reads no shared state, unlike expire, which changes the map and needs the caller to hold the
// mutex.
bool LockSystem::covers(const Lock& lock, std::string_view path) const {
    return lock.root == path || (lock.infinite && isWithin(path, lock.root));
}

void LockSystem::expire(Clock::time_point now) {
    // A lock whose end equals now is already gone, so a zero time-out lasts for no later call.
    std::erase_if(locks_, [&](const auto& entry) { return entry.second.expires <= now; });
}

Result<Lock> LockSystem::create(Lock lock, Clock::time_point now) {
    std::lock_guard guard(mutex_);
    expire(now);
    for (const auto& [token, other] : locks_) {
        // Overlap is tested both ways: an existing lock may cover the new root, or a new infinite
        // lock may reach down to an existing one. With "/a/b/c" locked, an infinite lock on "/a"
        // overlaps but a depth-0 one does not.
        bool overlaps =
            covers(other, lock.root) || (lock.infinite && isWithin(other.root, lock.root));
        if (overlaps && (lock.exclusive || other.exclusive)) {
            return fail("locked", std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    }
    // Token and expiry are set here whatever the caller passed in; the returned copy is how the
    // caller learns them.
    lock.token = newLockToken();
    lock.expires = now + lock.timeout;
    locks_[lock.token] = lock;
    return lock;
}

Result<Lock> LockSystem::refresh(const std::string& token, std::chrono::seconds timeout,
                                 Clock::time_point now) {
    std::lock_guard guard(mutex_);
    expire(now);
    auto it = locks_.find(token);
    if (it == locks_.end())
        return fail("no such lock", std::make_error_code(std::errc::no_such_file_or_directory));
    // The new period counts from now, not from the old expiry, so a refresh can also shorten a
    // lock.
    it->second.timeout = timeout;
    it->second.expires = now + timeout;
    return it->second;
}

Result<> LockSystem::unlock(const std::string& token, const std::string& path,
                            Clock::time_point now) {
    std::lock_guard guard(mutex_);
    expire(now);
    auto it = locks_.find(token);
    // A known token with a path outside its lock gives the same error as an unknown token.
    if (it == locks_.end() || !covers(it->second, path))
        return fail("no such lock", std::make_error_code(std::errc::no_such_file_or_directory));
    locks_.erase(it);
    return {};
}

std::vector<Lock> LockSystem::covering(const std::string& path, Clock::time_point now) {
    std::lock_guard guard(mutex_);
    expire(now);
    std::vector<Lock> out;
    for (const auto& [token, lock] : locks_) {
        if (covers(lock, path))
            out.push_back(lock);
    }
    return out;
}

bool LockSystem::allows(const std::string& path, bool tree, bool member,
                        const std::set<std::string>& tokens, Clock::time_point now) {
    std::lock_guard guard(mutex_);
    expire(now);
    if (locks_.empty())
        return true;
    std::string parent = parentOf(path);
    // Collecting roots instead of locks lets one token answer for several shared locks on the same
    // resource. Two shared locks on "/d/f" leave a single root, and either token satisfies it.
    std::set<std::string> roots;
    for (const auto& [token, lock] : locks_) {
        // "/" has no parent collection, so the member test skips it.
        if (covers(lock, path) || (tree && isWithin(lock.root, path)) ||
            (member && path != "/" && covers(lock, parent))) {
            roots.insert(lock.root);
        }
    }
    for (const auto& root : roots) {
        bool unlocked = false;
        for (const auto& token : tokens) {
            auto it = locks_.find(token);
            // The token's lock must cover the root, not merely the changed path. With shared locks
            // on "/a" (infinite) and "/a/b", the token of "/a" serves both roots, while that of
            // "/a/b" leaves "/a" unsatisfied.
            if (it != locks_.end() && covers(it->second, root)) {
                unlocked = true;
                break;
            }
        }
        if (!unlocked)
            return false;
    }
    return true;
}

void LockSystem::removeTree(const std::string& path) {
    std::lock_guard guard(mutex_);
    // Locks rooted above the path stay, even when they cover it.
    std::erase_if(locks_, [&](const auto& entry) { return isWithin(entry.second.root, path); });
}

// ---------------------------------------------------------------- If header

namespace {

const Error kBadIf("malformed If header", std::make_error_code(std::errc::invalid_argument));

// The parsing helpers take the view by reference and consume it from the front, so what is left is
// the unread input.
void skipSpace(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
}

// "<...>" at the front of s.
std::optional<std::string> angle(std::string_view& s) {
    if (s.empty() || s.front() != '<')
        return std::nullopt;
    auto end = s.find('>');
    if (end == std::string_view::npos)
        return std::nullopt;
    // For "<a>(" the closing bracket is at 2: one character is copied and three are consumed. On
    // failure the view is left unchanged.
    std::string out(s.substr(1, end - 1));
    s.remove_prefix(end + 1);
    return out;
}

// The caller must have seen "(" at the front, since it is removed unchecked.
Result<IfList> parseList(std::string_view& s) {
    IfList list;
    s.remove_prefix(1);  // "("
    for (;;) {
        skipSpace(s);
        if (s.empty())
            return fail(kBadIf);
        if (s.front() == ')') {
            s.remove_prefix(1);
            break;
        }
        IfCondition c;
        if (s.starts_with("Not")) {
            c.negated = true;
            s.remove_prefix(3);
            skipSpace(s);
        }
        // "Not" may have been the last thing in the input, so emptiness is tested again before
        // front().
        if (s.empty())
            return fail(kBadIf);
        if (s.front() == '<') {
            auto token = angle(s);
            if (!token || token->empty())
                return fail(kBadIf);
            c.token = std::move(*token);
        } else if (s.front() == '[') {
            auto end = s.find(']');
            if (end == std::string_view::npos || end == 1)
                return fail(kBadIf);
            c.etag = std::string(s.substr(1, end - 1));
            s.remove_prefix(end + 1);
        } else {
            return fail(kBadIf);
        }
        list.conditions.push_back(std::move(c));
    }
    if (list.conditions.empty())
        return fail(kBadIf);
    return list;
}

}  // namespace

Result<std::vector<IfList>> parseIf(std::string_view s) {
    std::vector<IfList> lists;
    std::optional<bool> tagged;
    std::string resource;
    for (;;) {
        skipSpace(s);
        if (s.empty())
            break;
        if (s.front() == '<') {
            // True only when an untagged list came first; an unset optional does not equal false.
            // Tagged and untagged lists cannot be mixed.
            if (tagged == false)
                return fail(kBadIf);
            tagged = true;
            auto tag = angle(s);
            if (!tag || tag->empty())
                return fail(kBadIf);
            resource = std::move(*tag);
            skipSpace(s);
            if (s.empty() || s.front() != '(')
                return fail(kBadIf);
            // Leaves the "(" for the next round, which parses the list.
            continue;
        }
        if (s.front() != '(')
            return fail(kBadIf);
        // Tests whether the kind is decided yet, not its value.
        if (!tagged)
            tagged = false;
        auto list = parseList(s);
        if (!list)
            return fail(list.error());
        // A tag holds for the lists after it until another tag replaces it.
        list->resource = resource;
        lists.push_back(std::move(*list));
    }
    if (lists.empty())
        return fail(kBadIf);
    return lists;
}

std::set<std::string> submittedTokens(const std::vector<IfList>& lists) {
    std::set<std::string> out;
    for (const auto& list : lists) {
        for (const auto& c : list.conditions) {
            // Entity tag conditions have no token and are skipped; negated tokens are included.
            if (!c.token.empty())
                out.insert(c.token);
        }
    }
    return out;
}

std::string newLockToken() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        std::abort();  // no secure random source: nothing sensible can go on
    // These two bytes carry the version 4 and variant bits of a random UUID: 0xab becomes 0x4b
    // here, and 0xff becomes 0xbf below.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // The text needs 53 bytes: 16 of prefix, 36 of UUID and the terminator.
    char out[64];
    std::snprintf(
        out, sizeof out,
        "opaquelocktoken:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
        b[14], b[15]);
    return out;
}

}  // namespace corvelle::fm::webdav
