// The file manager's embedded database: one SQLite file per service holding a
// key-value store with nested buckets. Keys of a bucket are byte strings kept
// in byte order; a key holds either a value or a nested bucket.
//
// Only one process may have a database open: `open` takes an exclusive lock on
// "<path>.lock" (a separate file, so SQLite's own POSIX record locks on the
// database file are never disturbed) and fails when the lock is not free within
// the lock timeout. The database file itself is only ever opened by SQLite.
//
// Transactions: `view` runs a read-only transaction (many at once, each on its
// own connection), `update` a read-write one (one at a time); an update is
// durable when it returns success and rolled back entirely when its function
// fails.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvelle::fm::storage {

// Names of nested buckets from the top level down.
using BucketPath = std::vector<std::string>;

struct OpenOptions {
    // How long to wait for another process to release the database.
    std::chrono::milliseconds lockTimeout{1000};
    // Open an existing database for reading only, without the process lock
    // (support tools reading a database that a running process holds).
    bool readOnly = false;
};

class Database;

// While one of these lives on a thread, transactions started on that thread
// fail at once with an error that isWouldWait tells, instead of touching the
// database: code running where it must never wait (the network threads) gets
// only what the stores hold in memory.
class NoWaitScope {
  public:
    NoWaitScope();
    ~NoWaitScope();
    NoWaitScope(const NoWaitScope&) = delete;
    NoWaitScope& operator=(const NoWaitScope&) = delete;

  private:
    bool outer_;
};

// Whether a transaction failed because a NoWaitScope was in force.
bool isWouldWait(const Error& err);

// One transaction. Only valid inside the function given to view/update.
class Tx {
  public:
    Result<bool> bucketExists(const BucketPath& bucket);
    // Creates every missing bucket along the path.
    Result<> createBucketIfNotExists(const BucketPath& bucket);
    // The value under key; nullopt when the bucket or the key is missing. A
    // key that names a nested bucket has no value (nullopt).
    Result<std::optional<std::string>> get(const BucketPath& bucket, std::string_view key);
    // Fails when the bucket is missing or key names a nested bucket.
    Result<> put(const BucketPath& bucket, std::string_view key, std::string_view value);
    // Deletes a value; a missing key is not an error. Fails when key names a
    // nested bucket or the bucket is missing.
    Result<> del(const BucketPath& bucket, std::string_view key);

    // Every key of the bucket in byte order; value is nullopt for a nested
    // bucket. A missing bucket has no entries.
    struct Entry {
        std::string key;
        std::optional<std::string> value;
    };
    Result<std::vector<Entry>> entries(const BucketPath& bucket);

  private:
    friend class Database;
    Tx(sqlite3* conn, bool writable) : conn_(conn), writable_(writable) {}
    // Id of the bucket, nullopt when some part of the path is missing.
    Result<std::optional<int64_t>> bucketId(const BucketPath& bucket);
    Result<int64_t> requireBucket(const BucketPath& bucket);

    sqlite3* conn_;
    bool writable_;
};

class Database {
  public:
    // Opens (creating when missing) the database at path. A new database file
    // is created with mode 0600, a missing directory with mode 0700. A file
    // of zero bytes is a database that was never written and is initialised;
    // any other file that is not an intact database of this program fails.
    static Result<std::shared_ptr<Database>> open(const std::string& path,
                                                  OpenOptions options = {});

    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Result<> view(const std::function<Result<>(Tx&)>& fn);
    Result<> update(const std::function<Result<>(Tx&)>& fn);

    // Grows after every write transaction (when it has ended). Only this
    // process writes the database, so a record decoded while the generation
    // was g is current for as long as the generation stays g.
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  private:
    Database() = default;
    Result<sqlite3*> connect(bool readOnly);
    Result<> initialise(sqlite3* conn, bool fresh);
    sqlite3* takeReader();
    void returnReader(sqlite3* conn);

    std::string path_;
    bool readOnly_ = false;
    int lockFd_ = -1;
    sqlite3* writer_ = nullptr;
    std::mutex writerMutex_;
    std::mutex readersMutex_;
    std::vector<sqlite3*> readers_;
    std::atomic<uint64_t> generation_{0};
};

}  // namespace corvelle::fm::storage
