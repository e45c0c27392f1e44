/*
 * Drives the four record stores against a real database file in a temporary directory and checks
 * both what they return and the exact layout they leave behind. The fixture opens the database and
 * builds the stores over it; tests then write through store_ and compare dump(), or one section()
 * of it, with literal text. Some tests go beneath the stores with putRaw or saveRecord to plant
 * contents. The stores keep the database alive, so reopening drops both handles first. Expected
 * texts depend on key order as well as on content.
 */
#include "Process/filemanager/storage/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "Process/filemanager/errors/errors.h"
#include "Process/filemanager/storage/dump.h"
#include "Process/filemanager/storage/object.h"
#include "Process/filemanager/storage/test_dir.h"

namespace corvelle::fm::storage {
namespace {

// Whole seconds since the epoch, the unit of the expiry values handed to makeLink: now() + 3600
// expires in an hour.
int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Lines of the dump that belong to one top-level bucket.
std::string section(const std::string& dump, const std::string& bucket) {
    std::string out;
    // The closing quote makes the match exact, so "User" does not match a name that merely starts
    // with it. Nested buckets print their full path, so lines such as "User"/"__storm_metadata"
    // are kept too.
    std::string quoted = "\"" + bucket + "\"";
    size_t pos = 0;
    while (pos < dump.size()) {
        // The text must end with a newline, since npos + 1 is 0 and would send pos back to the
        // start. For "ab\ncd\n" the first end is 2, three characters are taken and pos becomes 3.
        size_t end = dump.find('\n', pos);
        std::string line = dump.substr(pos, end - pos + 1);
        if (line.starts_with(quoted) || line.starts_with("bucket " + quoted))
            out += line;
        pos = end + 1;
    }
    // Empty when the bucket does not exist, which tests use to show that nothing was created.
    return out;
}

// Keeps only success or the error, so that lookups yielding a record and deletes yielding nothing
// fit the same Result<> field in a table of cases.
template <class T>
Result<> discardValue(const Result<T>& r) {
    if (!r)
        return fail(r.error());
    return {};
}

// Fills the two fields Save insists on, name and password. ID stays 0, which makes Save hand out
// the next one and write it back into the object.
users::User makeUser(std::string name) {
    users::User user;
    user.Username = std::move(name);
    user.Password = "$2a$10$hash";
    user.Scope = ".";
    return user;
}

// GoogleTest builds a new fixture for each test, so every test starts from its own database and no
// IDs or links carry over.
class StorageTest : public ::testing::Test {
  protected:
    void SetUp() override { reopen(); }

    // Resets both handles because the stores share ownership of the database: dropping db_ alone
    // would leave the old one open. A failing ASSERT leaves only this function; when that happens
    // under SetUp, GoogleTest skips the test body.
    void reopen() {
        store_.reset();
        db_.reset();
        auto db = Database::open(path());
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        auto store = NewStorage(db_);
        ASSERT_TRUE(store) << store.error().message();
        store_ = *store;
    }

    std::string path() const { return tmp_ / "svc.db"; }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
    // test is already marked failed and gets an empty text to go on with.
    std::string dump() {
        auto text = dumpLayout(*db_);
        EXPECT_TRUE(text) << text.error().message();
        return text ? *text : std::string();
    }

    // Writes raw bytes under a key of a top-level bucket.
    void putRaw(const std::string& bucket, const std::string& key, const std::string& value) {
        // Both steps share one transaction. The value is stored byte for byte, so a JSON text has
        // to bring its own quotes: "1.9.0" with quotes is seven bytes.
        auto r = db_->update([&](Tx& tx) -> Result<> {
            CORVELLE_TRY(tx.createBucketIfNotExists({bucket}));
            return tx.put({bucket}, key, value);
        });
        ASSERT_TRUE(r) << r.error().message();
    }

    // Members are destroyed in reverse order: the stores, then the database, then the directory
    // holding its file. Keep this order when adding members. store_ is optional so that reopen can
    // drop it before a new one exists.
    TempDir tmp_;
    std::shared_ptr<Database> db_;
    std::optional<Storage> store_;
};

// Compares the whole dump, so an extra bucket or record would fail it. It also shows that "User"
// and "Link" are not created by opening, only by a first write. The object layer's version is JSON
// text, the schema version a JSON number.
TEST_F(StorageTest, FreshDatabaseHoldsTheVersionRecords) {
    EXPECT_EQ(dump(),
              "bucket \"__storm_db\"\n"
              "bucket \"__storm_db\"/\"__storm_metadata\"\n"
              "\"__storm_db\"/\"__storm_metadata\" \"codec\" = json\n"
              "\"__storm_db\" \"version\" = \"2.0.0\"\n"
              "bucket \"config\"\n"
              "bucket \"config\"/\"__storm_metadata\"\n"
              "\"config\"/\"__storm_metadata\" \"codec\" = json\n"
              "\"config\" \"version\" = 2\n");
}

// The two versions follow different rules on opening. "config"/"version" is overwritten whatever
// it held, so 7 becomes 2, while "__storm_db"/"version" is written only if missing, so "1.9.0"
// survives.
TEST_F(StorageTest, ReopeningRewritesSchemaVersionButKeepsObjectLayerVersion) {
    putRaw("__storm_db", "version", "\"1.9.0\"");
    putRaw("config", "version", "7");
    reopen();
    std::string text = dump();
    EXPECT_NE(text.find("\"__storm_db\" \"version\" = \"1.9.0\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"config\" \"version\" = 2\n"), std::string::npos) << text;

    // An empty text counts as missing.
    putRaw("__storm_db", "version", "\"\"");
    reopen();
    EXPECT_NE(dump().find("\"__storm_db\" \"version\" = \"2.0.0\"\n"), std::string::npos);
}

// Runs the dump tool on path; the exit status and what it printed.
std::pair<int, std::string> runDumpTool(const std::string& path) {
    // The single quotes keep a path with spaces in one shell argument. Error output is merged into
    // the captured text, which is how the test can look for the file name in the failure message.
    std::string command = std::string(CORVELLE_DBDUMP) + " '" + path + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {-1, ""};
    std::string out;
    char buffer[4096];
    // Stops when fread returns 0. Longer output arrives in pieces: 5000 bytes come as 4096 and
    // then 904.
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    // pclose waits for the tool and returns its wait status, not the plain exit code: 0 means a
    // normal exit with 0, while an exit with 1 typically shows as 256. The pipe has been read to
    // its end by now, so the tool cannot be stuck writing.
    return {::pclose(pipe), out};
}

// The tool runs as a separate process, first while this process has the database open and then
// after it was released. Both runs must print exactly what dumpLayout gives in-process.
TEST_F(StorageTest, DumpToolPrintsTheLayoutWhetherTheDatabaseIsHeldOrNot) {
    auto admin = makeUser("admin");
    ASSERT_TRUE(store_->Users->Save(admin));
    std::string expected = dump();
    auto [held, heldOut] = runDumpTool(path());
    EXPECT_EQ(held, 0) << heldOut;
    EXPECT_EQ(heldOut, expected);

    // Both handles have to go, otherwise the stores would keep the database open and the second
    // run would repeat the first case.
    store_.reset();
    db_.reset();
    auto [closed, closedOut] = runDumpTool(path());
    EXPECT_EQ(closed, 0) << closedOut;
    EXPECT_EQ(closedOut, expected);
    // Reading left the database as it was: it still opens for writing.
    reopen();
    EXPECT_EQ(dump(), expected);

    auto [missing, missingOut] = runDumpTool(tmp_ / "none.db");
    EXPECT_NE(missing, 0);
    EXPECT_NE(missingOut.find("none.db"), std::string::npos) << missingOut;
}

// Pins field names, field order and defaults of the stored JSON: view mode "list" and sorting by
// "name" appear although makeUser sets neither. Both unique indexes lead to the ID. The record
// precedes the index buckets because its binary key for ID 1 starts with a byte below "_".
TEST_F(StorageTest, UserRecordAndIndexesLayout) {
    auto admin = makeUser("admin");
    admin.Perm.Admin = true;
    ASSERT_TRUE(store_->Users->Save(admin));
    EXPECT_EQ(admin.ID, 1u);
    EXPECT_EQ(section(dump(), "User"),
              "bucket \"User\"\n"
              "\"User\" #1 = "
              "{\"id\":1,\"username\":\"admin\",\"password\":\"$2a$10$hash\",\"scope\":\".\","
              "\"locale\":\"\",\"lockPassword\":false,\"viewMode\":\"list\",\"perm\":{\"admin\":"
              "true,\"execute\":false,\"create\":false,\"rename\":false,\"modify\":false,"
              "\"delete\":false,\"share\":false,\"download\":false},\"commands\":[],\"sorting\":{"
              "\"by\":\"name\",\"asc\":false},\"rules\":[]}\n"
              "bucket \"User\"/\"__storm_index_ID\"\n"
              "\"User\"/\"__storm_index_ID\" #1 = #1\n"
              "bucket \"User\"/\"__storm_index_Username\"\n"
              "\"User\"/\"__storm_index_Username\" \"admin\" = #1\n"
              "bucket \"User\"/\"__storm_metadata\"\n"
              "\"User\"/\"__storm_metadata\" \"IDcounter\" = #1\n"
              "\"User\"/\"__storm_metadata\" \"codec\" = json\n");
}

// The counter is stored in the metadata, not worked out from the remaining records. Deleting user
// 1 leaves it at 1, so the next user gets 2 even though the bucket holds no user at that moment.
TEST_F(StorageTest, IdentifiersAreNeverReused) {
    auto first = makeUser("first");
    ASSERT_TRUE(store_->Users->Save(first));
    ASSERT_EQ(first.ID, 1u);
    ASSERT_TRUE(store_->Users->Delete(uint64_t{1}));
    auto second = makeUser("second");
    ASSERT_TRUE(store_->Users->Save(second));
    EXPECT_EQ(second.ID, 2u);
    EXPECT_NE(dump().find("\"User\"/\"__storm_metadata\" \"IDcounter\" = #2\n"), std::string::npos);

    // A record stored with an explicit identifier above the counter is not
    // overwritten by the next new user.
    auto explicitId = makeUser("explicit");
    // The counter stands at 2, so 3 would be the next ID handed out. Once 3 is occupied by this
    // record, the following new user has to get 4.
    explicitId.ID = 3;
    ASSERT_TRUE(store_->Users->Save(explicitId));
    auto next = makeUser("next");
    ASSERT_TRUE(store_->Users->Save(next));
    EXPECT_EQ(next.ID, 4u);
    auto kept = store_->Users->Get("/srv", uint64_t{3});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Username, "explicit");
}

// Tries the three ways to take a used name: a new user, a whole-record update and a field update.
// The first two report ErrExist, while the field update passes on the object layer's own error, so
// callers have to tell them apart.
TEST_F(StorageTest, TakenUsernameFailsAndChangesNothing) {
    auto alice = makeUser("alice");
    ASSERT_TRUE(store_->Users->Save(alice));
    auto bob = makeUser("bob");
    ASSERT_TRUE(store_->Users->Save(bob));
    // The snapshot covers records, both indexes and IDcounter. A refused save must therefore not
    // use up an ID either: the counter stays at 2.
    std::string before = dump();

    auto again = makeUser("alice");
    auto saved = store_->Users->Save(again);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(errors::is(saved.error(), errors::ErrExist)) << saved.error().message();
    // The ID is written back only on success, so the object still counts as new after the failure.
    EXPECT_EQ(again.ID, 0u);

    // Whole-record update of bob to alice's name.
    auto renamed = *store_->Users->Get("", uint64_t{2});
    renamed.Username = "alice";
    auto whole = store_->Users->Update(renamed);
    ASSERT_FALSE(whole);
    EXPECT_TRUE(errors::is(whole.error(), errors::ErrExist));

    // Field update: the object layer's "already exists".
    auto field = store_->Users->Update(renamed, {"Username"});
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().message(), "already exists");
    EXPECT_EQ(field.error().code(), ErrAlreadyExists.code());

    EXPECT_EQ(dump(), before);
}

// Changing an indexed field has to remove the old index entry along with adding the new one. If it
// stayed, "alice" would still lead to the record and the name would remain taken.
TEST_F(StorageTest, RenamingMovesTheUniqueIndexEntry) {
    auto alice = makeUser("alice");
    ASSERT_TRUE(store_->Users->Save(alice));
    // alice carries the ID that Save wrote back; Update finds the record by it, so the name is
    // free to change.
    alice.Username = "carol";
    ASSERT_TRUE(store_->Users->Update(alice, {"Username"}));
    auto old = store_->Users->Get("", "alice");
    ASSERT_FALSE(old);
    EXPECT_TRUE(errors::is(old.error(), errors::ErrNotExist));
    auto found = store_->Users->Get("", "carol");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ID, alice.ID);
    std::string users = section(dump(), "User");
    EXPECT_EQ(users.find("\"alice\""), std::string::npos) << users;
    // The name is free again.
    auto other = makeUser("alice");
    EXPECT_TRUE(store_->Users->Save(other));
}

TEST_F(StorageTest, ReadsSeeEveryWriteOfTheProcess) {
    // Records read once are kept decoded; every write path must show through,
    // also writes made through another store on the same database.
    auto alice = makeUser("alice");
    ASSERT_TRUE(store_->Users->Save(alice));
    settings::Settings s;
    s.Key = "k1";
    ASSERT_TRUE(store_->Settings->Save(s));
    // These reads put decoded records in place. Without them the later checks would pass even if
    // stale copies were served, because nothing would have been kept yet.
    ASSERT_EQ(store_->Users->Get("", alice.ID)->Locale, alice.Locale);
    ASSERT_TRUE(store_->Users->Get("", "alice"));
    ASSERT_EQ(store_->Settings->Get()->Key, "k1");

    // A second set of stores over the same open database. What store_ has kept must give way to
    // writes it did not make itself.
    auto other = NewStorage(db_);
    ASSERT_TRUE(other);
    alice.Locale = "de";
    alice.Username = "alicia";
    ASSERT_TRUE(other->Users->Update(alice, {"Locale", "Username"}));
    s.Key = "k2";
    ASSERT_TRUE(other->Settings->Save(s));
    EXPECT_EQ(store_->Users->Get("", alice.ID)->Locale, "de");
    EXPECT_FALSE(store_->Users->Get("", "alice"));
    EXPECT_EQ(store_->Users->Get("", "alicia")->ID, alice.ID);
    EXPECT_EQ(store_->Settings->Get()->Key, "k2");

    // Reads the user once more so that a current copy is kept when the other store deletes it; the
    // next Get must not answer from that copy.
    ASSERT_TRUE(store_->Users->Get("", alice.ID));
    ASSERT_TRUE(other->Users->Delete(alice.ID));
    auto gone = store_->Users->Get("", alice.ID);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(errors::is(gone.error(), errors::ErrNotExist));
}

// Within a NoWaitScope a call that needs the database fails with a would-wait error instead of
// blocking. Only a user read by ID or the settings can be answered, and only if an earlier read
// kept them and no write came in between.
TEST_F(StorageTest, WhereWaitingIsNotAllowedOnlyKeptRecordsAreRead) {
    auto alice = makeUser("alice");
    ASSERT_TRUE(store_->Users->Save(alice));
    settings::Settings s;
    s.Key = "k1";
    ASSERT_TRUE(store_->Settings->Save(s));
    // Generic because the calls return different result types. A success counts as false, so a
    // call that unexpectedly works fails the check.
    auto wouldWait = [](const auto& r) { return !r && isWouldWait(r.error()); };
    {
        // The records were just saved but never read, and saving alone keeps nothing, so both
        // single reads are refused. Listing and deleting are refused as well.
        NoWaitScope noWait;
        EXPECT_TRUE(wouldWait(store_->Users->Get("", alice.ID)));
        EXPECT_TRUE(wouldWait(store_->Settings->Get()));
        EXPECT_TRUE(wouldWait(store_->Users->Gets("")));
        EXPECT_TRUE(wouldWait(store_->Users->Delete(alice.ID)));
    }
    // Reads outside the scope may use the database and leave the decoded records behind for the
    // next block.
    ASSERT_TRUE(store_->Users->Get("", alice.ID));
    ASSERT_TRUE(store_->Settings->Get());
    {
        // The inner scope ends at once and must not lift the outer one. The refused lookup by name
        // at the end of the block shows that the restriction still holds.
        NoWaitScope noWait;
        { NoWaitScope inner; }
        EXPECT_EQ(store_->Users->Get("", alice.ID)->Username, "alice");
        EXPECT_EQ(store_->Settings->Get()->Key, "k1");
        EXPECT_TRUE(wouldWait(store_->Users->Get("", "alice")));  // never read by name
    }
    // A write makes what was kept stale.
    s.Key = "k2";
    ASSERT_TRUE(store_->Settings->Save(s));
    {
        NoWaitScope noWait;
        EXPECT_TRUE(wouldWait(store_->Settings->Get()));
        // Only the settings were written, yet the kept user is stale too: a write to one record
        // makes kept records of other buckets unusable as well.
        EXPECT_TRUE(wouldWait(store_->Users->Get("", alice.ID)));
    }
    EXPECT_EQ(store_->Settings->Get()->Key, "k2");
    // Other failures are not taken for one.
    auto missing = store_->Users->Get("", uint64_t{999});
    ASSERT_FALSE(missing);
    EXPECT_FALSE(isWouldWait(missing.error()));
}

// The object passed in differs from the record in two fields, but only Password is named. The
// stored locale must stay "de"; writing the whole object would have turned it into "fr".
TEST_F(StorageTest, FieldUpdateKeepsTheOtherStoredFields) {
    auto user = makeUser("dora");
    user.Locale = "de";
    ASSERT_TRUE(store_->Users->Save(user));
    user.Locale = "fr";
    user.Password = "$2a$10$other";
    ASSERT_TRUE(store_->Users->Update(user, {"Password"}));
    auto stored = store_->Users->Get("", "dora");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Password, "$2a$10$other");
    EXPECT_EQ(stored->Locale, "de");

    // A field name the record does not have is an error, not a silent no-op.
    auto unknown = store_->Users->Update(user, {"Nickname"});
    ASSERT_FALSE(unknown);
    auto missing = makeUser("ghost");
    // ID 99 was never stored. Update does not create records, so this reports ErrNotExist.
    missing.ID = 99;
    auto gone = store_->Users->Update(missing, {"Password"});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(errors::is(gone.error(), errors::ErrNotExist));
}

// Each user lacks just one required field, which ties each error to its field. The empty section
// at the end shows that the refusal comes before even the "User" bucket is created.
TEST_F(StorageTest, CleanChecksRunBeforeAnythingIsStored) {
    users::User noName;
    noName.Password = "x";
    auto r = store_->Users->Save(noName);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::is(r.error(), errors::ErrEmptyUsername));
    users::User noPassword;
    noPassword.Username = "x";
    r = store_->Users->Save(noPassword);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::is(r.error(), errors::ErrEmptyPassword));
    EXPECT_EQ(section(dump(), "User"), "");
}

// Listing before the first save finds no "User" bucket at all and must give an empty list, not an
// error.
TEST_F(StorageTest, GetsListsUsersInNumericOrderAndNoneIsEmpty) {
    auto none = store_->Users->Gets("/srv");
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());

    // Saved out of order, with IDs that reveal the byte order of the keys. With the low byte
    // first, 256 (00 01) would sort before 2 (02 00), so the order 2, 256, 300 needs the high byte
    // first. Save keeps IDs that are already set.
    for (uint64_t id : {300u, 2u, 256u}) {
        auto user = makeUser("u" + std::to_string(id));
        user.ID = id;
        ASSERT_TRUE(store_->Users->Save(user));
    }
    auto all = store_->Users->Gets("/srv/box");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].ID, 2u);
    EXPECT_EQ((*all)[1].ID, 256u);
    EXPECT_EQ((*all)[2].ID, 300u);
    ASSERT_TRUE((*all)[0].Fs);
    // The path given to Gets becomes the root of the user's file system; the scope "." adds
    // nothing to it.
    EXPECT_EQ((*all)[0].Fs->rootPath(), "/srv/box");
}

// Reading and deleting, by ID and by name, must report a missing user with the same error. Erin is
// stored first, so the bucket and indexes exist and only the entry is missing.
TEST_F(StorageTest, LookupsAndDeletesOfMissingUsers) {
    auto user = makeUser("erin");
    ASSERT_TRUE(store_->Users->Save(user));
    struct Case {
        const char* name;
        Result<> result;
    };
    // The calls run while the array is being built, before the loop checks any of them.
    Case cases[] = {
        {"get by id", discardValue(store_->Users->Get("", uint64_t{9}))},
        {"get by name", discardValue(store_->Users->Get("", "nobody"))},
        {"delete by id", store_->Users->Delete(uint64_t{9})},
        {"delete by name", store_->Users->Delete("nobody")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result);
        EXPECT_TRUE(errors::is(c.result.error(), errors::ErrNotExist))
            << c.result.error().message();
    }
    ASSERT_TRUE(store_->Users->Delete("erin"));
    std::string users = section(dump(), "User");
    EXPECT_EQ(users.find("erin"), std::string::npos) << users;
    // An index entry prints as the bucket name followed by " #" and the ID, while the bucket's own
    // line stops at the name. The pattern thus finds leftover entries but not the emptied bucket.
    EXPECT_EQ(users.find("__storm_index_ID\" #"), std::string::npos) << users;
}

TEST_F(StorageTest, StoredUserIsCompletedWhenReadAndUnknownKeysAreDropped) {
    // Writes the JSON without going through Users->Save, so empty values, null lists and an
    // unknown key really reach the database. Get then has to fill the gaps.
    ASSERT_TRUE(db_->update([](Tx& tx) -> Result<> {
        return saveRecord(tx, "User", encodeUint64(5),
                          R"({"id":5,"username":"old","password":"p","scope":"/srv/data",)"
                          R"("viewMode":"","commands":null,"sorting":{"by":""},"rules":null,)"
                          R"("futureField":{"x":1}})",
                          {});
    }));
    auto user = store_->Users->Get("/srv/box", uint64_t{5});
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->ViewMode, "list");
    ASSERT_TRUE(user->Commands);
    EXPECT_TRUE(user->Commands->empty());
    EXPECT_EQ(user->Sorting.By, "name");
    ASSERT_TRUE(user->Rules);
    EXPECT_TRUE(user->Rules->empty());
    // The stored scope is absolute and lies outside "/srv/box"; it is used as it stands and not
    // placed below the path given to Get.
    EXPECT_EQ(user->Fs->rootPath(), "/srv/data");

    user->Locale = "en";
    // Updating one field rewrites the record from its decoded form. Keys without a matching field
    // are lost at that point, even though only Locale was named.
    ASSERT_TRUE(store_->Users->Update(*user, {"Locale"}));
    std::string users = section(dump(), "User");
    EXPECT_EQ(users.find("futureField"), std::string::npos) << users;
    EXPECT_NE(users.find("\"locale\":\"en\""), std::string::npos) << users;
}

// Plants another codec name before the first save. A bucket marked that way must not receive JSON
// records, or it would hold two encodings under one label.
TEST_F(StorageTest, ForeignCodecIsRefused) {
    auto r = db_->update([](Tx& tx) -> Result<> {
        CORVELLE_TRY(tx.createBucketIfNotExists({"User", "__storm_metadata"}));
        return tx.put({"User", "__storm_metadata"}, "codec", "gob");
    });
    ASSERT_TRUE(r);
    auto user = makeUser("fay");
    auto saved = store_->Users->Save(user);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "the selected codec is incompatible with this bucket");
}

// Four threads save ten users each. Forty distinct IDs with smallest 1 and largest 40 leave no
// room for gaps or duplicates, so reading and raising the counter must be one step with storing
// the user.
TEST_F(StorageTest, ConcurrentSavesGetDistinctIdentifiers) {
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    // Sized before the threads start, so the outer vector never moves. Each thread appends only to
    // its own inner list and needs no lock.
    std::vector<std::vector<uint64_t>> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference, which holds because all threads are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The names differ between threads and rounds, so the unique index on names cannot
                // be the cause of a failed save.
                auto user = makeUser("t" + std::to_string(t) + "-" + std::to_string(i));
                auto r = store_->Users->Save(user);
                EXPECT_TRUE(r) << r.error().message();
                ids[t].push_back(user.ID);
                EXPECT_TRUE(store_->Users->Gets(""));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::set<uint64_t> all;
    for (const auto& list : ids)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), uint64_t(kThreads * kEach));
}

// With the default expire of 0 the link has no end; GetPermanent returns links of that kind.
share::Link makeLink(std::string hash, std::string path, uint64_t user, int64_t expire = 0) {
    share::Link link;
    link.Hash = std::move(hash);
    link.Path = std::move(path);
    link.UserID = user;
    link.Expire = expire;
    link.Pass = "pw12";
    return link;
}

// Each list index holds two entries per link. "/docs/a.txt__abcdEFGH" leads to the hash, and under
// "storm__ids" the hash leads back to that key. The second gives the old index key from the hash
// alone, which has to be removed when the path changes or the link goes.
TEST_F(StorageTest, LinkRecordAndListIndexesFollowChangesAndDeletion) {
    ASSERT_TRUE(store_->Share->Save(makeLink("abcdEFGH", "/docs/a.txt", 1)));
    EXPECT_EQ(section(dump(), "Link"),
              "bucket \"Link\"\n"
              "bucket \"Link\"/\"__storm_index_Hash\"\n"
              "\"Link\"/\"__storm_index_Hash\" \"abcdEFGH__abcdEFGH\" = abcdEFGH\n"
              "bucket \"Link\"/\"__storm_index_Hash\"/\"storm__ids\"\n"
              "\"Link\"/\"__storm_index_Hash\"/\"storm__ids\" \"abcdEFGH\" = abcdEFGH__abcdEFGH\n"
              "bucket \"Link\"/\"__storm_index_Path\"\n"
              "\"Link\"/\"__storm_index_Path\" \"/docs/a.txt__abcdEFGH\" = abcdEFGH\n"
              "bucket \"Link\"/\"__storm_index_Path\"/\"storm__ids\"\n"
              "\"Link\"/\"__storm_index_Path\"/\"storm__ids\" \"abcdEFGH\" = "
              "/docs/a.txt__abcdEFGH\n"
              "bucket \"Link\"/\"__storm_metadata\"\n"
              "\"Link\"/\"__storm_metadata\" \"codec\" = json\n"
              // "_" sorts before "a": the record comes after the index buckets.
              "\"Link\" \"abcdEFGH\" = "
              "{\"hash\":\"abcdEFGH\",\"path\":\"/docs/a.txt\",\"userID\":1,\"expire\":0,"
              "\"pass\":\"pw12\",\"download_count\":0}\n");

    // Replacing the link under the same hash moves its path entry.
    auto moved = makeLink("abcdEFGH", "/docs/b.txt", 1);
    moved.DownloadCount = 1;
    ASSERT_TRUE(store_->Share->Save(moved));
    std::string links = section(dump(), "Link");
    EXPECT_EQ(links.find("a.txt"), std::string::npos) << links;
    EXPECT_NE(links.find("\"/docs/b.txt__abcdEFGH\" = abcdEFGH\n"), std::string::npos) << links;
    EXPECT_NE(links.find("\"storm__ids\" \"abcdEFGH\" = /docs/b.txt__abcdEFGH\n"),
              std::string::npos)
        << links;

    ASSERT_TRUE(store_->Share->Delete("abcdEFGH"));
    // Deletion clears the entries in both directions but leaves the emptied buckets in place,
    // unlike a new database, which has no "Link" bucket.
    EXPECT_EQ(section(dump(), "Link"),
              "bucket \"Link\"\n"
              "bucket \"Link\"/\"__storm_index_Hash\"\n"
              "bucket \"Link\"/\"__storm_index_Hash\"/\"storm__ids\"\n"
              "bucket \"Link\"/\"__storm_index_Path\"\n"
              "bucket \"Link\"/\"__storm_index_Path\"/\"storm__ids\"\n"
              "bucket \"Link\"/\"__storm_metadata\"\n"
              "\"Link\"/\"__storm_metadata\" \"codec\" = json\n");
}

// Saves one hash with the path "/a", then empty, then "/b". The empty path must remove the old
// entry in both directions without adding one, and the later path must be indexed again.
TEST_F(StorageTest, EmptyIndexedValueHasNoIndexEntry) {
    ASSERT_TRUE(store_->Share->Save(makeLink("hhhhhhhh", "/a", 1)));
    ASSERT_TRUE(store_->Share->Save(makeLink("hhhhhhhh", "", 1)));
    std::string links = section(dump(), "Link");
    // The space after the closing quote limits the search to entries: the line of the bucket
    // itself ends there, and nested buckets continue with a slash.
    EXPECT_EQ(links.find("\"Link\"/\"__storm_index_Path\" "), std::string::npos) << links;
    EXPECT_EQ(links.find("\"Link\"/\"__storm_index_Path\"/\"storm__ids\" "), std::string::npos)
        << links;
    EXPECT_NE(links.find("\"Link\"/\"__storm_index_Hash\" \"hhhhhhhh__hhhhhhhh\""),
              std::string::npos)
        << links;
    ASSERT_TRUE(store_->Share->Save(makeLink("hhhhhhhh", "/b", 1)));
    EXPECT_NE(section(dump(), "Link").find("\"/b__hhhhhhhh\" = hhhhhhhh\n"), std::string::npos);
}

// The first delete runs while no "Link" bucket exists, the second while it holds another link;
// both must answer alike. Unlike the user store, this one passes on the object layer's "not
// found", which does not count as ErrNotExist.
TEST_F(StorageTest, DeletingAnUnknownLinkIsNotFoundNotNotExist) {
    auto none = store_->Share->Delete("nosuchhh");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "not found");
    EXPECT_FALSE(errors::is(none.error(), errors::ErrNotExist));
    ASSERT_TRUE(store_->Share->Save(makeLink("keepKEEP", "/a", 1)));
    auto other = store_->Share->Delete("nosuchhh");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "not found");
}

// The limit is inclusive: a link whose expiry equals the current second is already expired. A
// clock tick between saving and looking up does not change the outcome.
TEST_F(StorageTest, LinkExpiringThisSecondIsDeletedOnLookup) {
    ASSERT_TRUE(store_->Share->Save(makeLink("expiring", "/a", 1, now())));
    ASSERT_TRUE(store_->Share->Save(makeLink("lasting1", "/a", 1, now() + 3600)));
    auto expired = store_->Share->GetByHash("expiring");
    ASSERT_FALSE(expired);
    EXPECT_TRUE(errors::is(expired.error(), errors::ErrNotExist));
    // The lookup itself removed the link; no separate clean-up ran. To the caller an expired link
    // and an unknown one look the same.
    EXPECT_EQ(section(dump(), "Link").find("expiring"), std::string::npos);
    auto lasting = store_->Share->GetByHash("lasting1");
    ASSERT_TRUE(lasting);
    EXPECT_EQ(lasting->Path, "/a");
    auto unknown = store_->Share->GetByHash("unknown1");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(errors::is(unknown.error(), errors::ErrNotExist));
}

// Of the five links, two match but are expired, one matches and is live, one belongs to user 8 and
// one has another path. The call returns just "cccccccc" and deletes the two expired ones.
TEST_F(StorageTest, GetsDropsAndDeletesExpiredLinks) {
    ASSERT_TRUE(store_->Share->Save(makeLink("aaaaaaaa", "/p", 7, now() - 10)));
    ASSERT_TRUE(store_->Share->Save(makeLink("bbbbbbbb", "/p", 7, now() - 1)));
    ASSERT_TRUE(store_->Share->Save(makeLink("cccccccc", "/p", 7, now() + 600)));
    ASSERT_TRUE(store_->Share->Save(makeLink("dddddddd", "/p", 8)));
    ASSERT_TRUE(store_->Share->Save(makeLink("eeeeeeee", "/q", 7)));
    auto links = store_->Share->Gets("/p", 7);
    ASSERT_TRUE(links) << links.error().message();
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ((*links)[0].Hash, "cccccccc");
    std::string stored = section(dump(), "Link");
    EXPECT_EQ(stored.find("aaaaaaaa"), std::string::npos);
    EXPECT_EQ(stored.find("bbbbbbbb"), std::string::npos);
    EXPECT_NE(stored.find("dddddddd"), std::string::npos);

    // No match is ErrNotExist here, whereas listing users gives an empty list.
    auto none = store_->Share->Gets("/r", 7);
    ASSERT_FALSE(none);
    EXPECT_TRUE(errors::is(none.error(), errors::ErrNotExist));
}

// Each of the first two links fails one condition: one matches path and user but expires, the
// other is permanent but belongs to user 8.
TEST_F(StorageTest, GetPermanentSkipsExpiringLinksAndOtherUsers) {
    ASSERT_TRUE(store_->Share->Save(makeLink("aaaaaaaa", "/p", 7, now() + 600)));
    ASSERT_TRUE(store_->Share->Save(makeLink("bbbbbbbb", "/p", 8)));
    auto none = store_->Share->GetPermanent("/p", 7);
    ASSERT_FALSE(none);
    EXPECT_TRUE(errors::is(none.error(), errors::ErrNotExist));
    // Saved before "cccccccc" yet not returned: when several links qualify, the result follows the
    // order of the hashes, not the order of saving.
    ASSERT_TRUE(store_->Share->Save(makeLink("zzzzzzzz", "/p", 7)));
    ASSERT_TRUE(store_->Share->Save(makeLink("cccccccc", "/p", 7)));
    auto found = store_->Share->GetPermanent("/p", 7);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Hash, "cccccccc");
}

// With a limit of 2, two calls count and store 1 and then 2. The link outlives its last allowed
// download; the third call finds the limit reached, deletes it and reports UsedUp.
TEST_F(StorageTest, CountDownloadCountsThenDeletesTheUsedUpLink) {
    ASSERT_TRUE(store_->Share->Save(makeLink("twice222", "/p", 7)));
    ASSERT_TRUE(store_->Share->Save(makeLink("expired1", "/p", 7, now() - 1)));
    EXPECT_EQ(store_->Share->CountDownload("twice222", 2), share::Download::Counted);
    EXPECT_EQ(store_->Share->GetByHash("twice222")->DownloadCount, 1);
    EXPECT_EQ(store_->Share->CountDownload("twice222", 2), share::Download::Counted);
    EXPECT_EQ(store_->Share->GetByHash("twice222")->DownloadCount, 2);
    EXPECT_EQ(store_->Share->CountDownload("twice222", 2), share::Download::UsedUp);
    // Used up, expired and unknown links all answer the same from here on. The expired one is
    // removed by CountDownload itself, as nothing else in this test looks it up.
    for (const char* hash : {"twice222", "expired1", "unknown1"}) {
        auto gone = store_->Share->CountDownload(hash, 2);
        ASSERT_FALSE(gone) << hash;
        EXPECT_TRUE(errors::is(gone.error(), errors::ErrNotExist)) << hash;
    }
    std::string links = section(dump(), "Link");
    EXPECT_EQ(links.find("twice222"), std::string::npos) << links;
    EXPECT_EQ(links.find("expired1"), std::string::npos) << links;
}

// With a limit of 1 and eight callers, one is Counted, one gets UsedUp and deletes the link, and
// six get an error. This holds only if checking and counting are one step: two callers both
// reading 0 would both be Counted.
TEST_F(StorageTest, SimultaneousDownloadsOfAOneTimeLinkCountOnce) {
    // Each round uses a new hash, giving the race several chances to show.
    for (int round = 0; round < 5; ++round) {
        std::string hash = "once000" + std::to_string(round);
        ASSERT_TRUE(store_->Share->Save(makeLink(hash, "/p", 7)));
        std::atomic<int> counted{0}, usedUp{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                auto r = store_->Share->CountDownload(hash, 1);
                // The result is tested before it is read, because the callers that come after the
                // deletion hold an error and no value.
                if (r && *r == share::Download::Counted)
                    ++counted;
                if (r && *r == share::Download::UsedUp)
                    ++usedUp;
            });
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(counted.load(), 1);
        EXPECT_EQ(usedUp.load(), 1);  // the others find the link gone
    }
}

// Reading settings that were never saved is an error, with no default put in their place. A save
// without a key is refused and leaves nothing behind.
TEST_F(StorageTest, SettingsAreCompletedWhenSaved) {
    auto missing = store_->Settings->Get();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(errors::is(missing.error(), errors::ErrNotExist));

    settings::Settings noKey;
    auto refused = store_->Settings->Save(noKey);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::is(refused.error(), errors::ErrEmptyKey));
    EXPECT_FALSE(store_->Settings->Get());

    settings::Settings s;
    // The length is given because the key starts with a zero byte, where a plain C string would
    // end. The three bytes 00 FF 10 appear in the JSON as base64 "AP8Q".
    s.Key = std::string("\x00\xff\x10", 3);
    s.Commands.emplace();
    (*s.Commands)["after_save"] = {"echo saved"};
    // Save fills in what was left open before writing: locale "en", view mode "mosaic" and an
    // empty list for each of the ten events, except "after_save", which keeps its command.
    ASSERT_TRUE(store_->Settings->Save(s));
    EXPECT_NE(dump().find(
                  "\"config\" \"settings\" = "
                  "{\"key\":\"AP8Q\",\"createUserDir\":false,\"defaults\":{\"scope\":\"\","
                  "\"locale\":\"en\",\"viewMode\":\"mosaic\",\"sorting\":{\"by\":\"\",\"asc\":"
                  "false},\"perm\":{\"admin\":false,\"execute\":false,\"create\":false,\"rename\":"
                  "false,\"modify\":false,\"delete\":false,\"share\":false,\"download\":false},"
                  "\"commands\":[]},\"commands\":{\"after_copy\":[],\"after_delete\":[],"
                  "\"after_rename\":[],\"after_save\":[\"echo saved\"],\"after_upload\":[],"
                  "\"before_copy\":[],\"before_delete\":[],\"before_rename\":[],\"before_save\":[],"
                  "\"before_upload\":[]},\"shell\":[],\"rules\":[]}\n"),
              std::string::npos)
        << dump();
    auto back = store_->Settings->Get();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Key, s.Key);
    EXPECT_EQ(back->Commands->at("after_save"), std::vector<std::string>{"echo saved"});
}

// Here a first read also writes: with no record stored, Get creates the default and saves it, so
// it needs a writable database.
TEST_F(StorageTest, LocalServiceSettingsDefaultIsStoredOnFirstRead) {
    auto first = store_->Vantor->Get();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->WebdavUsername, "");
    EXPECT_FALSE(first->EnableWebdav);
    EXPECT_NE(dump().find("\"config\" \"vantor\" = "
                          "{\"webdav_username\":\"\",\"webdav_password\":\"\",\"enable_webdav\":"
                          "false}\n"),
              std::string::npos);
    // Each call changes only its own part of the record. Switching the service on must leave the
    // name and password set just before untouched.
    ASSERT_TRUE(store_->Vantor->UpdateWebdav("dav", "secret"));
    ASSERT_TRUE(store_->Vantor->EnableWebdav(true));
    auto now = store_->Vantor->Get();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->WebdavUsername, "dav");
    EXPECT_EQ(now->WebdavPassword, "secret");
    EXPECT_TRUE(now->EnableWebdav);
}

// Only a missing record leads to the default. One that exists but cannot be parsed is reported as
// an error, since storing the default over it would destroy its contents.
TEST_F(StorageTest, UnreadableRecordIsAnErrorNotADefault) {
    putRaw("config", "vantor", "{not json");
    auto record = store_->Vantor->Get();
    ASSERT_FALSE(record);
    // The broken record is left for inspection, not replaced.
    EXPECT_NE(dump().find("\"config\" \"vantor\" = {not json\n"), std::string::npos);
}

}  // namespace
}  // namespace corvelle::fm::storage
