// Folder listings kept as the answer they were given with, for as long as
// nothing they show has changed, so that the same listing asked for again is
// answered from memory without touching the disk.
//
// A kept listing depends on its folder, on every folder above it up to the
// root of its view (a rename or removal there changes what the path names)
// and on every folder it shows (their own times and sizes). All of them are
// watched with inotify, and any change drops the listing. Every lookup first
// takes in what the kernel has queued: the kernel queues an event before the
// call that made the change returns, so a listing asked for after a change
// (by this process or any other) never comes from before it.
//
// A listing that depends on more than that is never kept: one reached
// through a symbolic link, or one showing a link or a file with several
// names (see Listing::SelfContained). What changes without any event is not
// seen either: a filesystem mounted over a kept folder, a file changed
// through a shared memory mapping, or a folder above the view's root renamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Process/filemanager/files/files.h"
#include "Process/filemanager/scopedfs/scopedfs.h"

namespace corvelle::fm::files {

class ListingCache {
  public:
    struct Limits {
        size_t bytes = 4 << 20;        // all kept answers together
        size_t answerBytes = 3 << 20;  // one answer (its plain text)
        // Folders watched at once (the oldest answers make room).
        size_t watches = 4096;
        size_t folders = 1024;  // folders one listing may show
        // Listings made at once to be kept: each holds a copy of its answer
        // while it is made.
        size_t making = 4;
    };

    // A kept answer: the text and, when it is worth it, its gzip form.
    struct Answer {
        std::string text;
        std::string gzipped;
    };

    // A listing being made: what it depends on is watched from before it is
    // read until keep takes it (or the ticket is dropped).
    class Ticket {
      public:
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

      private:
        friend class ListingCache;
        Ticket() = default;

        ListingCache* cache_ = nullptr;
        std::shared_ptr<scopedfs::FileSystem> fs_;
        std::vector<std::string> elements_;  // the folder's path, element by element
        std::vector<int> watches_;           // the root's first, the folder's last
        std::vector<uint64_t> generations_;  // of each watch when the listing began
        uint64_t epoch_ = 0;
    };

    // Without inotify (or with none left for this user) nothing is kept.
    explicit ListingCache(Limits limits);
    ListingCache();
    ~ListingCache();
    ListingCache(const ListingCache&) = delete;
    ListingCache& operator=(const ListingCache&) = delete;

    // Starts watching what a listing of `folder` in `fs` depends on; to be
    // called before the listing is read. None when it could not be kept.
    std::optional<Ticket> begin(std::shared_ptr<scopedfs::FileSystem> fs, std::string_view folder);

    // Whether an answer made from `listing` could be kept at all.
    bool canKeep(const Listing& listing) const;

    // Keeps `answer` under `key` as the answer made from `listing`, which was
    // read after `ticket` began; unless the listing depends on more than its
    // folders (or on too many of them), the answer is too large, or anything
    // it depends on changed since. Whether it was kept.
    bool keep(Ticket ticket, std::string key, const Listing& listing, Answer answer);

    // The answer kept under `key`, unless anything it depends on changed.
    std::shared_ptr<const Answer> find(const std::string& key);

    // Answers kept.
    size_t size() const;

    const Limits& limits() const { return limits_; }

  private:
    enum class Role { Above, Folder, Shown };
    struct Dependency {
        int watch;
        Role role;
        std::string below;  // Above: the name of the next folder down
    };
    struct Kept {
        std::shared_ptr<const Answer> answer;
        std::vector<Dependency> dependencies;
        uint64_t used = 0;
    };
    struct Watch {
        uint64_t generation = 0;  // events seen
        size_t refs = 0;          // kept answers and tickets that depend on it
        bool gone = false;        // the kernel dropped it
        // The kept answers that depend on it, by what drops them: any event,
        // an event naming the next folder down (or the folder itself), an
        // entry coming or going.
        std::unordered_set<const Kept*> folder;
        std::unordered_multimap<std::string, const Kept*> above;
        std::unordered_set<const Kept*> shown;
    };
    using Entries = std::unordered_map<std::string, Kept>;

    void drainLocked();
    void applyLocked(int wd, uint32_t mask, std::string_view name);
    Entries::iterator dropLocked(Entries::iterator it);
    Entries::iterator oldestLocked();
    void holdLocked(const Kept& kept, const Dependency& dependency);
    void releaseLocked(int wd);
    void releaseLocked(const std::vector<int>& watches);
    // Registers watches just added; false when one of them is already gone.
    bool registerLocked(const std::vector<int>& watches);
    void startAddingLocked() { ++adding_; }
    void doneAddingLocked();

    Limits limits_;
    int fd_ = -1;
    mutable std::mutex mu_;
    Entries entries_;
    std::unordered_map<int, Watch> watches_;
    size_t bytes_ = 0;
    uint64_t clock_ = 0;
    uint64_t epoch_ = 0;  // bumped when the kernel's queue overflowed
    size_t making_ = 0;   // tickets out
    // While watches are being added without the lock, none is removed (its
    // descriptor could just have been handed out again), and a descriptor
    // dropped by the kernel before it was registered is remembered.
    int adding_ = 0;
    std::vector<int> unwatchLater_;
    std::unordered_set<int> goneWhileAdding_;
};

}  // namespace corvelle::fm::files
