// The sync engine's configuration, in its two published forms: config.xml
// (read and written at start-up) and the REST JSON document (fetched and
// posted on reload). Only what we manage is modelled: the network options,
// folders, devices, and the GUI address and API key. Everything else in the
// document is carried through unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Service/syncthing/deviceid.h"
#include "common/result.h"

namespace corvelle::service {

struct NetworkOptions {
    std::vector<std::string> listenAddresses;
    std::vector<std::string> globalAnnounceServers;
    std::vector<std::string> stunServers;
    int autoUpgradeIntervalH = 0;
};

// A device entry: every setting but these is zero or empty, addresses "dynamic".
struct DeviceEntry {
    DeviceID id{};
    std::string name;
};

// A folder entry with the managed values (rescan 3600 s, watcher on with
// 10 s delay, permissions ignored, 1 % minimum free, no versioning, no
// conflict limit, marker ".stfolder", two concurrent writes, the rest zero).
struct FolderEntry {
    std::string id;
    std::string label;
    std::string path;
    std::vector<DeviceID> devices;
};

class EngineConfig {
  public:
    virtual ~EngineConfig() = default;
    virtual void setOptions(const NetworkOptions& options) = 0;
    virtual void clearFoldersAndDevices() = 0;
    // An entry whose ID is present replaces it; otherwise it is added.
    virtual void setDevice(const DeviceEntry& device) = 0;
    virtual void setFolder(const FolderEntry& folder) = 0;
    virtual std::string guiAddress() const = 0;
    virtual std::string apiKey() const = 0;
    // Read back, for checks.
    virtual std::vector<DeviceEntry> devices() const = 0;
    virtual std::vector<FolderEntry> folders() const = 0;
    virtual NetworkOptions options() const = 0;
};

// config.xml.
class XmlConfig : public EngineConfig {
  public:
    static Result<std::unique_ptr<XmlConfig>> load(const std::string& path);
    static Result<std::unique_ptr<XmlConfig>> parse(std::string_view text);
    Result<> save(const std::string& path) const;
    std::string text() const;

    void setOptions(const NetworkOptions& options) override;
    void clearFoldersAndDevices() override;
    void setDevice(const DeviceEntry& device) override;
    void setFolder(const FolderEntry& folder) override;
    std::string guiAddress() const override;
    std::string apiKey() const override;
    std::vector<DeviceEntry> devices() const override;
    std::vector<FolderEntry> folders() const override;
    NetworkOptions options() const override;

    ~XmlConfig() override;

  private:
    XmlConfig();
    struct Doc;
    std::unique_ptr<Doc> doc_;
};

// The REST JSON document.
class JsonConfig : public EngineConfig {
  public:
    static Result<std::unique_ptr<JsonConfig>> parse(std::string_view text);
    std::string text() const;

    void setOptions(const NetworkOptions& options) override;
    void clearFoldersAndDevices() override;
    void setDevice(const DeviceEntry& device) override;
    void setFolder(const FolderEntry& folder) override;
    std::string guiAddress() const override;
    std::string apiKey() const override;
    std::vector<DeviceEntry> devices() const override;
    std::vector<FolderEntry> folders() const override;
    NetworkOptions options() const override;

    ~JsonConfig() override;

  private:
    JsonConfig();
    struct Doc;
    std::unique_ptr<Doc> doc_;
};

}  // namespace corvelle::service
