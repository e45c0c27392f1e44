/*
 * Implements start-up as separate steps that keep no state between calls; results travel through
 * return values and arguments. handleServiceType rewrites the record and account in place, making
 * its cloud calls through the functions it is given. The subdomain then feeds servicePaths, whose
 * result goes to prepareServePath and supplies the path for dbExist. quickSetup writes the first
 * records into an opened store, using a password such as the one initialAdminPassword returns.
 * Failures come back to the caller as values, so no step ends the process itself.
 */
#include "Process/bootstrap/bootstrap.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "Process/filemanager/settings/settings.h"
#include "Process/filemanager/users/users.h"
#include "common/json.h"
#include "common/paths.h"

namespace corvelle::bootstrap {

namespace {

std::unexpected<Fatal> fatal(std::string message, std::optional<Error> cause = std::nullopt) {
    return std::unexpected(Fatal{std::move(message), std::move(cause)});
}

// These four types share the upgrade to the basic type in handleServiceType; the sync types take a
// branch of their own.
bool isLegacyFileType(int64_t type) {
    return type == vantor_utils::ServiceExpTypeId || type == vantor_utils::ServiceStdTypeId ||
           type == vantor_utils::ServiceProTypeId || type == vantor_utils::ServiceDIYTypeId;
}

// The old service's account: a JSON object (or null) whose "username" and
// "password" keys (matched without regard to case) are texts or null.
Result<UpgradeAccount> decodeAccount(const std::string& text) {
    auto parsed = json::parse(text);
    if (!parsed)
        return fail("invalid JSON: \"" + text + "\"");
    const nlohmann::json& value = *parsed;
    UpgradeAccount account;
    if (value.is_null())
        return account;
    if (!value.is_object())
        return fail("JSON is not an object: \"" + text + "\"");
    // Other keys are skipped whatever their value, and a null leaves the field empty.
    // nlohmann::json iterates object keys in sorted order, with uppercase before lowercase, so
    // {"Username":"a","username":"b"} yields "b": the later key overwrites the earlier one.
    for (const auto& [key, item] : value.items()) {
        std::string lower = key;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string* target = lower == "username"   ? &account.Username
                              : lower == "password" ? &account.Password
                                                    : nullptr;
        if (!target || item.is_null())
            continue;
        if (!item.is_string())
            return fail("JSON value of \"" + key + "\" is not a text");
        *target = item.get<std::string>();
    }
    return account;
}

}  // namespace

int64_t parseServiceId(std::string_view text) {
    std::string_view number = text;
    // std::from_chars accepts a minus but no plus, so the plus is dropped here.
    if (!number.empty() && number.front() == '+')
        number.remove_prefix(1);
    bool negative = !number.empty() && number.front() == '-';
    std::string_view digits = negative ? number.substr(1) : number;
    // The whole text is checked first because std::from_chars stops at the first non-digit and
    // would read "12x" as 12.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    (void)ptr;
    // from_chars leaves value untouched on overflow, so the limit is picked by the sign found
    // earlier.
    if (ec == std::errc::result_out_of_range) {
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return value;
}

Cloud realCloud() {
    return Cloud{vantor_utils::GetServiceDetail, vantor_utils::UpgradeToBasic,
                 vantor_utils::UpgradeSyncService};
}

Step<> handleServiceType(vantor_utils::Service& record, const std::string& machineCode,
                         UpgradeAccount& account, const Cloud& cloud) {
    // A legacy type passes through two branches: type 2 is upgraded, becomes 7 and then enters the
    // basic branch for the re-fetch. If that re-fetch fails, record and account already hold the
    // changes made before it.
    int64_t type = record.ServiceTypeId;
    if (isLegacyFileType(type)) {
        auto old = cloud.upgradeToBasic(machineCode, record.Id);
        if (!old)
            return fatal("upgrade to basic service error", old.error());
        if (type != vantor_utils::ServiceDIYTypeId) {
            auto decoded = decodeAccount(*old);
            if (!decoded)
                return fatal("unmarshal response body json error", decoded.error());
            // The assignment replaces the whole account, including upgrade, which decodeAccount
            // leaves false; the flag therefore has to be set afterwards.
            account = std::move(*decoded);
            account.upgrade = true;
        }
        record.ServiceTypeId = vantor_utils::ServiceBasicTypeId;
        type = record.ServiceTypeId;
    }
    if (type == vantor_utils::ServiceBasicTypeId) {
        auto again = cloud.getServiceDetail(machineCode, record.Id);
        if (!again)
            return fatal("try to get service detail again error", again.error());
        // The fetched record replaces the local one entirely, including the type set above, so the
        // type is checked again before the step counts as done.
        record = std::move(*again);
        if (record.ServiceTypeId != vantor_utils::ServiceBasicTypeId)
            return fatal("holy shit for impossible thing");
        return {};
    }
    if (type == vantor_utils::ServiceSyncTypeId || type == vantor_utils::ServiceBasicSyncTypeId) {
        // The length alone decides: with 31 or 33 characters the record passes unchanged and no
        // cloud call is made. Otherwise name and subdomain both take the returned text, and paths
        // must be built from this new value.
        if (record.Subdomain.size() == 32) {
            auto subdomain = cloud.upgradeSyncService(machineCode, record.Id);
            if (!subdomain)
                return fatal("upgrade sync service error", subdomain.error());
            record.Subdomain = *subdomain;
            record.Name = *subdomain;
        }
        return {};
    }
    return fatal("invalid service type id=" + std::to_string(type));
}

Paths servicePaths(const std::string& dataDir, const std::string& dbDir,
                   const std::string& subdomain, const std::string& domainSuffix) {
    Paths p;
    p.legacyServePath = joinPath(dataDir, subdomain);
    // The suffix is appended without a separator, so it has to bring its own dot: "/data/box" and
    // ".cloud.example" give "/data/box.cloud.example".
    p.servePath = p.legacyServePath + domainSuffix;
    p.databasePath = joinPath(dbDir, subdomain + ".db");
    p.thumbsPath = joinPath(dbDir, subdomain + ".thumbs");
    return p;
}

Result<> prepareServePath(const Paths& paths) {
    struct stat st {};
    // The move has to come before the directory is created, since an existing serve path makes
    // RENAME_NOREPLACE refuse it. After a refusal both directories keep their contents, and
    // create_directories accepts the one already there.
    if (::stat(paths.legacyServePath.c_str(), &st) == 0 || errno != ENOENT) {
        // renameat2 with RENAME_NOREPLACE never replaces anything at the
        // serve path, not even an empty directory.
        (void)::renameat2(AT_FDCWD, paths.legacyServePath.c_str(), AT_FDCWD,
                          paths.servePath.c_str(), RENAME_NOREPLACE);
    }
    std::error_code ec;
    std::filesystem::create_directories(paths.servePath, ec);
    if (ec)
        return fail("mkdir " + paths.servePath + ": " + ec.message(), ec);
    return {};
}

Result<bool> dbExist(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return st.st_size != 0;
    if (errno != ENOENT)
        return failErrno("stat " + path, errno);
    // The file is missing, so what remains is whether its directory exists. A bare file name has
    // an empty parent, which stands for the current directory.
    std::string parent = std::filesystem::path(path).parent_path().string();
    if (parent.empty())
        parent = ".";
    if (::stat(parent.c_str(), &st) == 0)
        return false;
    if (errno != ENOENT)
        return failErrno("stat " + parent, errno);
    // create_directories may make several levels, but the chmod reaches just the last: for
    // a/b/svc.db, b gets 0700 while a new a keeps the mode the umask gave it.
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (!ec)
        ::chmod(parent.c_str(), 0700);
    return false;
}

Result<> quickSetup(fm::storage::Storage& store, const std::string& adminPassword) {
    auto key = fm::settings::GenerateKey();
    if (!key)
        return fail(key.error());
    fm::settings::Settings s;
    s.Key = std::move(*key);
    s.CreateUserDir = false;
    s.Commands.emplace();
    s.Shell = std::vector<std::string>{};
    s.Rules = std::vector<fm::rules::Rule>{};
    s.Defaults.Scope = ".";
    s.Defaults.Locale = "zh-cn";
    s.Defaults.Perm = {.Admin = false,
                       .Execute = true,
                       .Create = true,
                       .Rename = true,
                       .Modify = true,
                       .Delete = true,
                       .Share = true,
                       .Download = true};
    s.Defaults.Commands = std::vector<std::string>{};
    CORVELLE_TRY(store.Settings->Save(s));

    auto hash = fm::users::HashPwd(adminPassword);
    if (!hash)
        return fail(hash.error());
    fm::users::User admin;
    admin.Username = "admin";
    admin.Password = std::move(*hash);
    admin.LockPassword = false;
    // The defaults carry Admin = false, so the administrator flag is set after they are applied.
    fm::settings::Apply(s.Defaults, admin);
    admin.Perm.Admin = true;
    return store.Users->Save(admin);
}

Result<std::string> initialAdminPassword(const std::string& configured,
                                         const std::string& passwordFile, bool* generated) {
    *generated = false;
    if (!configured.empty())
        return configured;
    // 20 characters of a 62-letter alphabet: about 119 bits.
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string password;
    // Bytes of 248 and above are dropped, so one draw of 32 falls short of 20 letters if 13 or
    // more are rejected; the loop then draws again. A byte of 130 gives 130 % 62 = 6, the letter
    // G.
    while (password.size() < 20) {
        unsigned char bytes[32];
        if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
            return failErrno("getrandom", errno);
        for (unsigned char b : bytes) {
            if (b < 248 && password.size() < 20)  // 248 = 4 * 62: no bias
                password += kAlphabet[b % kAlphabet.size()];
        }
    }
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The mode given
    // here applies just to a newly created file, so fchmod sets it for one that already existed.
    int fd =
        ::open(passwordFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return failErrno("create " + passwordFile, errno);
    ::fchmod(fd, 0600);
    std::string text = password + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int saved = errno;
    // fsync stands first in the condition so that it runs even after a failed write.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok)
        return failErrno("write " + passwordFile, saved);
    *generated = true;
    return password;
}

}  // namespace corvelle::bootstrap
