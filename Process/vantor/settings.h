// The local service settings record of a file service: the WebDAV account and
// its switch, one per database, and its store.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/result.h"

namespace corvelle::vantor {

struct Settings {
    std::string WebdavUsername;
    std::string WebdavPassword;  // kept as given so the settings page can show it
    bool EnableWebdav = false;
};

json::Ordered ToJson(const Settings& settings);
Result<Settings> SettingsFromJson(const nlohmann::json& value);

class StorageBackend {
  public:
    virtual ~StorageBackend() = default;
    // The file manager's ErrNotExist when no record is stored.
    virtual Result<Settings> Get() = 0;
    virtual Result<> Save(const Settings& settings) = 0;
};

class Storage {
  public:
    explicit Storage(std::shared_ptr<StorageBackend> backend) : back_(std::move(backend)) {}

    // The stored record; when there is none an all-empty record is stored and
    // returned (a failure to store it is returned instead).
    Result<Settings> Get();
    Result<> Save(const Settings& settings);
    // Read, change, save; no lock across them (last writer wins).
    Result<> UpdateWebdav(const std::string& username, const std::string& password);
    Result<> EnableWebdav(bool enable);

  private:
    std::shared_ptr<StorageBackend> back_;
};

}  // namespace corvelle::vantor
