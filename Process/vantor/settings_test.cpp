/*
 * Tests the settings store against an in-memory backend that can be told to fail, and the reading
 * of settings from JSON. The backend counts its saves, which shows when the store writes and when
 * it must not.
 */
#include "Process/vantor/settings.h"

#include <gtest/gtest.h>

#include "Process/filemanager/errors/errors.h"

namespace corvelle::vantor {
namespace {

// Set readError or failSaves to make the matching call fail; an empty stored means that no record
// exists yet.
class MemoryBackend : public StorageBackend {
  public:
    Result<Settings> Get() override {
        // Comes before the check for a record, so a read failure is never taken for a missing
        // record.
        if (readError)
            return fail(*readError);
        if (!stored)
            return fail(fm::errors::ErrNotExist);
        return *stored;
    }
    Result<> Save(const Settings& settings) override {
        // Counted before the failure check, so failed tries count too.
        ++saves;
        if (failSaves)
            return fail("no space left on device");
        stored = settings;
        return {};
    }
    std::optional<Settings> stored;
    std::optional<Error> readError;
    bool failSaves = false;
    int saves = 0;
};

TEST(LocalSettings, MissingRecordIsStoredEmptyOnFirstRead) {
    auto backend = std::make_shared<MemoryBackend>();
    Storage store(backend);
    auto first = store.Get();
    ASSERT_TRUE(first);
    EXPECT_EQ(backend->saves, 1);
    ASSERT_TRUE(backend->stored);
    EXPECT_EQ(json::write(ToJson(*backend->stored)),
              R"({"webdav_username":"","webdav_password":"","enable_webdav":false})");
    // The second read finds the record, so the count stays at 1.
    ASSERT_TRUE(store.Get());
    EXPECT_EQ(backend->saves, 1);

    // A failure to store the empty record must reach the caller of Get.
    auto failing = std::make_shared<MemoryBackend>();
    failing->failSaves = true;
    EXPECT_FALSE(Storage(failing).Get());
}

TEST(LocalSettings, ChangesKeepTheOtherFieldsAndReadFailuresSaveNothing) {
    auto backend = std::make_shared<MemoryBackend>();
    Storage store(backend);
    ASSERT_TRUE(store.EnableWebdav(true));
    ASSERT_TRUE(store.UpdateWebdav("dav", "pw"));
    EXPECT_TRUE(backend->stored->EnableWebdav);
    EXPECT_EQ(backend->stored->WebdavUsername, "dav");
    ASSERT_TRUE(store.EnableWebdav(false));
    EXPECT_EQ(backend->stored->WebdavPassword, "pw");

    // Taken after the successful changes, so the comparison at the end covers just the two failing
    // updates.
    int saves = backend->saves;
    backend->readError = Error("database is corrupt");
    auto r = store.UpdateWebdav("x", "y");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "database is corrupt");
    EXPECT_FALSE(store.EnableWebdav(true));
    EXPECT_EQ(backend->saves, saves);
}

TEST(LocalSettings, JsonReading) {
    // The password is left out and an unknown key holds an array; neither may make the reading
    // fail.
    auto s = SettingsFromJson(
        nlohmann::json::parse(R"({"webdav_username":"u","enable_webdav":true,"unknown":[1]})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->WebdavUsername, "u");
    EXPECT_TRUE(s->EnableWebdav);
    // Text in place of a boolean is refused, not converted.
    EXPECT_FALSE(SettingsFromJson(nlohmann::json::parse(R"({"enable_webdav":"yes"})")));
}

}  // namespace
}  // namespace corvelle::vantor
