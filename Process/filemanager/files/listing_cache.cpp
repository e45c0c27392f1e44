/*
 * Keeps finished listing answers in memory and drops them when inotify reports a change to a
 * folder they depend on. A caller first gets a ticket from begin, which watches the folder and
 * those above it, then lists the folder, then hands both to keep, which stores the answer only if
 * nothing changed meanwhile. No thread waits for events: begin, keep and find read the queue
 * themselves. The bookkeeping is guarded by mu_, which methods ending in Locked expect to be held.
 * It is released while watches are added on disk, and adding_ covers that gap.
 */
#include "Process/filemanager/files/listing_cache.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvelle::fm::files {

namespace {

// Everything that changes what a listing shows: entries coming, going or
// renamed, a file written or truncated, a status changed (times, mode), and
// the watched folder itself removed or renamed.
constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// What changes a shown folder's own status: entries coming or going in it,
// or the folder itself going.
constexpr uint32_t kShownChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// "/a/b" gives "a" and "b", the root gives nothing. The number matters to begin, which expects one
// watch more than there are elements.
std::vector<std::string> elementsOf(std::string_view folder) {
    std::vector<std::string> elements;
    std::string clean = scopedfs::cleanPath("/" + std::string(folder));
    std::string_view rest = std::string_view(clean).substr(1);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        elements.emplace_back(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return elements;
}

// Whether a folder's status is still what the listing showed of it.
bool showsAsListed(const Entry& entry, const struct stat& st) {
    return S_ISDIR(st.st_mode) && entry.Size == static_cast<int64_t>(st.st_size) &&
           entry.ModTime == TimeOf(st.st_mtim) && entry.Mode == ModeWord(st);
}

}  // namespace

ListingCache::Ticket::Ticket(Ticket&& other) noexcept
    : cache_(other.cache_),
      fs_(std::move(other.fs_)),
      elements_(std::move(other.elements_)),
      watches_(std::move(other.watches_)),
      generations_(std::move(other.generations_)),
      epoch_(other.epoch_) {
    // Leaves the moved-from ticket without a cache, so its destructor does not give back the same
    // watches a second time.
    other.cache_ = nullptr;
}

// Takes mu_, so a ticket that belongs to a cache must not end while the same thread holds the
// lock. The cache must outlive its tickets.
ListingCache::Ticket::~Ticket() {
    if (cache_ == nullptr)
        return;
    std::lock_guard lock(cache_->mu_);
    cache_->releaseLocked(watches_);
    --cache_->making_;
}

ListingCache::ListingCache(Limits limits)
    : limits_(limits), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

ListingCache::ListingCache() : ListingCache(Limits{}) {}

ListingCache::~ListingCache() {
    if (fd_ >= 0)
        ::close(fd_);
}

size_t ListingCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

void ListingCache::drainLocked() {
    alignas(struct inotify_event) char buffer[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            std::string_view name;
            if (event->len > 0)
                name = std::string_view(event->name, ::strnlen(event->name, event->len));
            applyLocked(event->wd, event->mask, name);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
}

void ListingCache::applyLocked(int wd, uint32_t mask, std::string_view name) {
    // Tested before the lookup, because an overflow event carries no valid watch number. The
    // raised epoch makes keep turn down tickets handed out earlier.
    if ((mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: nothing kept, nor being made, can be trusted.
        ++epoch_;
        for (auto it = entries_.begin(); it != entries_.end();)
            it = dropLocked(it);
        return;
    }
    auto found = watches_.find(wd);
    if (found == watches_.end()) {
        // Another thread may read the events of a watch that has been added but not registered
        // yet. Its end is noted here, so that registerLocked can still mark it as gone.
        if (adding_ > 0 && (mask & IN_IGNORED) != 0)
            goneWhileAdding_.insert(wd);
        return;
    }
    Watch& watch = found->second;
    ++watch.generation;
    if ((mask & IN_IGNORED) != 0)
        watch.gone = true;
    std::unordered_set<const Kept*> affected(watch.folder.begin(), watch.folder.end());
    // An event without a name concerns the watched folder itself and so touches all answers below
    // it. With a name, only answers whose path goes through that child are hit: for a listing of
    // /a/b, an event in / counts for "a" but not for "x".
    if (name.empty()) {
        for (const auto& [below, kept] : watch.above)
            affected.insert(kept);
    } else {
        auto [first, last] = watch.above.equal_range(std::string(name));
        for (auto it = first; it != last; ++it)
            affected.insert(it->second);
    }
    if ((mask & kShownChanges) != 0 || (name.empty() && (mask & IN_ATTRIB) != 0))
        affected.insert(watch.shown.begin(), watch.shown.end());
    if (!affected.empty()) {
        // Answers are recognised by address, so entries_ must not move its elements while they are
        // kept.
        for (auto it = entries_.begin(); it != entries_.end();)
            it = affected.contains(&it->second) ? dropLocked(it) : std::next(it);
    }
    // (Looked up again: dropping answers may have released the watch.)
    if (auto again = watches_.find(wd);
        again != watches_.end() && again->second.gone && again->second.refs == 0)
        watches_.erase(again);
}

ListingCache::Entries::iterator ListingCache::dropLocked(Entries::iterator it) {
    const Kept& kept = it->second;
    bytes_ -= kept.answer->text.size() + kept.answer->gzipped.size();
    for (const auto& dependency : kept.dependencies) {
        auto found = watches_.find(dependency.watch);
        if (found != watches_.end()) {
            Watch& watch = found->second;
            watch.folder.erase(&kept);
            watch.shown.erase(&kept);
            auto [first, last] = watch.above.equal_range(dependency.below);
            for (auto at = first; at != last; ++at) {
                if (at->second == &kept) {
                    watch.above.erase(at);
                    break;
                }
            }
        }
        // Each dependency took one reference in holdLocked, so one is given back for each, even if
        // two share a watch.
        releaseLocked(dependency.watch);
    }
    return entries_.erase(it);
}

void ListingCache::holdLocked(const Kept& kept, const Dependency& dependency) {
    Watch& watch = watches_[dependency.watch];
    ++watch.refs;
    switch (dependency.role) {
        case Role::Folder:
            watch.folder.insert(&kept);
            break;
        case Role::Above:
            watch.above.emplace(dependency.below, &kept);
            break;
        case Role::Shown:
            watch.shown.insert(&kept);
            break;
    }
}

// Scans all answers for the lowest use count. The result is the end iterator when there are none,
// so callers check for that first.
ListingCache::Entries::iterator ListingCache::oldestLocked() {
    return std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
    });
}

void ListingCache::releaseLocked(int wd) {
    auto found = watches_.find(wd);
    if (found == watches_.end() || found->second.refs == 0 || --found->second.refs > 0)
        return;
    if (found->second.gone) {
        watches_.erase(found);
    } else if (adding_ > 0) {
        // inotify gives the same number for the same folder, so a thread now adding watches may
        // have just received this one. Removing it at once would take it from under that thread.
        unwatchLater_.push_back(wd);
    } else {
        ::inotify_rm_watch(fd_, wd);
        watches_.erase(found);
    }
}

void ListingCache::releaseLocked(const std::vector<int>& watches) {
    for (int wd : watches)
        releaseLocked(wd);
}

// Takes a reference on each watch, dead ones included, so the caller has to release them all
// whatever the result.
bool ListingCache::registerLocked(const std::vector<int>& watches) {
    bool alive = true;
    for (int wd : watches) {
        Watch& watch = watches_[wd];
        ++watch.refs;
        if (goneWhileAdding_.contains(wd))
            watch.gone = true;
        alive = alive && !watch.gone;
    }
    return alive;
}

void ListingCache::doneAddingLocked() {
    if (--adding_ > 0)
        return;
    goneWhileAdding_.clear();
    std::vector<int> later = std::move(unwatchLater_);
    unwatchLater_.clear();
    for (int wd : later) {
        auto found = watches_.find(wd);
        // Somebody has taken the watch again since it was put off, or it is already gone from the
        // table.
        if (found == watches_.end() || found->second.refs > 0)
            continue;
        if (!found->second.gone)
            ::inotify_rm_watch(fd_, wd);
        watches_.erase(found);
    }
}

std::optional<ListingCache::Ticket> ListingCache::begin(std::shared_ptr<scopedfs::FileSystem> fs,
                                                        std::string_view folder) {
    if (fd_ < 0 || !fs)
        return std::nullopt;
    {
        std::lock_guard lock(mu_);
        // The answers used longest ago give their watches back first.
        while (watches_.size() >= limits_.watches && !entries_.empty())
            dropLocked(oldestLocked());
        if (watches_.size() >= limits_.watches || making_ >= limits_.making)
            return std::nullopt;
        ++making_;
        startAddingLocked();
    }
    Ticket ticket;
    ticket.elements_ = elementsOf(folder);
    // Called without the lock because it goes to the disk. Events read meanwhile by other threads
    // are caught through adding_.
    auto watched = fs->watchFolders(fd_, folder, kEvents, ticket.watches_);
    std::lock_guard lock(mu_);
    drainLocked();
    bool alive = registerLocked(ticket.watches_);
    for (int wd : ticket.watches_)
        ticket.generations_.push_back(watches_[wd].generation);
    doneAddingLocked();
    // For /a/b there must be three watches: the root, a and b. On failure the ticket has no cache
    // yet, so the references and the count are given back here and not by its destructor.
    if (!watched || !alive || ticket.watches_.size() != ticket.elements_.size() + 1) {
        releaseLocked(ticket.watches_);
        --making_;
        return std::nullopt;
    }
    ticket.cache_ = this;
    ticket.fs_ = std::move(fs);
    ticket.epoch_ = epoch_;
    return ticket;
}

bool ListingCache::canKeep(const Listing& listing) const {
    return listing.SelfContained && static_cast<size_t>(listing.NumDirs) <= limits_.folders;
}

// The ticket is taken by value, so its references end with the call, kept or not; a stored answer
// holds its own.
bool ListingCache::keep(Ticket ticket, std::string key, const Listing& listing, Answer answer) {
    if (ticket.cache_ != this || !canKeep(listing) || answer.text.size() > limits_.answerBytes)
        return false;
    std::vector<const Entry*> shown;
    for (const auto& entry : listing.Items) {
        if (entry.IsDir)
            shown.push_back(&entry);
    }
    {
        std::lock_guard lock(mu_);
        startAddingLocked();
    }
    // Each folder shown is watched, then found as it was listed: a change
    // between the listing and the watch would otherwise go unseen.
    std::vector<std::string> names;
    for (const Entry* entry : shown)
        names.push_back(entry->Name);
    std::vector<scopedfs::WatchedEntry> watched;
    bool unchanged =
        static_cast<bool>(ticket.fs_->watchEntries(fd_, listing.Dir, names, kEvents, watched));
    std::vector<int> added;
    for (size_t i = 0; i < watched.size(); ++i) {
        added.push_back(watched[i].watch);
        unchanged = unchanged && showsAsListed(*shown[i], watched[i].status);
    }
    std::lock_guard lock(mu_);
    drainLocked();
    // registerLocked stands first so that it runs even when the answer is already refused.
    // Otherwise the release further down would give back references that were never taken.
    unchanged = registerLocked(added) && unchanged && ticket.epoch_ == epoch_;
    for (size_t i = 0; unchanged && i < ticket.watches_.size(); ++i) {
        auto found = watches_.find(ticket.watches_[i]);
        // A generation other than the one noted in begin means an event arrived while the listing
        // was being made, so the answer may be out of date.
        unchanged = found != watches_.end() && !found->second.gone &&
                    found->second.generation == ticket.generations_[i];
    }
    if (unchanged) {
        if (auto old = entries_.find(key); old != entries_.end())
            dropLocked(old);
        size_t bytes = answer.text.size() + answer.gzipped.size();
        Kept& kept = entries_[std::move(key)];
        for (size_t i = 0; i < ticket.watches_.size(); ++i) {
            // Watches run from the root down. For /a/b the first depends on "a", the second on
            // "b", and the last is the listed folder itself.
            bool last = i + 1 == ticket.watches_.size();
            kept.dependencies.push_back({ticket.watches_[i], last ? Role::Folder : Role::Above,
                                         last ? std::string() : ticket.elements_[i]});
        }
        for (int wd : added)
            kept.dependencies.push_back({wd, Role::Shown, {}});
        for (const auto& dependency : kept.dependencies)
            holdLocked(kept, dependency);
        // Shared, so a reader that got the answer from find can go on using it after it is
        // dropped.
        kept.answer = std::make_shared<const Answer>(std::move(answer));
        kept.used = ++clock_;
        bytes_ += bytes;
        // The answers used longest ago make room.
        while (bytes_ > limits_.bytes && !entries_.empty())
            dropLocked(oldestLocked());
    }
    // Gives back the temporary references. Watches that no answer holds are queued here and
    // removed by the next call once no thread is adding.
    releaseLocked(added);
    doneAddingLocked();
    return unchanged;
}

std::shared_ptr<const ListingCache::Answer> ListingCache::find(const std::string& key) {
    if (fd_ < 0)
        return nullptr;
    std::lock_guard lock(mu_);
    // Pending events come first, so an answer whose change is already in the queue is dropped
    // before it can be found.
    drainLocked();
    auto found = entries_.find(key);
    if (found == entries_.end())
        return nullptr;
    found->second.used = ++clock_;
    return found->second.answer;
}

}  // namespace corvelle::fm::files
