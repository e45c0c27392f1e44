// Thumbnails of pictures: made with libvips (loaded when the first one is
// made) as WebP images that fit a square, kept in a cache directory whose
// total size is bounded (the oldest thumbnails go first).
//
// The pictures are untrusted input: only the loaders for JPEG, PNG, WebP,
// GIF, TIFF and SVG are used, pictures of more than Options::maxPixels are
// refused before they are decoded, and at most Options::jobs thumbnails are
// made at once.
#pragma once

#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Process/filemanager/scopedfs/scopedfs.h"
#include "common/result.h"

namespace corvelle::fm::thumbs {

// The edge lengths made, in pixels.
inline constexpr std::array<int, 3> kEdges = {128, 256, 512};

// The edge made for a requested one: the smallest of kEdges not below it (the
// largest for anything above them); 256 for a missing or malformed request.
int fitEdge(std::string_view requested);

// The cache key of a thumbnail of the file `name` (a path that tells the
// file apart from every other on the machine, such as its scope's root and
// its path inside it) with the status `st`, at `edge`: a changed file (its
// modification time, size or inode) has another key. 32 hexadecimal digits.
std::string key(std::string_view name, const struct stat& st, int edge);

struct Options {
    std::string dir;                   // the cache directory, made (0700) when missing
    uint64_t maxBytes = 256ull << 20;  // total size of the cached thumbnails
    uint64_t maxPixels = 100'000'000;
    size_t jobs = 2;      // thumbnails made at once
    size_t waiting = 32;  // requests waiting for a job beyond those
};

class Thumbnails {
  public:
    explicit Thumbnails(Options options);

    // The cached thumbnail of the key; none when there is none.
    Result<std::optional<std::string>> cached(const std::string& key);

    // A place among the jobs, held while it lives.
    class Job {
      public:
        explicit Job(Thumbnails& owner) : owner_(&owner) {}
        Job(Job&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Job& operator=(Job&&) = delete;
        ~Job();

      private:
        Thumbnails* owner_;
    };
    // Waits for a place, at most 30 s; none when Options::waiting requests
    // wait already or the wait ends without one.
    std::optional<Job> job();

    // Makes the thumbnail of the open file at `edge` (WebP). Needs a job.
    // Fails with not_supported for a file that is no picture a permitted
    // loader takes, value_too_large for more than Options::maxPixels, and
    // bad_message for one that cannot be decoded.
    Result<std::string> make(scopedfs::File& file, int edge);

    // Keeps the thumbnail under the key, then removes the oldest ones while
    // the cache holds more than Options::maxBytes.
    Result<> store(const std::string& key, std::string_view data);

  private:
    Result<scopedfs::FileSystem*> cacheFs();

    Options o_;
    std::mutex jobsMutex_;
    std::condition_variable jobsFree_;
    size_t running_ = 0;
    size_t waiting_ = 0;

    std::mutex cacheMutex_;
    std::shared_ptr<scopedfs::FileSystem> fs_;
    uint64_t total_ = 0;  // bytes in the cache (known once fs_ is set)
};

}  // namespace corvelle::fm::thumbs
