// Share links: the `Link` record and the share store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/result.h"

namespace corvelle::fm::share {

struct Link {
    std::string Hash;  // 8 characters of the URL-safe Base64 alphabet
    std::string Path;  // inside the owner's scope, with a leading "/"
    uint64_t UserID = 0;
    int64_t Expire = 0;  // Unix seconds; 0: never expires
    std::string Pass;
    int64_t DownloadCount = 0;
};

// Expire is set and not later than now (Unix seconds).
bool Expired(const Link& link, int64_t now);

json::Ordered ToJson(const Link& link);

// What counting one download through a link found.
enum class Download {
    Counted,  // DownloadCount went up by one: serve the download
    UsedUp,   // the allowed downloads had been served: the link is deleted
};
Result<Link> LinkFromJson(const nlohmann::json& value);

class StorageBackend {
  public:
    virtual ~StorageBackend() = default;
    // ErrNotExist when there is no link with that hash.
    virtual Result<Link> GetByHash(std::string_view hash) = 0;
    // The first permanent link of the user for path, in hash order; ErrNotExist when none.
    virtual Result<Link> GetPermanent(std::string_view path, uint64_t userID) = 0;
    // The user's links for path in hash order; ErrNotExist when none.
    virtual Result<std::vector<Link>> Gets(std::string_view path, uint64_t userID) = 0;
    virtual Result<> Save(const Link& link) = 0;
    // The object layer's "not found" error for an unknown hash.
    virtual Result<> Delete(std::string_view hash) = 0;
    // In one write transaction: reads the link (ErrNotExist when there is
    // none; an expired link is deleted and ErrNotExist), then either deletes
    // it when DownloadCount has reached `allowed` (UsedUp) or stores it with
    // DownloadCount one higher (Counted). Simultaneous calls are serialised,
    // so no more than `allowed` downloads are ever counted.
    virtual Result<Download> CountDownload(std::string_view hash, int64_t allowed, int64_t now) = 0;
};

// Expired links met by GetByHash or Gets are deleted (a failed deletion is
// ignored) and treated as absent.
class Storage {
  public:
    explicit Storage(std::shared_ptr<StorageBackend> backend) : back_(std::move(backend)) {}

    Result<Link> GetByHash(std::string_view hash);
    Result<Link> GetPermanent(std::string_view path, uint64_t userID);
    // ErrNotExist when the user has no link for path; an empty list when all
    // of them had expired.
    Result<std::vector<Link>> Gets(std::string_view path, uint64_t userID);
    Result<> Save(const Link& link);
    Result<> Delete(std::string_view hash);
    // Counts one download of the link against `allowed` (see the backend).
    Result<Download> CountDownload(std::string_view hash, int64_t allowed);

  private:
    std::shared_ptr<StorageBackend> back_;
};

}  // namespace corvelle::fm::share
