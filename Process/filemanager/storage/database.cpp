/*
 * Stores nested buckets of byte keys and values in a single SQLite table and gives access to them
 * through transactions. Database::open takes the process lock, makes the file, connects and then
 * creates or checks the tables. After that, update runs functions one at a time on the writer
 * connection, and view runs them on pooled read-only connections. Tx follows a bucket path down to
 * an id and works on the rows below it. Prepared statements return to a cache shared by all
 * connections, so they must be dropped before their connection is closed.
 */
#include "Process/filemanager/storage/database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace corvelle::fm::storage {

namespace {

// Marks a SQLite file as this program's database ("CRVF"), and the version of
// the table design below.
constexpr int64_t kApplicationId = 0x43525646;
// Compared for equality when a file is opened, so raising it shuts out existing files unless
// initialise learns to convert them.
constexpr int64_t kFormatVersion = 1;

// One row per key: `parent` is the id of the bucket holding it (0 for the top
// level); a row holds either a value or, in `bucket`, the id of a nested
// bucket. The primary key keeps the keys of a bucket in byte order.
constexpr const char* kSchema =
    "CREATE TABLE bucket_entry("
    " parent INTEGER NOT NULL,"
    " key BLOB NOT NULL,"
    " value BLOB,"
    " bucket INTEGER,"
    " PRIMARY KEY (parent, key),"
    " CHECK ((value IS NULL) <> (bucket IS NULL))"
    ") WITHOUT ROWID;"
    "CREATE UNIQUE INDEX bucket_entry_bucket ON bucket_entry(bucket) WHERE bucket IS NOT NULL;";

// Must be called before anything else uses the connection, since SQLite keeps only the message of
// the latest call. The connection is null when SQLite could not even allocate one.
Error sqlError(sqlite3* conn, std::string_view what) {
    std::string text = "database ";
    text += what;
    text += ": ";
    text += conn ? sqlite3_errmsg(conn) : "out of memory";
    return Error(std::move(text), std::make_error_code(std::errc::io_error));
}

// One flag per thread, so a NoWaitScope does not affect transactions started by other threads.
thread_local bool noWait = false;

// A category of its own keeps this error apart from every system error, even one with the same
// number.
class WouldWaitCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "database"; }
    std::string message(int) const override { return "would wait"; }
};

// Error categories are compared by address, so there has to be exactly one instance.
const WouldWaitCategory kWouldWaitCategory;
const Error kWouldWait("database: a transaction where waiting is not allowed",
                       std::error_code(1, kWouldWaitCategory));

// Runs all statements in sql, separated by semicolons, and stops at the first that fails.
Result<> exec(sqlite3* conn, const char* sql, std::string_view what) {
    if (sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(sqlError(conn, what));
    }
    return {};
}

// Prepared statements kept per connection and SQL text: preparing costs more
// than most lookups. A statement in use is taken out, so nested uses of the
// same text on one connection get a statement of their own.
class StatementCache {
  public:
    sqlite3_stmt* take(sqlite3* conn, const char* sql) {
        // The cache is shared by all connections and threads, so each access needs the lock. The
        // key holds the address of the SQL text and not its content, which is why the text must
        // never move or be freed.
        std::lock_guard lock(mutex_);
        auto it = cache_.find({conn, sql});
        if (it == cache_.end())
            return nullptr;
        sqlite3_stmt* stmt = it->second;
        cache_.erase(it);
        return stmt;
    }
    void give(sqlite3* conn, const char* sql, sqlite3_stmt* stmt) {
        // Resetting ends whatever the statement was still reading, and clearing lets go of the
        // copied values; an idle statement should hold neither.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        std::lock_guard lock(mutex_);
        // When two nested uses of the same text both come back, the first is kept and the second
        // is freed here.
        if (!cache_.emplace(std::make_pair(conn, sql), stmt).second)
            sqlite3_finalize(stmt);
    }
    // Before the connection is closed.
    void drop(sqlite3* conn) {
        // A statement left behind would keep the closed connection from being released, and could
        // later be handed to a new connection that happened to get the same address.
        std::lock_guard lock(mutex_);
        for (auto it = cache_.begin(); it != cache_.end();) {
            if (it->first.first == conn) {
                sqlite3_finalize(it->second);
                it = cache_.erase(it);
            } else {
                ++it;
            }
        }
    }

  private:
    std::mutex mutex_;
    std::map<std::pair<sqlite3*, const char*>, sqlite3_stmt*> cache_;
};

StatementCache& statements() {
    // Never destroyed, so that a Database which goes away during program exit can still hand back
    // and drop its statements.
    static StatementCache* cache = new StatementCache();
    return *cache;
}

// One use of a prepared statement: prepare, bind, step, read the columns, and on destruction give
// it back to the cache. It must not outlive its connection.
class Stmt {
  public:
    // `sql` must be a string that lives for the whole program (a literal).
    static Result<Stmt> prepare(sqlite3* conn, const char* sql) {
        if (sqlite3_stmt* cached = statements().take(conn, sql))
            return Stmt(conn, sql, cached);
        sqlite3_stmt* stmt = nullptr;
        // The flag tells SQLite that the statement will be kept for a long time.
        if (sqlite3_prepare_v3(conn, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(stmt);
            return fail(sqlError(conn, "prepare"));
        }
        return Stmt(conn, sql, stmt);
    }
    Stmt(Stmt&& other) noexcept : conn_(other.conn_), sql_(other.sql_), stmt_(other.stmt_) {
        // Leaves only the new object to give the statement back; otherwise it would enter the
        // cache twice.
        other.stmt_ = nullptr;
    }
    Stmt& operator=(Stmt&&) = delete;
    ~Stmt() {
        if (stmt_)
            statements().give(conn_, sql_, stmt_);
    }

    // Parameters count from 1, while the columns read below count from 0.
    void bindInt(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    // Always a BLOB, also when empty, so that keys compare byte by byte.
    void bindBlob(int index, std::string_view value) {
        // An empty view may have a null pointer, which SQLite would bind as NULL and the key
        // column would reject. The value is copied at once, so the caller's buffer need not live
        // until the step.
        sqlite3_bind_blob64(stmt_, index, value.empty() ? "" : value.data(), value.size(),
                            SQLITE_TRANSIENT);
    }
    // True while there is a row.
    Result<bool> step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        return fail(sqlError(conn_, "step"));
    }
    bool isNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
    std::string blob(int column) {
        const void* data = sqlite3_column_blob(stmt_, column);
        int size = sqlite3_column_bytes(stmt_, column);
        // SQLite gives a null pointer for a blob of length zero as well as for NULL; callers that
        // must tell them apart ask isNull first. The bytes are copied because the pointer ends
        // with the next step or reset.
        if (data == nullptr || size <= 0)
            return {};
        return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
    }
    std::string text(int column) {
        const unsigned char* data = sqlite3_column_text(stmt_, column);
        return data ? std::string(reinterpret_cast<const char*>(data)) : std::string();
    }

  private:
    Stmt(sqlite3* conn, const char* sql, sqlite3_stmt* stmt)
        : conn_(conn), sql_(sql), stmt_(stmt) {}
    sqlite3* conn_;
    const char* sql_;
    sqlite3_stmt* stmt_;
};

// Also used for ordinary queries that give one integer. No row counts as 0.
Result<int64_t> pragmaInt(sqlite3* conn, const char* sql) {
    auto stmt = Stmt::prepare(conn, sql);
    if (!stmt)
        return fail(stmt.error());
    auto row = stmt->step();
    if (!row)
        return fail(row.error());
    return *row ? stmt->integer(0) : 0;
}

// Creates dir and its missing ancestors with mode 0700.
Result<> makeDirs(const std::string& dir) {
    // The parent of a bare file name is empty and means the current directory, which needs no
    // making.
    if (dir.empty())
        return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return failErrno("mkdir " + dir, ENOTDIR);
        return {};
    }
    auto slash = dir.find_last_of('/');
    // Goes up until a directory exists and creates the rest on the way back: with only "/a"
    // present, "/a/b/c" makes "/a/b" and then "/a/b/c".
    if (slash != std::string::npos && slash > 0)
        CORVELLE_TRY(makeDirs(dir.substr(0, slash)));
    // Another process may have created the directory since the check above, so finding it there is
    // no failure.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return failErrno("mkdir " + dir, errno);
    return {};
}

// "/data/fm.db" gives "/data", "/fm.db" gives "/", and "fm.db" gives an empty string.
std::string parentDir(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Takes the process lock, waiting at most timeout. Returns the descriptor that
// holds it.
Result<int> takeLock(const std::string& path, std::chrono::milliseconds timeout) {
    // The lock has a file of its own, so opening and closing it cannot disturb the locks SQLite
    // keeps on the database file.
    std::string lockPath = path + ".lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return failErrno("open " + lockPath, errno);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A blocking flock has no time limit, so the lock is tried without blocking every 20
    // milliseconds. A signal leads to another try at once.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR)
            continue;
        if (err != EWOULDBLOCK) {
            ::close(fd);
            return failErrno("lock " + lockPath, err);
        }
        // Looked at only after a try, so a timeout of zero still makes one attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return fail(
                "database " + path + " is in use by another process (timeout waiting for lock)",
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The lock lasts as long as this descriptor stays open, so the caller has to keep it and close
    // it.
    return fd;
}

// Creates an empty database file with mode 0600 unless one exists. Runs before
// SQLite opens the file, so no SQLite lock can be affected by closing it.
Result<> createFile(const std::string& path) {
    // O_EXCL makes the call fail on an existing file, which is then left untouched; only a new
    // file gets the mode and the syncs below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return {};
        return failErrno("create " + path, errno);
    }
    int rc = ::fsync(fd);
    // Saved because close may overwrite errno before the message is built.
    int err = errno;
    ::close(fd);
    if (rc != 0)
        return failErrno("sync " + path, err);
    // Make the new directory entry durable too.
    std::string dir = parentDir(path);
    int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

// Readers beside one writer, durable at every commit.
Result<> useWal(sqlite3* conn) {
    // The journal mode is remembered in the file, but the synchronous setting belongs to the
    // connection and has to be made again at each open.
    CORVELLE_TRY(exec(conn, "PRAGMA journal_mode=WAL", "set journal mode"));
    return exec(conn, "PRAGMA synchronous=FULL", "set synchronous");
}

}  // namespace

// Starts at id 0, the top level, and looks up one name per round, each below the id found before.
// For the path "a", "b" it finds "a" under 0 and then "b" under the id of "a". An empty path gives
// 0. A name that is missing or holds a value gives an empty optional, not an error.
Result<std::optional<int64_t>> Tx::bucketId(const BucketPath& bucket) {
    int64_t id = 0;
    for (const auto& name : bucket) {
        auto stmt =
            Stmt::prepare(conn_, "SELECT bucket FROM bucket_entry WHERE parent = ? AND key = ?");
        if (!stmt)
            return fail(stmt.error());
        stmt->bindInt(1, id);
        stmt->bindBlob(2, name);
        auto row = stmt->step();
        if (!row)
            return fail(row.error());
        if (!*row || stmt->isNull(0))
            return std::optional<int64_t>();
        id = stmt->integer(0);
    }
    return std::optional<int64_t>(id);
}

// For put and del, where a missing bucket is an error; get and entries treat it as holding
// nothing.
Result<int64_t> Tx::requireBucket(const BucketPath& bucket) {
    auto id = bucketId(bucket);
    if (!id)
        return fail(id.error());
    if (!*id)
        return fail("database bucket not found");
    return **id;
}

Result<bool> Tx::bucketExists(const BucketPath& bucket) {
    auto id = bucketId(bucket);
    if (!id)
        return fail(id.error());
    return id->has_value();
}

// Walks the path like bucketId and inserts each level that is missing. If a later level fails, the
// earlier ones are already inserted, and it is the rollback in update that removes them, so the
// caller has to pass the error on.
Result<> Tx::createBucketIfNotExists(const BucketPath& bucket) {
    if (!writable_)
        return fail("database transaction is read-only");
    int64_t id = 0;
    for (const auto& name : bucket) {
        if (name.empty())
            return fail("database bucket name required");
        auto stmt =
            Stmt::prepare(conn_, "SELECT bucket FROM bucket_entry WHERE parent = ? AND key = ?");
        if (!stmt)
            return fail(stmt.error());
        stmt->bindInt(1, id);
        stmt->bindBlob(2, name);
        auto row = stmt->step();
        if (!row)
            return fail(row.error());
        if (*row) {
            if (stmt->isNull(0))
                return fail("database key " + name + " holds a value, not a bucket");
            id = stmt->integer(0);
            continue;
        }
        // One above the highest id in use, so an empty table gives 1 and 0 stays reserved for the
        // top level. Two callers cannot get the same id, because only one write transaction runs
        // at a time.
        auto next = pragmaInt(conn_, "SELECT coalesce(max(bucket), 0) + 1 FROM bucket_entry");
        if (!next)
            return fail(next.error());
        auto insert =
            Stmt::prepare(conn_, "INSERT INTO bucket_entry(parent, key, bucket) VALUES (?, ?, ?)");
        if (!insert)
            return fail(insert.error());
        insert->bindInt(1, id);
        insert->bindBlob(2, name);
        insert->bindInt(3, *next);
        CORVELLE_TRY(insert->step());
        id = *next;
    }
    return {};
}

// A missing bucket, a missing key and a key that names a nested bucket all give an empty optional.
// A stored empty value gives an empty string instead.
Result<std::optional<std::string>> Tx::get(const BucketPath& bucket, std::string_view key) {
    auto id = bucketId(bucket);
    if (!id)
        return fail(id.error());
    if (!*id)
        return std::optional<std::string>();
    auto stmt = Stmt::prepare(conn_, "SELECT value FROM bucket_entry WHERE parent = ? AND key = ?");
    if (!stmt)
        return fail(stmt.error());
    stmt->bindInt(1, **id);
    stmt->bindBlob(2, key);
    auto row = stmt->step();
    if (!row)
        return fail(row.error());
    if (!*row || stmt->isNull(0))
        return std::optional<std::string>();
    return std::optional<std::string>(stmt->blob(0));
}

Result<> Tx::put(const BucketPath& bucket, std::string_view key, std::string_view value) {
    if (!writable_)
        return fail("database transaction is read-only");
    if (key.empty())
        return fail("database key required");
    auto id = requireBucket(bucket);
    if (!id)
        return fail(id.error());
    // Inserts, or replaces an existing value, in one statement. The WHERE clause skips a row that
    // holds a bucket, and RETURNING yields a row only if something was written, which is how the
    // two outcomes are told apart.
    auto stmt = Stmt::prepare(conn_,
                              "INSERT INTO bucket_entry(parent, key, value) VALUES (?, ?, ?) "
                              "ON CONFLICT(parent, key) DO UPDATE SET value = excluded.value "
                              "WHERE bucket IS NULL RETURNING 1");
    if (!stmt)
        return fail(stmt.error());
    stmt->bindInt(1, *id);
    stmt->bindBlob(2, key);
    stmt->bindBlob(3, value);
    auto row = stmt->step();
    if (!row)
        return fail(row.error());
    // No row returned: the key names a nested bucket and was left alone.
    if (!*row)
        return fail("database key " + std::string(key) + " holds a bucket, not a value");
    // Moves past the one returned row, so that the statement has run to its end before the
    // transaction commits.
    CORVELLE_TRY(stmt->step());
    return {};
}

Result<> Tx::del(const BucketPath& bucket, std::string_view key) {
    if (!writable_)
        return fail("database transaction is read-only");
    auto id = requireBucket(bucket);
    if (!id)
        return fail(id.error());
    // The last condition protects nested buckets: with its row gone, everything stored below that
    // id could no longer be reached.
    auto stmt = Stmt::prepare(
        conn_, "DELETE FROM bucket_entry WHERE parent = ? AND key = ? AND bucket IS NULL");
    if (!stmt)
        return fail(stmt.error());
    stmt->bindInt(1, *id);
    stmt->bindBlob(2, key);
    CORVELLE_TRY(stmt->step());
    // Reports on the latest completed change on this connection, so no other write may come
    // between. Zero means either that the key is absent, which counts as success, or that it names
    // a bucket, which the query below finds out.
    if (sqlite3_changes(conn_) == 0) {
        auto check =
            Stmt::prepare(conn_, "SELECT 1 FROM bucket_entry WHERE parent = ? AND key = ?");
        if (!check)
            return fail(check.error());
        check->bindInt(1, *id);
        check->bindBlob(2, key);
        auto row = check->step();
        if (!row)
            return fail(row.error());
        if (*row)
            return fail("database key " + std::string(key) + " holds a bucket, not a value");
    }
    return {};
}

// Gives values and nested buckets together in byte order of their keys; an entry without a value
// is a nested bucket. All rows are copied first, so the caller may change the bucket while going
// through them.
Result<std::vector<Tx::Entry>> Tx::entries(const BucketPath& bucket) {
    std::vector<Entry> out;
    auto id = bucketId(bucket);
    if (!id)
        return fail(id.error());
    if (!*id)
        return out;
    auto stmt =
        Stmt::prepare(conn_, "SELECT key, value FROM bucket_entry WHERE parent = ? ORDER BY key");
    if (!stmt)
        return fail(stmt.error());
    stmt->bindInt(1, **id);
    while (true) {
        auto row = stmt->step();
        if (!row)
            return fail(row.error());
        if (!*row)
            break;
        Entry entry{stmt->blob(0), std::nullopt};
        if (!stmt->isNull(1))
            entry.value = stmt->blob(1);
        out.push_back(std::move(entry));
    }
    return out;
}

Result<std::shared_ptr<Database>> Database::open(const std::string& path, OpenOptions options) {
    // Exists from the start so that each early return below runs the destructor, which releases
    // the lock and the connection gained so far.
    std::shared_ptr<Database> db(new Database());
    db->path_ = path;
    db->readOnly_ = options.readOnly;
    if (!options.readOnly) {
        CORVELLE_TRY(makeDirs(parentDir(path)));
        // The lock comes before the file is created or looked at, so two processes cannot both set
        // up a new database. A read-only open takes no lock and creates nothing.
        auto lock = takeLock(path, options.lockTimeout);
        if (!lock)
            return fail(lock.error());
        db->lockFd_ = *lock;
        CORVELLE_TRY(createFile(path));
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return failErrno("open database " + path, errno);
    if (!S_ISREG(st.st_mode))
        return fail("open database " + path + ": not a regular file");
    // A file of no bytes was either just created or left by a start that ended before its first
    // commit; both need their tables made.
    bool fresh = st.st_size == 0;
    if (fresh && options.readOnly)
        return fail("open database " + path + ": the file is empty");

    auto conn = db->connect(options.readOnly);
    if (!conn)
        return fail(conn.error().wrap("open database " + path));
    // Stored before the checks so that the destructor closes it if they fail. When opened for
    // reading only, this connection is read-only too.
    db->writer_ = *conn;
    if (auto r = db->initialise(db->writer_, fresh); !r) {
        return fail(r.error().wrap("open database " + path));
    }
    return db;
}

Result<sqlite3*> Database::connect(bool readOnly) {
    sqlite3* conn = nullptr;
    // NOMUTEX leaves out SQLite's own locking, so a connection may serve only one thread at a
    // time; the writer mutex and the reader pool see to that. There is no create flag, because
    // createFile has already made the file with its mode.
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &conn, flags, nullptr) != SQLITE_OK) {
        Error err = sqlError(conn, "connect");
        // SQLite usually hands out a connection even when opening fails. It carries the message,
        // so it is closed only after the error has been built.
        sqlite3_close_v2(conn);
        return fail(err);
    }
    sqlite3_extended_result_codes(conn, 1);
    // Waits up to five seconds for a lock held by another connection before reporting that the
    // database is busy.
    sqlite3_busy_timeout(conn, 5000);
    return conn;
}

Result<> Database::initialise(sqlite3* conn, bool fresh) {
    // Reading the header fails on a file that is not a SQLite database.
    auto appId = pragmaInt(conn, "PRAGMA application_id");
    if (!appId)
        return fail(appId.error());
    auto objects = pragmaInt(conn, "SELECT count(*) FROM sqlite_schema");
    if (!objects)
        return fail(objects.error());
    // A file that holds no table at all holds no data either (for example a
    // first start that ended before its first commit): initialise it.
    bool blank = fresh || (*appId == 0 && *objects == 0);
    if (!blank && *appId != kApplicationId) {
        return fail("the file is not a file manager database",
                    std::make_error_code(std::errc::invalid_argument));
    }
    if (readOnly_ && blank)
        return fail("the database is empty");
    if (blank) {
        // Tables and marks go in with one commit, before the switch to WAL, so
        // that a first start cut short leaves no half-made database behind.
        CORVELLE_TRY(exec(conn, "BEGIN IMMEDIATE", "begin"));
        // The two marks are stored in the file header and take part in the transaction, so they
        // appear together with the tables or not at all.
        std::string init = kSchema;
        init += "PRAGMA application_id=" + std::to_string(kApplicationId) + ";";
        init += "PRAGMA user_version=" + std::to_string(kFormatVersion) + ";";
        if (auto r = exec(conn, init.c_str(), "create tables"); !r) {
            sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
            return r;
        }
        CORVELLE_TRY(exec(conn, "COMMIT", "commit"));
        // SQLite cannot switch to WAL inside a transaction, so this has to follow the commit.
        return useWal(conn);
    }
    auto version = pragmaInt(conn, "PRAGMA user_version");
    if (!version)
        return fail(version.error());
    if (*version != kFormatVersion) {
        return fail("unsupported database format version " + std::to_string(*version));
    }
    // Gives a single row "ok" for a sound file and otherwise a row for each problem, of which the
    // first is reported.
    auto check = Stmt::prepare(conn, "PRAGMA quick_check");
    if (!check)
        return fail(check.error());
    auto row = check->step();
    if (!row)
        return fail(row.error().wrap("the database is corrupt"));
    if (*row && check->text(0) != "ok")
        return fail("the database is corrupt: " + check->text(0));
    // A read-only connection cannot change the journal mode, so it takes the file as it finds it.
    return readOnly_ ? Result<>() : useWal(conn);
}

Database::~Database() {
    // For each connection the cached statements go first, then the connection itself. The lock is
    // released last, so another process gets in only when everything here is closed. No view or
    // update may still be running.
    for (sqlite3* conn : readers_) {
        statements().drop(conn);
        sqlite3_close_v2(conn);
    }
    statements().drop(writer_);
    sqlite3_close_v2(writer_);
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

sqlite3* Database::takeReader() {
    std::lock_guard lock(readersMutex_);
    // Null tells view to open a connection of its own. That one joins the pool afterwards, so the
    // pool grows to the largest number of views that ran at once.
    if (readers_.empty())
        return nullptr;
    sqlite3* conn = readers_.back();
    readers_.pop_back();
    return conn;
}

void Database::returnReader(sqlite3* conn) {
    std::lock_guard lock(readersMutex_);
    readers_.push_back(conn);
}

// Remembers the earlier value, so that leaving an inner scope does not end the ban of an outer
// one.
NoWaitScope::NoWaitScope() : outer_(noWait) {
    noWait = true;
}

NoWaitScope::~NoWaitScope() {
    noWait = outer_;
}

bool isWouldWait(const Error& err) {
    // Compares number and category, so the wording of the message plays no part.
    return err.code() == kWouldWait.code();
}

Result<> Database::view(const std::function<Result<>(Tx&)>& fn) {
    // Checked before anything is taken, and for reads as well as writes.
    if (noWait)
        return fail(kWouldWait);
    sqlite3* conn = takeReader();
    if (conn == nullptr) {
        auto opened = connect(true);
        if (!opened)
            return fail(opened.error());
        conn = *opened;
    }
    // A plain BEGIN takes no lock yet; the view of the data is fixed by the first read and then
    // stays the same until the end, whatever the writer commits. The connection is out of the pool
    // meanwhile, so a nested view gets another one.
    if (auto r = exec(conn, "BEGIN", "begin"); !r) {
        returnReader(conn);
        return r;
    }
    Tx tx(conn, false);
    Result<> result = fn(tx);
    // An error from fn comes first; a failure to end the transaction is reported only if fn
    // succeeded.
    if (auto r = exec(conn, "COMMIT", "end read"); !r && result)
        result = r;
    // Autocommit is off while a transaction is still open. The connection must not go back like
    // that, or the next BEGIN on it would fail.
    if (sqlite3_get_autocommit(conn) == 0)
        sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    returnReader(conn);
    return result;
}

// Commits when fn succeeds and otherwise undoes everything it did. fn must not call update on the
// same Database, since the writer is already taken and in a transaction.
Result<> Database::update(const std::function<Result<>(Tx&)>& fn) {
    if (noWait)
        return fail(kWouldWait);
    if (readOnly_)
        return fail("database " + path_ + " is open for reading only");
    std::lock_guard lock(writerMutex_);
    // Takes the write lock now, so that fn does not read first and then find at its first write
    // that the lock cannot be had.
    CORVELLE_TRY(exec(writer_, "BEGIN IMMEDIATE", "begin"));
    Tx tx(writer_, true);
    Result<> result = fn(tx);
    if (result)
        result = exec(writer_, "COMMIT", "commit");
    // Still open when fn failed or when the commit did not go through. The rollback leaves the
    // writer ready for the next call.
    if (sqlite3_get_autocommit(writer_) == 0) {
        sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // Raised after the commit and for failed updates too, so a new number does not prove that the
    // data changed.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return result;
}

}  // namespace corvelle::fm::storage
