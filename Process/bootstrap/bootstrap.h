// The start-up steps of Process that decide something: the service id, the
// service-type handling with its legacy upgrades, the directories, the
// first-run setup of the database and the initial administrator password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Process/filemanager/storage/storage.h"
#include "Process/vantor_utils/vantor_utils.h"
#include "common/result.h"

namespace corvelle::bootstrap {

// A start-up failure that ends the process: the log message and its cause.
struct Fatal {
    std::string message;
    std::optional<Error> cause;
};

template <class T = void>
using Step = std::expected<T, Fatal>;

// Decimal signed 64-bit; other text counts as 0, out-of-range numbers as the
// nearest limit.
int64_t parseServiceId(std::string_view text);

// The WebDAV account a legacy file service carries over to its upgrade.
struct UpgradeAccount {
    bool upgrade = false;
    std::string Username;
    std::string Password;
};

// The cloud calls the type handling makes (replaceable in tests).
struct Cloud {
    std::function<Result<vantor_utils::Service>(const std::string&, int64_t)> getServiceDetail;
    std::function<Result<std::string>(const std::string&, int64_t)> upgradeToBasic;
    std::function<Result<std::string>(const std::string&, int64_t)> upgradeSyncService;
};
Cloud realCloud();

// Upgrades legacy records (types 2, 3, 4, 6 to 7; 5 and 10 with a
// 32-character subdomain get their new subdomain) and re-fetches type 7.
Step<> handleServiceType(vantor_utils::Service& record, const std::string& machineCode,
                         UpgradeAccount& account, const Cloud& cloud);

struct Paths {
    std::string legacyServePath;  // data dir / subdomain
    std::string servePath;        // the same followed by the cloud domain suffix
    std::string databasePath;     // database dir / subdomain + ".db"
    std::string thumbsPath;       // database dir / subdomain + ".thumbs": the thumbnail cache
};
Paths servicePaths(const std::string& dataDir, const std::string& dbDir,
                   const std::string& subdomain, const std::string& domainSuffix);

// Moves a legacy serve directory to the serve path (never over an existing
// directory; the outcome is ignored), then creates the serve path.
Result<> prepareServePath(const Paths& paths);

// Whether a usable database exists: a file of zero bytes does not count. A
// missing database directory is created (mode 0700).
Result<bool> dbExist(const std::string& path);

// The first-run records: global settings with a fresh key and the default
// permissions, and the administrator "admin" with the given password.
Result<> quickSetup(fm::storage::Storage& store, const std::string& adminPassword);

// The configured initial administrator password, or else a generated one,
// written to `passwordFile` (mode 0600) so that the owner can read it.
// `generated` tells which.
Result<std::string> initialAdminPassword(const std::string& configured,
                                         const std::string& passwordFile, bool* generated);

}  // namespace corvelle::bootstrap
