// The types that listings found by opening files, remembered for the next
// listing of the same unchanged file, so that listing a large folder again
// costs one status query per entry instead of an open, a read and a close.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvelle::fm::files {

class TypeCache {
  public:
    // The current time on the clock of file times.
    using Clock = std::function<struct timespec()>;

    // A file whose status changed less than this before the clock's time is
    // not remembered: a second change within its timestamps' granularity
    // would leave them as they were.
    static constexpr int64_t kSettleSeconds = 2;

    // Holds at most `capacity` files (at least 2); the ones used least
    // recently go first. The clock is CLOCK_REALTIME_COARSE unless given.
    explicit TypeCache(size_t capacity, Clock clock = {});

    // The type remembered for the file of status `st` (its own, not that of a
    // symbolic link to it) named with `extension`. A file counts as the same
    // while its device, inode, size, modification and status change times
    // and mode are.
    std::optional<std::string> find(const struct stat& st, std::string_view extension);

    // Remembers the type found by reading the file of status `st`, unless
    // its status changed within kSettleSeconds. Only what the file's content
    // and name decide belongs here: never a type given because the file
    // could not be opened or read.
    void remember(const struct stat& st, std::string_view extension, std::string_view type);

    // Files remembered.
    size_t size() const;

  private:
    struct Key {
        uint64_t dev = 0;
        uint64_t ino = 0;
        int64_t size = 0;
        int64_t mtime = 0;  // nanoseconds
        int64_t ctime = 0;  // nanoseconds
        uint32_t mode = 0;
        std::string extension;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    using Map = std::unordered_map<Key, std::string, KeyHash>;

    static Key keyOf(const struct stat& st, std::string_view extension);

    // Two generations: a file found in the older one moves to the newer one;
    // when the newer one is full, it becomes the older one and the oldest
    // files are dropped.
    Clock clock_;
    mutable std::mutex mu_;
    size_t generation_;
    Map young_;
    Map old_;
};

// The cache the file manager's listings share (a few MiB at most).
TypeCache& listingTypes();

}  // namespace corvelle::fm::files
