/*
 * Exercises the embedded database through its public calls: opening and locking, file modes,
 * refusal of unusable files, key order, rollback, snapshots and read-only access. The tests work
 * in a TempDir of their own and mostly go through two helpers, one that writes a value in an
 * update and one that reads a value back in a view. An open Database holds the lock on its path,
 * so a test that opens the same path again for writing must first drop the earlier handle, unless
 * the refusal is what it checks.
 */
#include "Process/filemanager/storage/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "Process/filemanager/storage/dump.h"
#include "Process/filemanager/storage/object.h"
#include "Process/filemanager/storage/test_dir.h"

namespace corvelle::fm::storage {
namespace {

using namespace std::chrono_literals;

// Creates the bucket path and stores the value in one update, so callers need no setup. The result
// is handed back unchecked, which lets a test expect the write to fail.
Result<> putValue(Database& db, const BucketPath& bucket, std::string_view key,
                  std::string_view value) {
    return db.update([&](Tx& tx) -> Result<> {
        CORVELLE_TRY(tx.createBucketIfNotExists(bucket));
        return tx.put(bucket, key, value);
    });
}

// Copies the value out of the view, since the Tx may not be used after the function returns. A
// missing bucket or key gives nullopt quietly; a failed transaction also gives nullopt but marks
// the test as failed.
std::optional<std::string> readValue(Database& db, const BucketPath& bucket, std::string_view key) {
    std::optional<std::string> out;
    auto r = db.view([&](Tx& tx) -> Result<> {
        auto value = tx.get(bucket, key);
        if (!value)
            return fail(value.error());
        out = *value;
        return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
}

TEST(Database, NewFileAndDirectoryGetPrivateModes) {
    TempDir tmp;
    // With the umask cleared, the modes seen below come from open alone. Under a umask of 077 even
    // a file created with 0666 would end up as 0600 and the check would prove nothing. The old
    // mask is restored before the first assertion that could leave the test.
    mode_t old = ::umask(0);
    auto db = Database::open(tmp / "a/b/svc.db");
    ::umask(old);
    ASSERT_TRUE(db) << db.error().message();
    struct stat st;
    ASSERT_EQ(::stat((tmp / "a/b/svc.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((tmp / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Commits go to the write-ahead log, which gets the database's mode.
    ASSERT_TRUE(putValue(**db, {"b"}, "k", "v"));
    // The database must still be open here, because SQLite normally deletes the log when the last
    // connection closes.
    ASSERT_EQ(::stat((tmp / "a/b/svc.db-wal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Database, SecondOpenFailsAfterAboutOneSecondWhileFirstKeepsWorking) {
    TempDir tmp;
    std::string path = tmp / "svc.db";
    auto first = Database::open(path);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(putValue(**first, {"b"}, "k", "before"));

    auto start = std::chrono::steady_clock::now();
    // Both handles belong to this process, so the lock has to conflict between two opens of one
    // process. POSIX record locks, which are owned by the process, would let this second open
    // through.
    auto second = Database::open(path);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(std::errc::resource_unavailable_try_again))
        << second.error().message();
    EXPECT_NE(second.error().message().find("in use by another process"), std::string::npos);
    EXPECT_FALSE(isWouldWait(second.error()));  // a real wait, not a refusal to wait
    // The default lockTimeout is 1000 ms; the lower bound leaves 100 ms of slack, and the wide
    // upper bound tolerates a loaded machine.
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 10s);

    // The failed attempt must not have disturbed the holder's locks or data.
    ASSERT_TRUE(putValue(**first, {"b"}, "k", "after"));
    EXPECT_EQ(readValue(**first, {"b"}, "k"), "after");

    // Destroys the Database by dropping its only shared_ptr, which frees the lock for the third
    // open.
    first->reset();
    auto third = Database::open(path);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(readValue(**third, {"b"}, "k"), "after");
}

TEST(Database, AnotherProcessHoldingTheDatabaseBlocksTheOpen) {
    TempDir tmp;
    std::string path = tmp / "svc.db";
    // The child reports on `ready` that it holds the database; the parent ends the hold by closing
    // `release`. Both sides close the ends they don't use, otherwise a read would never see end of
    // file.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // Stays 1 unless the open, the write and the report all succeed, so the parent can tell a
        // child that failed from one that finished.
        int status = 1;
        {
            // Lives in an inner block so that its destructor runs before _exit, which would skip
            // it.
            auto db = Database::open(path);
            if (db && putValue(**db, {"b"}, "k", "child")) {
                char byte = 'r';
                if (::write(ready[1], &byte, 1) == 1) {
                    // Hold the database until the parent closes its end.
                    while (::read(release[0], &byte, 1) > 0) {
                    }
                    status = 0;
                }
            }
        }
        ::_exit(status);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // Returns 1 only after the child has committed its value. If the child gives up, its end
    // closes and the read returns 0, so the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    auto start = std::chrono::steady_clock::now();
    auto blocked = Database::open(path);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is(std::errc::resource_unavailable_try_again));
    EXPECT_GE(waited, 900ms);

    ::close(release[1]);
    int status = 0;
    // The child must be gone before the next open, or that open could still meet its lock.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    auto opened = Database::open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(readValue(**opened, {"b"}, "k"), "child");
}

TEST(Database, ZeroByteFileIsInitialisedAsNew) {
    TempDir tmp;
    std::string path = tmp / "svc.db";
    writeBytes(path, "");
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(putValue(**db, {"b"}, "k", "v"));
    db->reset();
    auto again = Database::open(path);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(readValue(**again, {"b"}, "k"), "v");
}

// Files that are not an intact database of this program are refused and left
// exactly as they were.
struct BadFile {
    const char* name;
    // Returns the bytes to test. It may build a scratch database at path first, as the test then
    // writes the returned bytes to that same path.
    std::string (*make)(const std::string& path);
    // Text that the error message of open must contain.
    const char* errorPart;
};

// Returns the bytes of a genuine database with 200 values of 300 bytes, 60,000 bytes of values
// alone, so cutting it at 20,000 bytes loses real content. The inner block closes the database
// before the file is read, letting SQLite move the log into the main file.
std::string realDatabase(const std::string& path) {
    {
        auto db = Database::open(path);
        EXPECT_TRUE(db);
        for (int i = 0; i < 200; ++i) {
            EXPECT_TRUE(putValue(**db, {"User"}, encodeUint64(uint64_t(i + 1)),
                                 std::string(300, char('a' + i % 26))));
        }
    }
    std::remove((path + ".lock").c_str());
    return readBytes(path);
}

const BadFile kBadFiles[] = {
    {"text", [](const std::string&) { return std::string(5000, 'x'); }, "not a database"},
    {"zeros", [](const std::string&) { return std::string(8192, '\0'); }, "not a database"},
    {"foreign sqlite",
     [](const std::string& path) {
         // A valid SQLite file with a table of its own: it has to be refused for its content, not
         // for its format.
         sqlite3* conn = nullptr;
         sqlite3_open(path.c_str(), &conn);
         sqlite3_exec(conn, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr,
                      nullptr);
         sqlite3_close(conn);
         return readBytes(path);
     },
     "not a file manager database"},
    {"truncated", [](const std::string& path) { return realDatabase(path).substr(0, 20000); },
     "database"},
    {"damaged pages",
     [](const std::string& path) {
         // Overwrites up to 8192 bytes from offset 4096. The first 4096 bytes, with the SQLite
         // header, stay intact, so the file still looks like a database and only its later content
         // gives it away.
         std::string bytes = realDatabase(path);
         for (size_t i = 4096; i < 12288 && i < bytes.size(); ++i)
             bytes[i] = char(0xa5);
         return bytes;
     },
     "corrupt"},
};

TEST(Database, BrokenFilesAreRefusedAndLeftUntouched) {
    for (const auto& bad : kBadFiles) {
        SCOPED_TRACE(bad.name);
        TempDir tmp;
        std::string path = tmp / "svc.db";
        std::string bytes = bad.make(path);
        writeBytes(path, bytes);
        auto db = Database::open(path);
        ASSERT_FALSE(db);
        EXPECT_NE(db.error().message().find(bad.errorPart), std::string::npos)
            << db.error().message();
        EXPECT_NE(db.error().message().find(path), std::string::npos) << db.error().message();
        // Compares the whole file, so a refused open may not even touch a header or initialise
        // anything.
        EXPECT_EQ(readBytes(path), bytes);
    }
}

TEST(Database, APathThatIsNotAFileIsRefused) {
    TempDir tmp;
    std::string path = tmp / "svc.db";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    auto db = Database::open(path);
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().message().find("not a regular file"), std::string::npos)
        << db.error().message();
}

TEST(Database, KeysIterateInByteOrderWithNestedBucketsInPlace) {
    TempDir tmp;
    auto db = Database::open(tmp / "svc.db");
    ASSERT_TRUE(db);
    auto r = (*db)->update([](Tx& tx) -> Result<> {
        CORVELLE_TRY(tx.createBucketIfNotExists({"b", "m"}));
        // Keys go in out of order on purpose. 256 before 2 also checks the key encoding: only with
        // the most significant byte first does byte order match numeric order.
        CORVELLE_TRY(tx.put({"b"}, encodeUint64(256), "256"));
        CORVELLE_TRY(tx.put({"b"}, encodeUint64(2), "2"));
        CORVELLE_TRY(tx.put({"b"}, std::string("\xff", 1), "ff"));
        CORVELLE_TRY(tx.put({"b"}, "z", "z"));
        CORVELLE_TRY(tx.put({"b"}, "\xc3\xa9", std::string("\x01\x02", 2)));
        CORVELLE_TRY(tx.put({"b"}, "a", ""));
        return tx.put({"b", "m"}, "k", "nested");
    });
    ASSERT_TRUE(r) << r.error().message();
    auto dump = dumpLayout(**db);
    ASSERT_TRUE(dump);
    // Nested bucket "m" (0x6d) appears between "a" (0x61) and "z" (0x7a). The keys starting with
    // 0xc3 and 0xff come last, which fails if bytes are compared as signed. The empty value of "a"
    // is still listed as an entry.
    EXPECT_EQ(*dump,
              "bucket \"b\"\n"
              "\"b\" #2 = 2\n"
              "\"b\" #256 = 256\n"
              "\"b\" \"a\" = \n"
              "bucket \"b\"/\"m\"\n"
              "\"b\"/\"m\" \"k\" = nested\n"
              "\"b\" \"z\" = z\n"
              "\"b\" \"\xc3\xa9\" = 0x0102\n"
              "\"b\" \"\\xff\" = ff\n");
}

TEST(Database, ValuesAndBucketsDoNotReplaceEachOther) {
    TempDir tmp;
    auto db = Database::open(tmp / "svc.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(putValue(**db, {"b"}, "v", "value"));
    ASSERT_TRUE((*db)->update([](Tx& tx) { return tx.createBucketIfNotExists({"b", "n"}); }));
    EXPECT_FALSE((*db)->update([](Tx& tx) { return tx.put({"b"}, "n", "x"); }));
    EXPECT_FALSE((*db)->update([](Tx& tx) { return tx.del({"b"}, "n"); }));
    EXPECT_FALSE((*db)->update([](Tx& tx) { return tx.createBucketIfNotExists({"b", "v"}); }));
    // Calls put directly, because putValue would create the missing bucket first.
    EXPECT_FALSE((*db)->update([](Tx& tx) { return tx.put({"missing"}, "k", "x"); }));
    EXPECT_FALSE((*db)->update([](Tx& tx) { return tx.put({"b"}, "", "x"); }));
    EXPECT_EQ(readValue(**db, {"b"}, "v"), "value");
    EXPECT_EQ(readValue(**db, {"b"}, "n"), std::nullopt);
    EXPECT_EQ(readValue(**db, {"missing"}, "k"), std::nullopt);
}

TEST(Database, FailedUpdateLeavesNothingBehindAndCommitsAreDurable) {
    TempDir tmp;
    std::string path = tmp / "svc.db";
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(putValue(**db, {"b"}, "kept", "1"));
        // Changes an existing value and adds a bucket before failing, so the rollback has to undo
        // both kinds of write.
        auto r = (*db)->update([](Tx& tx) -> Result<> {
            CORVELLE_TRY(tx.put({"b"}, "kept", "2"));
            CORVELLE_TRY(tx.createBucketIfNotExists({"other"}));
            return fail("stop");
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "stop");
        EXPECT_EQ(readValue(**db, {"b"}, "kept"), "1");
    }
    // Reopens the file to check what was stored on disk, not just what the first handle reported.
    auto db = Database::open(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(readValue(**db, {"b"}, "kept"), "1");
    auto dump = dumpLayout(**db);
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->find("other"), std::string::npos);
}

TEST(Database, ReadersRunBesideAWriterAndSeeTheirSnapshot) {
    TempDir tmp;
    auto opened = Database::open(tmp / "svc.db");
    ASSERT_TRUE(opened);
    auto db = *opened;
    ASSERT_TRUE(putValue(*db, {"b"}, "k", "old"));

    std::promise<void> readerInside;
    std::promise<void> writerDone;
    auto writerDoneFuture = writerDone.get_future().share();
    std::optional<std::string> seenBefore, seenAfter;
    std::thread reader([&] {
        auto r = db->view([&](Tx& tx) -> Result<> {
            auto before = tx.get({"b"}, "k");
            if (!before)
                return fail(before.error());
            seenBefore = *before;
            // Signalled after the first get, so the reader's snapshot is already fixed when the
            // main thread starts writing.
            readerInside.set_value();
            // A second reader and the writer proceed while this one is open.
            if (writerDoneFuture.wait_for(30s) != std::future_status::ready) {
                // If the open view held up the writer, this timeout would end the view and fail
                // the test instead of leaving both threads waiting on each other.
                return fail("writer blocked");
            }
            auto after = tx.get({"b"}, "k");
            if (!after)
                return fail(after.error());
            seenAfter = *after;
            return {};
        });
        EXPECT_TRUE(r) << r.error().message();
    });
    readerInside.get_future().wait();
    EXPECT_EQ(readValue(*db, {"b"}, "k"), "old");
    EXPECT_TRUE(putValue(*db, {"b"}, "k", "new"));
    writerDone.set_value();
    // The join also makes it safe to read seenBefore and seenAfter, which the reader thread
    // writes.
    reader.join();
    EXPECT_EQ(seenBefore, "old");
    EXPECT_EQ(seenAfter, "old");
    EXPECT_EQ(readValue(*db, {"b"}, "k"), "new");
}

TEST(Database, ReadOnlyOpenNeedsNoLockAndCannotWrite) {
    TempDir tmp;
    std::string path = tmp / "svc.db";
    auto holder = Database::open(path);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(putValue(**holder, {"b"}, "k", "v"));
    // Succeeds while `holder` still has the lock, which a normal open could not.
    auto reader = Database::open(path, OpenOptions{.readOnly = true});
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(readValue(**reader, {"b"}, "k"), "v");
    EXPECT_FALSE(putValue(**reader, {"b"}, "k", "x"));

    // A read-only open doesn't create a missing file, and the error keeps the system's reason so
    // callers can test for it.
    auto missing = Database::open(tmp / "none.db", OpenOptions{.readOnly = true});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace corvelle::fm::storage
