/*
 * Remembers the type found for a file under a key made of its status and extension. remember and
 * find build the key the same way, so a changed file just misses and its old entry ages out
 * instead of being invalidated. Both put what they touch into the newer map, and one lock covers
 * the two maps.
 */
#include "Process/filemanager/files/type_cache.h"

#include <time.h>

#include <algorithm>
#include <functional>

namespace corvelle::fm::files {

namespace {

int64_t nanos(const struct timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct timespec coarseNow() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// Files the listings' cache holds: two folders of 16,384 files listed in turn
// stay in it.
constexpr size_t kListingTypes = 32768;

}  // namespace

size_t TypeCache::KeyHash::operator()(const Key& k) const {
    size_t h = std::hash<std::string_view>{}(k.extension);
    for (uint64_t v : {k.dev, k.ino, static_cast<uint64_t>(k.size), static_cast<uint64_t>(k.mtime),
                       static_cast<uint64_t>(k.ctime), uint64_t{k.mode}}) {
        h ^= std::hash<uint64_t>{}(v) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    }
    return h;
}

// Each map takes half the capacity, 4 files for 8, and at least 1, so a capacity of 0 still allows
// 2 files.
TypeCache::TypeCache(size_t capacity, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(coarseNow)),
      generation_(std::max<size_t>(capacity / 2, 1)) {}

TypeCache::Key TypeCache::keyOf(const struct stat& st, std::string_view extension) {
    return Key{static_cast<uint64_t>(st.st_dev),
               static_cast<uint64_t>(st.st_ino),
               static_cast<int64_t>(st.st_size),
               nanos(st.st_mtim),
               nanos(st.st_ctim),
               static_cast<uint32_t>(st.st_mode),
               std::string(extension)};
}

std::optional<std::string> TypeCache::find(const struct stat& st, std::string_view extension) {
    Key key = keyOf(st, extension);
    std::lock_guard lock(mu_);
    if (auto it = young_.find(key); it != young_.end())
        return it->second;
    auto it = old_.find(key);
    if (it == old_.end())
        return std::nullopt;
    std::string type = it->second;
    // Taken out before the maps may turn over, since that replaces old_ and would destroy the
    // entry.
    auto node = old_.extract(it);
    if (young_.size() >= generation_) {
        old_ = std::move(young_);
        // A moved-from map has no guaranteed content, so it is emptied explicitly.
        young_.clear();
    }
    young_.insert(std::move(node));
    return type;
}

void TypeCache::remember(const struct stat& st, std::string_view extension, std::string_view type) {
    // With the clock at 100 seconds, a change at 99 is refused and one at exactly 98 is
    // remembered.
    if (nanos(st.st_ctim) > nanos(clock_()) - kSettleSeconds * 1000000000)
        return;
    Key key = keyOf(st, extension);
    std::lock_guard lock(mu_);
    if (auto it = young_.find(key); it != young_.end()) {
        it->second = type;
        return;
    }
    // Ensures a key is never in both maps, so size counts no file twice and no outdated type is
    // left behind.
    old_.erase(key);
    if (young_.size() >= generation_) {
        old_ = std::move(young_);
        young_.clear();
    }
    young_.emplace(std::move(key), std::string(type));
}

size_t TypeCache::size() const {
    std::lock_guard lock(mu_);
    return young_.size() + old_.size();
}

TypeCache& listingTypes() {
    static TypeCache cache(kListingTypes);
    return cache;
}

}  // namespace corvelle::fm::files
