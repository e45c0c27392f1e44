/*
 * Completes and checks user records, hashes and compares their passwords, and converts them to and
 * from JSON. Storage stands in front of a back end: records it reads pass through Clean() before
 * they are returned, and records it saves or updates pass through Clean() before they are written,
 * so both sides see the same defaults. The JSON readers stop at the first value of the wrong type
 * and return its error, never a half-filled record. No function here keeps changing state between
 * calls.
 */
#include "Process/filemanager/users/users.h"

#include <crypt.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "Process/filemanager/errors/errors.h"

namespace corvelle::fm::users {

namespace {

// An empty list stands for all fields, which is how the callers that pass none get the full check.
bool wants(const std::vector<std::string>& fields, std::string_view name) {
    return fields.empty() || std::find(fields.begin(), fields.end(), name) != fields.end();
}

std::string typeError(std::string_view field, const nlohmann::json& value, std::string_view want) {
    return "json: cannot unmarshal " + std::string(value.type_name()) + " into field " +
           std::string(field) + " of type " + std::string(want);
}

// A missing key reads as null, so callers treat the two alike. The reference points into obj or to
// the shared null, so obj has to outlive it.
const nlohmann::json& field(const nlohmann::json& obj, const char* key) {
    static const nlohmann::json null;
    auto it = obj.find(key);
    return it == obj.end() ? null : *it;
}

}  // namespace

// Both required fields are checked before any default is set, so a record refused here is
// unchanged. With a list of fields only those are checked or defaulted, but the file system is set
// up whatever the list says.
Result<> Clean(User& user, std::string_view baseScope, const std::vector<std::string>& fields) {
    if (wants(fields, "Username") && user.Username.empty())
        return fail(errors::ErrEmptyUsername);
    if (wants(fields, "Password") && user.Password.empty())
        return fail(errors::ErrEmptyPassword);
    if (wants(fields, "ViewMode") && user.ViewMode.empty())
        user.ViewMode = "list";
    // From here on an unset list is an empty one, which ToJson() writes as [] and not as null.
    if (wants(fields, "Commands") && !user.Commands)
        user.Commands.emplace();
    if (wants(fields, "Sorting") && user.Sorting.By.empty())
        user.Sorting.By = "name";
    if (wants(fields, "Rules") && !user.Rules)
        user.Rules.emplace();
    // An Fs that is already set is kept, so changing Scope alone does not move the user to another
    // directory.
    if (!user.Fs) {
        std::string scope = user.Scope;
        // With a base of "/srv", the scope "alice" becomes "/srv/alice", while "/data/alice" is
        // taken as it stands.
        if (!scope.starts_with('/') && !baseScope.empty()) {
            scope = std::string(baseScope) + "/" + scope;
        }
        user.Fs = scopedfs::NewOsFs(scopedfs::cleanPath(scope));
    }
    return {};
}

// Gives the path on the machine for a path inside the user's scope: with the root "/srv/alice",
// "docs/a.txt" becomes "/srv/alice/docs/a.txt". The path is cleaned on its own, before the root is
// put in front. Without an Fs the root comes from Scope alone, with no base scope added.
std::string FullPath(const User& user, std::string_view path) {
    std::string inside = scopedfs::cleanPath("/" + std::string(path));
    std::string root = user.Fs ? user.Fs->rootPath() : scopedfs::cleanPath(user.Scope);
    if (inside == "/")
        return root;
    // Joining to a root of "/" would give two leading slashes.
    if (root == "/")
        return inside;
    return root + inside;
}

// True when at least one expression matches. A match may lie anywhere in the command unless the
// expression anchors itself: "ls" also matches "false", "^ls$" does not. An expression that does
// not compile is passed over, without a line in the log, and the rest still count.
bool CanExecute(const User& user, std::string_view command) {
    if (!user.Perm.Execute || !user.Commands)
        return false;
    re2::RE2::Options options;
    options.set_log_errors(false);
    for (const auto& expr : *user.Commands) {
        re2::RE2 re(expr, options);
        if (re.ok() &&
            re2::RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), re)) {
            return true;
        }
    }
    return false;
}

// The reference is to the user's own list or to a shared empty one, so it must not be kept longer
// than the user.
const std::vector<rules::Rule>& GetRules(const User& user) {
    static const std::vector<rules::Rule> none;
    return user.Rules ? *user.Rules : none;
}

// Expressions of the commands are checked first, then the rules; the first error is returned.
Result<> Validate(const User& user) {
    if (user.Commands) {
        for (const auto& expr : *user.Commands)
            CORVELLE_TRY(rules::CheckExpression(expr));
    }
    return rules::Validate(GetRules(user));
}

Result<std::string> HashPwd(std::string_view password) {
    // bcrypt reads at most 72 bytes and stops at a NUL byte: refuse passwords
    // that would be silently shortened.
    if (password.size() > 72)
        return fail("bcrypt: password length exceeds 72 bytes");
    if (password.find('\0') != std::string_view::npos)
        return fail("bcrypt: password holds a NUL byte");
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Given no random bytes, the function takes them from the operating system, so hashing a
    // password twice gives two different results. The cost of 10 means 2^10 rounds.
    if (crypt_gensalt_rn("$2a$", 10, nullptr, 0, salt, sizeof salt) == nullptr) {
        return failErrno("bcrypt: make salt", errno);
    }
    // crypt_data is tens of kilobytes, too much to put on a thread's stack without need. crypt_r
    // keeps its state there and not in globals, so threads can hash at the same time.
    auto data = std::make_unique<crypt_data>();
    std::string pw(password);
    const char* hash = crypt_r(pw.c_str(), salt, data.get());
    // libxcrypt may report a failure as a string starting with an asterisk instead of null.
    if (hash == nullptr || hash[0] == '*')
        return fail("bcrypt: hashing failed");
    // hash points into data, so it is copied before data is freed.
    return std::string(hash);
}

bool CheckPwd(std::string_view password, std::string_view hash) {
    if (password.find('\0') != std::string_view::npos || hash.size() < 7)
        return false;
    auto data = std::make_unique<crypt_data>();
    std::string pw(password);
    // The stored hash serves as the setting: crypt_r reads the method, cost and salt from its
    // start. Hashes made with another cost therefore still verify.
    std::string setting(hash);
    const char* computed = crypt_r(pw.c_str(), setting.c_str(), data.get());
    if (computed == nullptr || computed[0] == '*')
        return false;
    size_t len = std::strlen(computed);
    if (len != hash.size())
        return false;
    // Differences are collected over the whole length instead of stopping at the first, so the
    // time taken does not tell how many leading characters agree.
    unsigned char diff = 0;
    for (size_t i = 0; i < len; ++i) {
        diff |= static_cast<unsigned char>(computed[i] ^ hash[i]);
    }
    return diff == 0;
}

json::Ordered ToJson(const Permissions& perm) {
    return json::Ordered{{"admin", perm.Admin},   {"execute", perm.Execute},
                         {"create", perm.Create}, {"rename", perm.Rename},
                         {"modify", perm.Modify}, {"delete", perm.Delete},
                         {"share", perm.Share},   {"download", perm.Download}};
}

Result<Permissions> PermissionsFromJson(const nlohmann::json& value) {
    Permissions perm;
    // Null, which is also what field() gives for a missing key, means the default permissions and
    // is no error.
    if (value.is_null())
        return perm;
    if (!value.is_object())
        return fail(typeError("perm", value, "Permissions"));
    CORVELLE_TRY(json::readBool(value, "admin", perm.Admin));
    CORVELLE_TRY(json::readBool(value, "execute", perm.Execute));
    CORVELLE_TRY(json::readBool(value, "create", perm.Create));
    CORVELLE_TRY(json::readBool(value, "rename", perm.Rename));
    CORVELLE_TRY(json::readBool(value, "modify", perm.Modify));
    CORVELLE_TRY(json::readBool(value, "delete", perm.Delete));
    CORVELLE_TRY(json::readBool(value, "share", perm.Share));
    CORVELLE_TRY(json::readBool(value, "download", perm.Download));
    return perm;
}

json::Ordered ToJson(const Sorting& sorting) {
    return json::Ordered{{"by", sorting.By}, {"asc", sorting.Asc}};
}

Result<Sorting> SortingFromJson(const nlohmann::json& value) {
    Sorting sorting;
    if (value.is_null())
        return sorting;
    if (!value.is_object())
        return fail(typeError("sorting", value, "Sorting"));
    CORVELLE_TRY(json::readString(value, "by", sorting.By));
    CORVELLE_TRY(json::readBool(value, "asc", sorting.Asc));
    return sorting;
}

json::Ordered ToJson(const std::optional<std::vector<std::string>>& list) {
    if (!list)
        return nullptr;
    // Made an array explicitly: a default value would be null, and an empty list would then read
    // back as an unset one.
    json::Ordered out = json::Ordered::array();
    for (const auto& item : *list)
        out.push_back(item);
    return out;
}

// The reverse of ToJson() for lists: null gives an unset list, [] an empty one. One item of
// another type fails the whole list: for commands, ["ls", 3] gives "json: cannot unmarshal number
// into field commands of type string". name is used for that message only.
Result<std::optional<std::vector<std::string>>> StringsFromJson(const nlohmann::json& value,
                                                                std::string_view name) {
    if (value.is_null())
        return std::optional<std::vector<std::string>>();
    if (!value.is_array())
        return fail(typeError(name, value, "[]string"));
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string())
            return fail(typeError(name, item, "string"));
        out.push_back(item.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(out));
}

// Writes the full record, the password field as it stands included. A field added below also needs
// the reserved count raised and a line in UserFromJson().
json::Ordered ToJson(const User& user) {
    json::Ordered out = json::Ordered::object();
    // Room for every field up front: growing would copy the nested values.
    out.get_ref<json::Ordered::object_t&>().reserve(11);
    out["id"] = user.ID;
    out["username"] = user.Username;
    out["password"] = user.Password;
    out["scope"] = user.Scope;
    out["locale"] = user.Locale;
    out["lockPassword"] = user.LockPassword;
    out["viewMode"] = user.ViewMode;
    out["perm"] = ToJson(user.Perm);
    out["commands"] = ToJson(user.Commands);
    out["sorting"] = ToJson(user.Sorting);
    out["rules"] = rules::ToJson(user.Rules);
    return out;
}

Result<User> UserFromJson(const nlohmann::json& value) {
    if (!value.is_object())
        return fail(typeError("user", value, "User"));
    User user;
    const auto& id = field(value, "id");
    if (!id.is_null()) {
        // Refuses negative numbers, fractions and strings. The parser marks 7 as unsigned, but a
        // value built in code from a signed int is not, and fails here too.
        if (!id.is_number_unsigned())
            return fail(typeError("id", id, "uint"));
        user.ID = id.get<uint64_t>();
    }
    CORVELLE_TRY(json::readString(value, "username", user.Username));
    CORVELLE_TRY(json::readString(value, "password", user.Password));
    CORVELLE_TRY(json::readString(value, "scope", user.Scope));
    CORVELLE_TRY(json::readString(value, "locale", user.Locale));
    CORVELLE_TRY(json::readBool(value, "lockPassword", user.LockPassword));
    CORVELLE_TRY(json::readString(value, "viewMode", user.ViewMode));
    // The nested values go through field(), so a record without them reads like one where they are
    // null.
    auto perm = PermissionsFromJson(field(value, "perm"));
    if (!perm)
        return fail(perm.error());
    user.Perm = *perm;
    auto commands = StringsFromJson(field(value, "commands"), "commands");
    if (!commands)
        return fail(commands.error());
    user.Commands = std::move(*commands);
    auto sorting = SortingFromJson(field(value, "sorting"));
    if (!sorting)
        return fail(sorting.error());
    user.Sorting = std::move(*sorting);
    auto userRules = rules::RulesFromJson(field(value, "rules"));
    if (!userRules)
        return fail(userRules.error());
    user.Rules = std::move(*userRules);
    return user;
}

Result<User> Storage::Get(std::string_view baseScope, uint64_t id) {
    auto user = back_->GetBy(id);
    if (!user)
        return fail(user.error());
    // A stored record with an empty username or password therefore comes back as an error, not as
    // a user.
    CORVELLE_TRY(Clean(*user, baseScope));
    return user;
}

Result<User> Storage::Get(std::string_view baseScope, std::string_view username) {
    auto user = back_->GetBy(username);
    if (!user)
        return fail(user.error());
    CORVELLE_TRY(Clean(*user, baseScope));
    return user;
}

Result<std::vector<User>> Storage::Gets(std::string_view baseScope) {
    auto users = back_->Gets();
    if (!users)
        return fail(users.error());
    // The first record that fails the check fails the whole list.
    for (auto& user : *users)
        CORVELLE_TRY(Clean(user, baseScope));
    return users;
}

Result<> Storage::Save(User& user) {
    // There is no base scope at this point, so a relative scope is not joined to one. The defaults
    // and the Fs are set in the caller's own object.
    CORVELLE_TRY(Clean(user, ""));
    return back_->Save(user);
}

Result<> Storage::Update(User& user, const std::vector<std::string>& fields) {
    // Only the named fields are checked: updating the locale alone succeeds even when user carries
    // no password. An empty list means the whole record, checked in full and then saved.
    CORVELLE_TRY(Clean(user, "", fields));
    if (fields.empty())
        return back_->Save(user);
    return back_->Update(user, fields);
}

Result<> Storage::Delete(uint64_t id) {
    return back_->DeleteByID(id);
}

Result<> Storage::Delete(std::string_view username) {
    // The back end deletes by ID, so the name is looked up first; a failed lookup returns its
    // error and nothing is deleted.
    auto user = back_->GetBy(username);
    if (!user)
        return fail(user.error());
    return back_->DeleteByID(user->ID);
}

}  // namespace corvelle::fm::users
