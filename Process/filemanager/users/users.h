// File manager users: the `User` record with its permissions, path rules and
// allowed commands, the operations on it, and the users store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Process/filemanager/rules/rules.h"
#include "Process/filemanager/scopedfs/scopedfs.h"
#include "common/json.h"
#include "common/result.h"

namespace corvelle::fm::users {

struct Permissions {
    bool Admin = false;
    bool Execute = false;
    bool Create = false;
    bool Rename = false;
    bool Modify = false;
    bool Delete = false;
    bool Share = false;
    bool Download = false;
};

// How a user's directory listings are sorted ("name", "size" or "modified").
struct Sorting {
    std::string By;
    bool Asc = false;
};

struct User {
    uint64_t ID = 0;  // 0 until first saved; never reused
    std::string Username;
    std::string Password;  // bcrypt hash
    std::string Scope;     // absolute, or relative to the server root
    std::string Locale;
    bool LockPassword = false;
    std::string ViewMode;
    Permissions Perm;
    std::optional<std::vector<std::string>> Commands;  // regular expressions
    users::Sorting Sorting;
    std::shared_ptr<scopedfs::FileSystem> Fs;  // attached by Clean, never stored
    std::optional<std::vector<rules::Rule>> Rules;
};

// Completes and checks the user. With no field names every checked field is
// handled; otherwise only the named ones (unknown names are ignored). Attaches
// a filesystem rooted at the scope (Scope when absolute, else baseScope joined
// with Scope) unless the user has one.
Result<> Clean(User& user, std::string_view baseScope, const std::vector<std::string>& fields = {});

// The local path of a path inside the user's scope; ".." cannot climb above it.
std::string FullPath(const User& user, std::string_view path);

// Whether the user may run the command: needs Execute and a Commands entry
// whose expression matches somewhere in the name. An entry that does not
// compile allows nothing.
bool CanExecute(const User& user, std::string_view command);

const std::vector<rules::Rule>& GetRules(const User& user);

// Commands and rules must hold expressions that compile (checked before a
// user is stored through the administration API).
Result<> Validate(const User& user);

// bcrypt at cost 10 in the "$2a$" form.
Result<std::string> HashPwd(std::string_view password);
// Whether password matches the stored bcrypt hash.
bool CheckPwd(std::string_view password, std::string_view hash);

json::Ordered ToJson(const Permissions& perm);
Result<Permissions> PermissionsFromJson(const nlohmann::json& value);
json::Ordered ToJson(const Sorting& sorting);
Result<Sorting> SortingFromJson(const nlohmann::json& value);
json::Ordered ToJson(const std::optional<std::vector<std::string>>& list);
Result<std::optional<std::vector<std::string>>> StringsFromJson(const nlohmann::json& value,
                                                                std::string_view field);
// The stored form (Fs is not part of it).
json::Ordered ToJson(const User& user);
Result<User> UserFromJson(const nlohmann::json& value);

// What the users store needs from the database.
class StorageBackend {
  public:
    virtual ~StorageBackend() = default;
    // ErrNotExist when there is no such user.
    virtual Result<User> GetBy(uint64_t id) = 0;
    virtual Result<User> GetBy(std::string_view username) = 0;
    // Ascending ID; an empty list when there are none.
    virtual Result<std::vector<User>> Gets() = 0;
    // Stores the whole record; ID 0 receives the next identifier (written
    // back). A taken username fails with ErrExist.
    virtual Result<> Save(User& user) = 0;
    // Copies the named fields into the stored record with the same ID.
    virtual Result<> Update(const User& user, const std::vector<std::string>& fields) = 0;
    // ErrNotExist when there is no such user.
    virtual Result<> DeleteByID(uint64_t id) = 0;
};

class Storage {
  public:
    explicit Storage(std::shared_ptr<StorageBackend> backend) : back_(std::move(backend)) {}

    Result<User> Get(std::string_view baseScope, uint64_t id);
    Result<User> Get(std::string_view baseScope, std::string_view username);
    Result<std::vector<User>> Gets(std::string_view baseScope);
    Result<> Save(User& user);
    Result<> Update(User& user, const std::vector<std::string>& fields = {});
    Result<> Delete(uint64_t id);
    Result<> Delete(std::string_view username);

  private:
    std::shared_ptr<StorageBackend> back_;
};

}  // namespace corvelle::fm::users
