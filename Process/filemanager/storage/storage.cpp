/*
 * Keeps users, share links and settings as JSON records and serves them through one backend class
 * per kind, all on the same Database. Reads go through viewValue, which carries a decoded value
 * out of a read-only transaction; writes run in an update transaction and pass through the object
 * layer, which keeps the indexes in step. Users and general settings are also held decoded in a
 * RecordCache that is tied to the database generation. NewStorage prepares the database and then
 * wires the backends together.
 */
#include "Process/filemanager/storage/storage.h"

#include <map>
#include <mutex>
#include <optional>

#include "Process/filemanager/errors/errors.h"
#include "Process/filemanager/storage/object.h"
#include "common/json.h"

namespace corvelle::fm::storage {

namespace {

// These names are part of the stored layout; with a different name, existing records would no
// longer be found.
const std::string kUserBucket = "User";
const std::string kLinkBucket = "Link";
const std::string kConfigBucket = "config";

// storeUser picks these by position, ID at 0 and Username at 1, so a change of order here has to
// be made there too.
const std::vector<IndexDef>& userIndexes() {
    static const std::vector<IndexDef> defs{{"ID", IndexKind::Unique},
                                            {"Username", IndexKind::Unique}};
    return defs;
}

// Save and CountDownload rely on this order as well: Hash at 0, Path at 1.
const std::vector<IndexDef>& linkIndexes() {
    static const std::vector<IndexDef> defs{{"Hash", IndexKind::List}, {"Path", IndexKind::List}};
    return defs;
}

// Decoded records of the current database generation, so that the reads
// every request makes (settings, the signed-in user) skip the database and
// the JSON decoding. Any write transaction makes all entries stale.
template <class V>
class RecordCache {
  public:
    explicit RecordCache(const Database& db) : db_(db) {}

    // The generation to store a value read after this call with.
    uint64_t generation() const { return db_.generation(); }

    // The value, shared with every other reader (none when not kept).
    std::shared_ptr<const V> get(const std::string& key) {
        std::lock_guard lock(mutex_);
        // Clears on the first read after a write but leaves generation_ alone; put() moves it on.
        // Readers that still hold a shared pointer keep their value after the clear.
        if (generation_ != db_.generation()) {
            entries_.clear();
            return nullptr;
        }
        auto it = entries_.find(key);
        if (it == entries_.end())
            return nullptr;
        return it->second;
    }

    // readAt must be taken before the value is read. If a read starts at generation 7 and a write
    // makes it 8 meanwhile, the value is dropped here; a generation taken after the read would
    // file the old value as current.
    void put(const std::string& key, uint64_t readAt, const V& value) {
        std::lock_guard lock(mutex_);
        if (readAt != db_.generation())
            return;  // written meanwhile: the value may be stale
        // The first value of a new generation throws out those of the previous one, so the map
        // never mixes two generations.
        if (generation_ != readAt) {
            entries_.clear();
            generation_ = readAt;
        }
        entries_.insert_or_assign(key, std::make_shared<const V>(value));
    }

  private:
    // Held by reference, so the Database has to outlive the cache.
    const Database& db_;
    std::mutex mutex_;
    // Stands for "nothing stored yet", so that the first put() sets the real generation.
    uint64_t generation_ = ~uint64_t{0};
    std::map<std::string, std::shared_ptr<const V>> entries_;
};

// what only names the record in the error text, as in "decode user". T cannot be deduced from the
// arguments, so callers spell it out.
template <class T, class Decode>
Result<T> decode(std::string_view text, std::string_view what, Decode fn) {
    auto value = json::parse(text);
    if (!value)
        return fail(value.error().wrap("decode " + std::string(what)));
    auto record = fn(*value);
    if (!record)
        return fail(record.error().wrap("decode " + std::string(what)));
    return record;
}

Result<users::User> decodeUser(std::string_view text) {
    return decode<users::User>(text, "user", users::UserFromJson);
}

Result<share::Link> decodeLink(std::string_view text) {
    return decode<share::Link>(text, "link", share::LinkFromJson);
}

// A record as read in a transaction, decoded; ErrNotExist when it is absent.
template <class T>
Result<T> decodeFound(Result<std::optional<std::string>> text,
                      Result<T> (*decodeText)(std::string_view)) {
    // Keeps three outcomes apart: a failed read passes its own error on, an absent record becomes
    // ErrNotExist, and text that is present is decoded.
    if (!text)
        return fail(text.error());
    if (!*text)
        return fail(errors::ErrNotExist);
    return decodeText(**text);
}

// Every record of a bucket, decoded, that `keep` accepts.
template <class T, class Keep>
Result<std::vector<T>> decodeAll(Tx& tx, const std::string& bucket,
                                 Result<T> (*decodeText)(std::string_view), Keep keep) {
    auto records = allRecords(tx, bucket);
    if (!records)
        return fail(records.error());
    std::vector<T> out;
    for (const auto& record : *records) {
        // One record that does not decode fails the whole listing; it is not skipped.
        auto value = decodeText(record.json);
        if (!value)
            return fail(value.error());
        if (keep(*value))
            out.push_back(std::move(*value));
    }
    return out;
}

// What `read` gives inside one read-only transaction.
template <class T, class Read>
Result<T> viewValue(Database& db, Read read) {
    // The transaction callback can return only success or failure, so the value leaves through
    // this variable. It is empty until read succeeds, and the final dereference relies on view()
    // failing whenever the callback fails.
    std::optional<T> out;
    auto r = db.view([&](Tx& tx) -> Result<> {
        auto value = read(tx);
        if (!value)
            return fail(value.error());
        out = std::move(*value);
        return {};
    });
    if (!r)
        return fail(r.error());
    return std::move(*out);
}

// The record key is the ID as 8 big-endian bytes, and the ID index maps that key to itself. A
// Username held by another user fails with ErrAlreadyExists.
Result<> storeUser(Tx& tx, const users::User& user) {
    std::string key = encodeUint64(user.ID);
    return saveRecord(tx, kUserBucket, key, json::write(users::ToJson(user)),
                      {{userIndexes()[0], key}, {userIndexes()[1], user.Username}});
}

// Copies one named field; false for a name that is not a stored field.
bool copyField(const users::User& from, users::User& to, std::string_view name) {
    // Names are matched exactly, including case. ID is not among them, so an update cannot move a
    // record to another key.
    if (name == "Username") {
        to.Username = from.Username;
    } else if (name == "Password") {
        to.Password = from.Password;
    } else if (name == "Scope") {
        to.Scope = from.Scope;
    } else if (name == "Locale") {
        to.Locale = from.Locale;
    } else if (name == "LockPassword") {
        to.LockPassword = from.LockPassword;
    } else if (name == "ViewMode") {
        to.ViewMode = from.ViewMode;
    } else if (name == "Perm") {
        to.Perm = from.Perm;
    } else if (name == "Commands") {
        to.Commands = from.Commands;
    } else if (name == "Sorting") {
        to.Sorting = from.Sorting;
    } else if (name == "Rules") {
        to.Rules = from.Rules;
    } else {
        return false;
    }
    return true;
}

class UsersBackend : public users::StorageBackend {
  public:
    explicit UsersBackend(std::shared_ptr<Database> db) : db_(std::move(db)), cache_(*db_) {}

    Result<users::User> GetBy(uint64_t id) override {
        // The "#" and "@" prefixes keep the two kinds of lookup apart in one map: ID 1 is "#1",
        // while a user named "1" is "@1".
        std::string cacheKey = "#" + std::to_string(id);
        if (auto cached = cache_.get(cacheKey))
            return users::User(*cached);
        // Taken before the transaction starts, as RecordCache::put requires.
        uint64_t generation = cache_.generation();
        auto user = viewValue<users::User>(*db_, [&](Tx& tx) {
            return decodeFound(getRecord(tx, kUserBucket, encodeUint64(id)), decodeUser);
        });
        // Failures are not cached, so a lookup of an unknown user goes to the database each time.
        if (user)
            cache_.put(cacheKey, generation, *user);
        return user;
    }

    Result<users::User> GetBy(std::string_view username) override {
        std::string cacheKey = "@" + std::string(username);
        if (auto cached = cache_.get(cacheKey))
            return users::User(*cached);
        uint64_t generation = cache_.generation();
        auto user = viewValue<users::User>(*db_, [&](Tx& tx) -> Result<users::User> {
            // Goes from name to record key to record. Both reads share one transaction, so a
            // rename cannot fall between them.
            auto key = lookupUnique(tx, kUserBucket, "Username", username);
            if (!key)
                return fail(key.error());
            if (!*key)
                return fail(errors::ErrNotExist);
            return decodeFound(getRecord(tx, kUserBucket, **key), decodeUser);
        });
        if (user)
            cache_.put(cacheKey, generation, *user);
        return user;
    }

    // Users come out in ascending ID order, because their keys are big-endian numbers.
    Result<std::vector<users::User>> Gets() override {
        return viewValue<std::vector<users::User>>(*db_, [](Tx& tx) {
            return decodeAll(tx, kUserBucket, decodeUser, [](const users::User&) { return true; });
        });
    }

    Result<> Save(users::User& user) override {
        // Works on a copy so that the caller's user keeps ID 0 when the transaction fails.
        users::User stored = user;
        auto r = db_->update([&](Tx& tx) -> Result<> {
            // nextId needs the metadata bucket, and on a new database nothing has created it yet.
            // saveRecord repeats the call, which then changes nothing.
            CORVELLE_TRY(prepareBucket(tx, kUserBucket));
            if (stored.ID == 0) {
                // A record saved with an explicit ID may sit above the
                // counter: never hand out an identifier that is in use.
                while (true) {
                    // Each pass moves the stored counter on by one. With the counter at 4 and a
                    // record saved explicitly as 5, the first pass finds 5 taken and the second
                    // gives 6.
                    auto id = nextId(tx, kUserBucket);
                    if (!id)
                        return fail(id.error());
                    auto taken = getRecord(tx, kUserBucket, encodeUint64(*id));
                    if (!taken)
                        return fail(taken.error());
                    if (!*taken) {
                        stored.ID = *id;
                        break;
                    }
                }
            }
            return storeUser(tx, stored);
        });
        if (!r) {
            // Compares codes, not messages, and turns the object layer's error into the one
            // callers of this interface know. Other errors pass through unchanged.
            if (r.error().code() == ErrAlreadyExists.code())
                return fail(errors::ErrExist);
            return r;
        }
        user.ID = stored.ID;
        return {};
    }

    Result<> Update(const users::User& user, const std::vector<std::string>& fields) override {
        return db_->update([&](Tx& tx) -> Result<> {
            // Starts from the stored record and lays only the named fields over it, so the other
            // fields of the argument are ignored. Reading and writing in one transaction keeps a
            // concurrent update from being lost.
            auto stored =
                decodeFound(getRecord(tx, kUserBucket, encodeUint64(user.ID)), decodeUser);
            if (!stored)
                return fail(stored.error());
            for (const auto& name : fields) {
                // An unknown name fails the transaction, so fields copied before it are not stored
                // either.
                if (!copyField(user, *stored, name)) {
                    return fail("unknown user field " + name,
                                std::make_error_code(std::errc::invalid_argument));
                }
            }
            return storeUser(tx, *stored);
        });
    }

    Result<> DeleteByID(uint64_t id) override {
        auto r = db_->update([&](Tx& tx) -> Result<> {
            return deleteRecord(tx, kUserBucket, encodeUint64(id), userIndexes());
        });
        if (!r && r.error().code() == ErrNotFound.code())
            return fail(errors::ErrNotExist);
        return r;
    }

  private:
    // Must be declared before cache_: members are initialized in this order, and cache_ is built
    // from *db_. It is also destroyed after the cache.
    std::shared_ptr<Database> db_;
    RecordCache<users::User> cache_;
};

// Keeps no cache: each call reads the links from the database, so a download count is never served
// from an older generation.
class ShareBackend : public share::StorageBackend {
  public:
    explicit ShareBackend(std::shared_ptr<Database> db) : db_(std::move(db)) {}

    Result<share::Link> GetByHash(std::string_view hash) override {
        return viewValue<share::Link>(*db_, [&](Tx& tx) {
            return decodeFound(getRecord(tx, kLinkBucket, hash), decodeLink);
        });
    }

    Result<share::Link> GetPermanent(std::string_view path, uint64_t userID) override {
        auto links = matching(path, userID);
        if (!links)
            return fail(links.error());
        for (auto& link : *links) {
            // An Expire of 0 marks a link without an end. If there are several, the first in hash
            // order is returned.
            if (link.Expire == 0)
                return std::move(link);
        }
        return fail(errors::ErrNotExist);
    }

    Result<std::vector<share::Link>> Gets(std::string_view path, uint64_t userID) override {
        auto links = matching(path, userID);
        if (!links)
            return fail(links.error());
        // No match is reported as an error, so a successful result holds at least one link.
        if (links->empty())
            return fail(errors::ErrNotExist);
        return links;
    }

    // The hash is the record key, so saving a link with a known hash replaces the old one and
    // moves its Path entry if the path changed.
    Result<> Save(const share::Link& link) override {
        return db_->update([&](Tx& tx) -> Result<> {
            return saveRecord(tx, kLinkBucket, link.Hash, json::write(share::ToJson(link)),
                              {{linkIndexes()[0], link.Hash}, {linkIndexes()[1], link.Path}});
        });
    }

    Result<> Delete(std::string_view hash) override {
        return db_->update(
            [&](Tx& tx) -> Result<> { return deleteRecord(tx, kLinkBucket, hash, linkIndexes()); });
    }

    // Checks the limit and counts in one write transaction, so that two downloads at once cannot
    // both take the last one. The outcome is carried out in a variable because the callback itself
    // must succeed for its changes to be kept.
    Result<share::Download> CountDownload(std::string_view hash, int64_t allowed,
                                          int64_t now) override {
        enum { Missing, Counted, UsedUp } outcome = Missing;
        auto r = db_->update([&](Tx& tx) -> Result<> {
            auto text = getRecord(tx, kLinkBucket, hash);
            if (!text)
                return fail(text.error());
            if (!*text)
                return {};
            auto link = decodeLink(**text);
            if (!link)
                return fail(link.error());
            // An expired link is deleted but outcome stays Missing, so the caller sees
            // ErrNotExist. Returning that error from in here would roll the deletion back.
            if (share::Expired(*link, now)) {
                return deleteRecord(tx, kLinkBucket, hash, linkIndexes());
            }
            // With allowed at 2, the first two calls raise the count to 1 and 2; the third finds 2
            // >= 2, deletes the link and reports UsedUp. An allowed of 0 uses the link up on the
            // first call.
            if (link->DownloadCount >= allowed) {
                outcome = UsedUp;
                return deleteRecord(tx, kLinkBucket, hash, linkIndexes());
            }
            ++link->DownloadCount;
            outcome = Counted;
            return saveRecord(tx, kLinkBucket, link->Hash, json::write(share::ToJson(*link)),
                              {{linkIndexes()[0], link->Hash}, {linkIndexes()[1], link->Path}});
        });
        if (!r)
            return fail(r.error());
        if (outcome == Missing)
            return fail(errors::ErrNotExist);
        return outcome == Counted ? share::Download::Counted : share::Download::UsedUp;
    }

  private:
    // Links of the user for exactly path, in hash order.
    Result<std::vector<share::Link>> matching(std::string_view path, uint64_t userID) {
        // Reads and decodes every link, whoever owns it, so the cost grows with the total number
        // of links. The path is compared as plain text: "/a" matches neither "/a/" nor "/a/b".
        return viewValue<std::vector<share::Link>>(*db_, [&](Tx& tx) {
            return decodeAll(tx, kLinkBucket, decodeLink, [&](const share::Link& link) {
                return link.Path == path && link.UserID == userID;
            });
        });
    }

    std::shared_ptr<Database> db_;
};

// A record stored under a fixed key of "config".
template <class T>
Result<T> getConfig(Database& db, std::string_view key,
                    Result<T> (*fromJson)(const nlohmann::json&)) {
    // The key also serves as the record's name in decode errors, as in "decode settings".
    return viewValue<T>(db, [&](Tx& tx) -> Result<T> {
        auto text = getValue(tx, kConfigBucket, key);
        if (!text)
            return fail(text.error());
        if (!*text)
            return fail(errors::ErrNotExist);
        return decode<T>(**text, key, fromJson);
    });
}

Result<> putConfig(Database& db, std::string_view key, const std::string& json) {
    return db.update([&](Tx& tx) -> Result<> { return setValue(tx, kConfigBucket, key, json); });
}

class SettingsBackend : public settings::StorageBackend {
  public:
    explicit SettingsBackend(std::shared_ptr<Database> db) : db_(std::move(db)), cache_(*db_) {}

    Result<settings::Settings> Get() override {
        // Copies the shared record, for callers that want one they can change.
        auto shared = GetShared();
        if (!shared)
            return fail(shared.error());
        return settings::Settings(**shared);
    }

    Result<std::shared_ptr<const settings::Settings>> GetShared() override {
        // There is a single settings record, so one fixed cache key is enough.
        if (auto cached = cache_.get(""))
            return cached;
        uint64_t generation = cache_.generation();
        auto settings = getConfig<settings::Settings>(*db_, "settings", settings::SettingsFromJson);
        if (!settings)
            return fail(settings.error());
        // Has to come before the move below, since put() copies the value. If a write came in
        // between, put() keeps nothing, and the caller still gets the record as it was read.
        cache_.put("", generation, *settings);
        return std::make_shared<const settings::Settings>(std::move(*settings));
    }

    Result<> Save(const settings::Settings& record) override {
        return putConfig(*db_, "settings", json::write(settings::ToJson(record)));
    }

  private:
    std::shared_ptr<Database> db_;
    RecordCache<settings::Settings> cache_;
};

// Reads and decodes its record on each Get, without a cache.
class VantorBackend : public vantor::StorageBackend {
  public:
    explicit VantorBackend(std::shared_ptr<Database> db) : db_(std::move(db)) {}

    Result<vantor::Settings> Get() override {
        return getConfig<vantor::Settings>(*db_, "vantor", vantor::SettingsFromJson);
    }

    Result<> Save(const vantor::Settings& record) override {
        return putConfig(*db_, "vantor", json::write(vantor::ToJson(record)));
    }

  private:
    std::shared_ptr<Database> db_;
};

}  // namespace

// Expects a non-null db, which the backends then share, so it stays open as long as one of them
// lives. A failure in either write returns the error and no Storage.
Result<Storage> NewStorage(std::shared_ptr<Database> db) {
    CORVELLE_TRY(initObjectLayer(*db));
    Storage storage{
        std::make_shared<users::Storage>(std::make_shared<UsersBackend>(db)),
        std::make_shared<share::Storage>(std::make_shared<ShareBackend>(db)),
        std::make_shared<settings::Storage>(std::make_shared<SettingsBackend>(db)),
        std::make_shared<vantor::Storage>(std::make_shared<VantorBackend>(db)),
    };
    // Stored as the JSON number 2 and written again on every call. It is separate from the object
    // layer's own version in "__storm_db".
    CORVELLE_TRY(putConfig(*db, "version", "2"));
    return storage;
}

}  // namespace corvelle::fm::storage
