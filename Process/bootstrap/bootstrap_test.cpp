/*
 * Checks the start-up steps one by one, mostly through tables of inputs and expected results.
 * Service handling runs against FakeCloud, which returns prepared answers and logs each call, so
 * the tests can compare the order of calls as well as the final record. The directory, database
 * and password tests work on real files below a TempDir and read back contents and modes. The
 * first-run test opens a real database and reads its records through the store.
 */
#include "Process/bootstrap/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "Process/filemanager/storage/test_dir.h"
#include "Process/filemanager/users/users.h"
#include "common/paths.h"

namespace corvelle::bootstrap {
namespace {

namespace stdfs = std::filesystem;
using vantor_utils::Service;

TEST(ParseServiceId, DecimalOrZeroOrNearestLimit) {
    // The rows with trailing letters, a leading space or a hex prefix must give 0 instead of a
    // partly read number. The twenty-digit rows are well formed but exceed 64 bits, so they clamp
    // according to their sign.
    struct Case {
        const char* text;
        int64_t id;
    } cases[] = {
        {"42", 42},
        {"-7", -7},
        {"+7", 7},
        {"007", 7},
        {"", 0},
        {"abc", 0},
        {"12x", 0},
        {" 12", 0},
        {"0x10", 0},
        {"99999999999999999999", std::numeric_limits<int64_t>::max()},
        {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseServiceId(c.text), c.id) << c.text;
}

// A stand-in cloud that records its calls.
struct FakeCloud {
    // Returned for whatever id is asked. Setting its type steers handleServiceType after the
    // re-fetch.
    Service detail;
    bool detailFails = false;
    std::string oldUserData = R"({"username":"dav","password":"secret"})";
    std::string newSubdomain = "fresh-sync";
    std::vector<std::string> calls;

    // The lambdas capture this, so the FakeCloud must outlive the Cloud it hands out. Each call is
    // logged before its answer is chosen, so a failing detail call is recorded too.
    Cloud cloud() {
        return Cloud{
            [this](const std::string&, int64_t id) -> Result<Service> {
                calls.push_back("detail " + std::to_string(id));
                if (detailFails)
                    return fail("cloud down");
                return detail;
            },
            [this](const std::string&, int64_t id) -> Result<std::string> {
                calls.push_back("basic " + std::to_string(id));
                return oldUserData;
            },
            [this](const std::string&, int64_t id) -> Result<std::string> {
                calls.push_back("sync " + std::to_string(id));
                return newSubdomain;
            },
        };
    }
};

Service record(int64_t type, std::string subdomain = "box") {
    Service s;
    // This id is what appears in the logged calls, as in "basic 9". The name differs from the
    // subdomains used, so a rename by the sync upgrade shows.
    s.Id = 9;
    s.ServiceTypeId = type;
    s.Subdomain = subdomain;
    s.Name = "My box";
    return s;
}

TEST(HandleServiceType, UpgradesLegacyRecords) {
    // Types 2, 3 and 4 carry the account over; type 6 makes the same two calls without it, and
    // type 7 needs just the re-fetch. The sync rows with 31 and 33 characters sit on either side
    // of the length 32 that triggers an upgrade, and expect no calls.
    struct Case {
        int64_t type;
        std::string subdomain;
        std::vector<std::string> calls;
        bool carriesAccount;
        int64_t finalType;
        std::string finalSubdomain;
    } cases[] = {
        {2, "box", {"basic 9", "detail 9"}, true, 7, "box"},
        {3, "box", {"basic 9", "detail 9"}, true, 7, "box"},
        {4, "box", {"basic 9", "detail 9"}, true, 7, "box"},
        {6, "box", {"basic 9", "detail 9"}, false, 7, "box"},
        {7, "box", {"detail 9"}, false, 7, "box"},
        {5, std::string(32, 'a'), {"sync 9"}, false, 5, "fresh-sync"},
        {10, std::string(32, 'a'), {"sync 9"}, false, 10, "fresh-sync"},
        {5, std::string(31, 'a'), {}, false, 5, std::string(31, 'a')},
        {10, std::string(33, 'a'), {}, false, 10, std::string(33, 'a')},
    };
    for (const auto& c : cases) {
        FakeCloud fake;
        // For the rows that end as type 7, the final subdomain "box" comes from this fetched
        // record and not from the one passed in. The sync rows do not fetch it.
        fake.detail = record(7);
        auto r = record(c.type, c.subdomain);
        UpgradeAccount account;
        auto handled = handleServiceType(r, "mc", account, fake.cloud());
        ASSERT_TRUE(handled) << c.type << " " << handled.error().message;
        EXPECT_EQ(fake.calls, c.calls) << c.type;
        EXPECT_EQ(account.upgrade, c.carriesAccount) << c.type;
        if (c.carriesAccount) {
            EXPECT_EQ(account.Username, "dav");
            EXPECT_EQ(account.Password, "secret");
        }
        EXPECT_EQ(r.ServiceTypeId, c.finalType) << c.type;
        EXPECT_EQ(r.Subdomain, c.finalSubdomain) << c.type;
        if (c.finalSubdomain == "fresh-sync") {
            EXPECT_EQ(r.Name, "fresh-sync");
        }
    }
}

TEST(HandleServiceType, FatalStops) {
    // The rows stop at different points. Types 1 and 8 match no branch, so their oldUserData is
    // not read. The type 4 row is valid JSON whose username is a number, which decodeAccount
    // refuses. In the last row the re-fetch succeeds but returns type 5 where 7 is required.
    struct Case {
        int64_t type;
        std::string oldUserData;
        bool detailFails;
        int64_t refetchedType;
        std::string message;
    } cases[] = {
        {1, "", false, 7, "invalid service type id=1"},
        {8, "", false, 7, "invalid service type id=8"},
        {2, "", false, 7, "unmarshal response body json error"},
        {3, "not json", false, 7, "unmarshal response body json error"},
        {4, R"({"username":5})", false, 7, "unmarshal response body json error"},
        {7, "", true, 7, "try to get service detail again error"},
        {7, "", false, 5, "holy shit for impossible thing"},
    };
    for (const auto& c : cases) {
        FakeCloud fake;
        fake.detail = record(c.refetchedType);
        fake.detailFails = c.detailFails;
        fake.oldUserData = c.oldUserData;
        auto r = record(c.type);
        UpgradeAccount account;
        auto handled = handleServiceType(r, "mc", account, fake.cloud());
        ASSERT_FALSE(handled) << c.type;
        EXPECT_EQ(handled.error().message, c.message) << c.type;
    }
}

TEST(Paths, FollowTheSubdomain) {
    auto p = servicePaths("/data", "/db", "box", ".cloud.example");
    EXPECT_EQ(p.legacyServePath, "/data/box");
    EXPECT_EQ(p.servePath, "/data/box.cloud.example");
    EXPECT_EQ(p.databasePath, "/db/box.db");
    EXPECT_EQ(p.thumbsPath, "/db/box.thumbs");
}

TEST(PrepareServePath, MovesALegacyDirectoryButNeverOverAnother) {
    fm::storage::TempDir dir;
    auto p = servicePaths(dir.path(), dir.path(), "box", ".cloud.example");

    // With no serve path yet, the rename succeeds and takes kept.txt along, so the legacy path is
    // gone afterwards.
    stdfs::create_directories(p.legacyServePath);
    std::ofstream(p.legacyServePath + "/kept.txt") << "old";
    ASSERT_TRUE(prepareServePath(p));
    EXPECT_FALSE(stdfs::exists(p.legacyServePath));
    EXPECT_TRUE(stdfs::exists(p.servePath + "/kept.txt"));

    stdfs::create_directories(p.legacyServePath);  // both exist now
    std::ofstream(p.legacyServePath + "/legacy.txt") << "x";
    // The rename is refused here because the serve path exists. That outcome is ignored, so the
    // call still succeeds and each file stays in its own directory.
    ASSERT_TRUE(prepareServePath(p));
    EXPECT_TRUE(stdfs::exists(p.legacyServePath + "/legacy.txt"));
    EXPECT_TRUE(stdfs::exists(p.servePath + "/kept.txt"));

    // Without a legacy directory stat reports ENOENT, the rename is skipped, and the serve path is
    // simply created.
    auto fresh = servicePaths(dir.path(), dir.path(), "new", ".x");
    ASSERT_TRUE(prepareServePath(fresh));
    EXPECT_TRUE(stdfs::is_directory(fresh.servePath));
}

TEST(DbExist, EmptyFilesAndMissingDirectoriesCountAsAbsent) {
    fm::storage::TempDir dir;
    std::string db = dir / "svc.db";
    // The directory is there and the file is not, so the answer comes from the check of the
    // parent.
    EXPECT_EQ(dbExist(db), false);
    std::ofstream(db) << "";
    // Now the file exists, and its size of zero decides; four bytes of data turn the answer below.
    EXPECT_EQ(dbExist(db), false);
    std::ofstream(db) << "data";
    EXPECT_EQ(dbExist(db), true);

    // Neither a nor a/b exists yet. Both get created, and the mode is checked on a/b because the
    // chmod applies to that last level alone.
    std::string nested = dir / "a/b/svc.db";
    EXPECT_EQ(dbExist(nested), false);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(QuickSetup, WritesTheFirstRunRecords) {
    fm::storage::TempDir dir;
    auto db = fm::storage::Database::open(dir / "svc.db");
    ASSERT_TRUE(db);
    auto store = fm::storage::NewStorage(*db);
    ASSERT_TRUE(store);
    ASSERT_TRUE(quickSetup(*store, "first-password"));

    auto s = store->Settings->Get();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Key.size(), 64u);
    EXPECT_EQ(s->Defaults.Scope, ".");
    EXPECT_EQ(s->Defaults.Locale, "zh-cn");
    EXPECT_FALSE(s->Defaults.Perm.Admin);
    EXPECT_TRUE(s->Defaults.Perm.Execute && s->Defaults.Perm.Download && s->Defaults.Perm.Share);

    // The administrator is read back under id 1. Locale and the Delete permission come from the
    // defaults, whereas Admin is false there, so a true value shows that it was set after the
    // defaults were applied.
    auto admin = store->Users->Get(dir.path(), 1);
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->Username, "admin");
    EXPECT_TRUE(admin->Perm.Admin && admin->Perm.Delete);
    EXPECT_EQ(admin->Locale, "zh-cn");
    // "$2a$10$" is the bcrypt prefix for cost 10, so the stored text is a hash and not the
    // password itself.
    EXPECT_TRUE(admin->Password.starts_with("$2a$10$"));
    EXPECT_TRUE(fm::users::CheckPwd("first-password", admin->Password));
}

TEST(InitialAdminPassword, ConfiguredOrGeneratedIntoAPrivateFile) {
    fm::storage::TempDir dir;
    std::string file = dir / "svc.db.admin-password";
    // Starting from true shows that the function itself clears the flag when a password is
    // configured.
    bool generated = true;
    EXPECT_EQ(initialAdminPassword("set-by-admin", file, &generated), "set-by-admin");
    EXPECT_FALSE(generated);
    EXPECT_FALSE(stdfs::exists(file));

    auto first = initialAdminPassword("", file, &generated);
    ASSERT_TRUE(first);
    EXPECT_TRUE(generated);
    EXPECT_EQ(first->size(), 20u);
    // The file ends in a newline that the returned password lacks, so a reader of the file has to
    // strip it.
    EXPECT_EQ(*readFile(file), *first + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A repeated call draws a new password and overwrites the file, so the first one is no longer
    // found there.
    EXPECT_NE(*initialAdminPassword("", file, &generated), *first);
}

}  // namespace
}  // namespace corvelle::bootstrap
