// The global settings of the file manager (defaults for new users, hook
// commands, shell, global rules, the token signing key), the in-memory server
// settings, home directory creation for new users, and the settings store.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Process/filemanager/rules/rules.h"
#include "Process/filemanager/scopedfs/scopedfs.h"
#include "Process/filemanager/users/users.h"
#include "common/json.h"
#include "common/result.h"

namespace corvelle::fm::settings {

// Values given to new users.
struct UserDefaults {
    std::string Scope;
    std::string Locale;
    std::string ViewMode;
    users::Sorting Sorting;
    users::Permissions Perm;
    std::optional<std::vector<std::string>> Commands;
};

struct Settings {
    std::string Key;  // token signing key (raw bytes)
    bool CreateUserDir = false;
    UserDefaults Defaults;
    // Hook commands by hook name ("before_save", "after_upload", ...).
    std::optional<std::map<std::string, std::vector<std::string>>> Commands;
    std::optional<std::vector<std::string>> Shell;
    std::optional<std::vector<rules::Rule>> Rules;
};

// In memory only, one per process.
struct Server {
    std::string Root;     // serve path: relative scopes are resolved below it
    std::string BaseURL;  // path prefix of the HTTP interface
    std::string Port;
    std::string Address;
};

// Removes one trailing "/" from BaseURL.
void Clean(Server& server);

// Copies Scope, Locale, ViewMode, Perm, Sorting and Commands into the user.
void Apply(const UserDefaults& defaults, users::User& user);

const std::vector<rules::Rule>& GetRules(const Settings& settings);

// Global rules and default commands must hold expressions that compile.
Result<> Validate(const Settings& settings);

// 64 bytes from the system's secure random source.
Result<std::string> GenerateKey();

// The user name as used for a home directory: surrounding white space
// trimmed, every ".." removed, every character other than ASCII letters,
// digits, "@", "_", "-" and "." replaced by "-", runs of "-" made one.
std::string CleanUsername(std::string_view username);

// The scope to store for a new user and the outcome of creating its directory.
struct UserDir {
    std::string scope;
    Result<> result;
};
// Creates the new user's directory (when CreateUserDir is set) below the
// server root: a home directory "<default scope>/users/<clean name>" for a
// user given the default scope, else the given scope itself.
UserDir MakeUserDir(const Settings& settings, std::string_view username, std::string_view userScope,
                    const std::string& serverRoot);
// The same, through a filesystem rooted at the server root.
UserDir MakeUserDir(const Settings& settings, std::string_view username, std::string_view userScope,
                    scopedfs::FileSystem& rootFs);

// Standard Base64 with padding.
std::string EncodeBase64(std::string_view bytes);
Result<std::string> DecodeBase64(std::string_view text);

json::Ordered ToJson(const UserDefaults& defaults);
Result<UserDefaults> UserDefaultsFromJson(const nlohmann::json& value);
// The stored form.
json::Ordered ToJson(const Settings& settings);
Result<Settings> SettingsFromJson(const nlohmann::json& value);

class StorageBackend {
  public:
    virtual ~StorageBackend() = default;
    // ErrNotExist when no settings are stored.
    virtual Result<Settings> Get() = 0;
    // What Get gives, without a copy of its own where the backend keeps the
    // record in memory (unless overridden: a copy of Get's).
    virtual Result<std::shared_ptr<const Settings>> GetShared();
    virtual Result<> Save(const Settings& settings) = 0;
};

class Storage {
  public:
    explicit Storage(std::shared_ptr<StorageBackend> backend) : back_(std::move(backend)) {}

    Result<Settings> Get();
    // The record shared with other readers: for those that only read it.
    Result<std::shared_ptr<const Settings>> Shared();
    // Completes the record (see the hook names and defaults in the
    // implementation) and stores it; an empty Key fails with ErrEmptyKey.
    Result<> Save(Settings& settings);

  private:
    std::shared_ptr<StorageBackend> back_;
};

}  // namespace corvelle::fm::settings
