/*
 * Builds JSON records with secondary indexes out of plain nested buckets. saveRecord checks the
 * bucket's codec, brings each index in step through updateIndex and then writes the record;
 * deleteRecord takes the index entries away before the record. Index and metadata buckets sit
 * inside the record bucket, next to the records themselves. The functions share no state but the
 * transaction, so a record and its indexes change together or not at all.
 */
#include "Process/filemanager/storage/object.h"

namespace corvelle::fm::storage {

namespace {

class Category : public std::error_category {
  public:
    const char* name() const noexcept override { return "storage"; }
    std::string message(int value) const override {
        switch (static_cast<ObjectErrc>(value)) {
            case ObjectErrc::NotFound:
                return "not found";
            case ObjectErrc::AlreadyExists:
                return "already exists";
            case ObjectErrc::IncompatibleCodec:
                return "the selected codec is incompatible with this bucket";
        }
        // Reached for a number that is no enumerator, such as 0. Without a default case the
        // compiler can warn when a new enumerator is left out above.
        return "storage error";
    }
};

// Error codes compare equal only when they share the same category object, hence the single
// instance. Being built on first use, it is ready when the Error constants below are initialized.
const std::error_category& category() {
    static const Category instance;
    return instance;
}

Error make(ObjectErrc code) {
    return Error(category().message(static_cast<int>(code)), code);
}

BucketPath indexBucket(const std::string& bucket, const std::string& field) {
    return {bucket, std::string(kIndexPrefix) + field};
}

// For bucket "Link" and field "Path" this is Link / __storm_index_Path / storm__ids, one level
// below the index itself.
BucketPath listIds(const std::string& bucket, const std::string& field) {
    return {bucket, std::string(kIndexPrefix) + field, std::string(kListIdsBucket)};
}

// The record key at the end lets many records share a value: path "/a" gives "/a__x1" for key "x1"
// and "/a__x2" for key "x2".
std::string compositeKey(std::string_view value, std::string_view key) {
    std::string out(value);
    out += "__";
    out += key;
    return out;
}

// Removes the unique index entries that point at key.
Result<> removeUnique(Tx& tx, const BucketPath& index, std::string_view key) {
    // A unique index is keyed by value and has no reverse map, so finding a record's entry means
    // reading the whole index.
    auto entries = tx.entries(index);
    if (!entries)
        return fail(entries.error());
    for (const auto& entry : *entries) {
        if (entry.value && *entry.value == key)
            CORVELLE_TRY(tx.del(index, entry.key));
    }
    return {};
}

// Removes the list index entry of key (and its "storm__ids" entry).
Result<> removeList(Tx& tx, const std::string& bucket, const std::string& field,
                    std::string_view key) {
    BucketPath ids = listIds(bucket, field);
    // The reverse map gives the composite key directly, with no scan. A record that was never
    // indexed has no entry, which counts as success.
    auto old = tx.get(ids, key);
    if (!old)
        return fail(old.error());
    if (!*old)
        return {};
    CORVELLE_TRY(tx.del(indexBucket(bucket, field), **old));
    return tx.del(ids, key);
}

// Moves one index from whatever it holds for key to the new value. An empty value only removes the
// old entry.
Result<> updateIndex(Tx& tx, const std::string& bucket, std::string_view key,
                     const IndexValue& index) {
    BucketPath idx = indexBucket(bucket, index.def.field);
    if (index.def.kind == IndexKind::Unique) {
        CORVELLE_TRY(tx.createBucketIfNotExists(idx));
        if (index.value.empty())
            return removeUnique(tx, idx, key);
        auto current = tx.get(idx, index.value);
        if (!current)
            return fail(current.error());
        // The same key means the entry is right already; another key means the value is taken, as
        // when a second user asks for the name "ann".
        if (*current) {
            if (**current == key)
                return {};
            return fail(ErrAlreadyExists);
        }
        // On a rename from "ann" to "bob" the "ann" entry has to go first, or a lookup of "ann"
        // would still lead to this record.
        CORVELLE_TRY(removeUnique(tx, idx, key));
        return tx.put(idx, index.value, key);
    }
    BucketPath ids = listIds(bucket, index.def.field);
    // Names the innermost bucket only; the writes to idx below rely on this call creating the
    // parent too.
    CORVELLE_TRY(tx.createBucketIfNotExists(ids));
    if (index.value.empty())
        return removeList(tx, bucket, index.def.field, key);
    std::string composite = compositeKey(index.value, key);
    auto old = tx.get(ids, key);
    if (!old)
        return fail(old.error());
    // Saving a record whose indexed value has not changed ends here without a write.
    if (*old && **old == composite)
        return {};
    // Only the old composite entry needs deleting, since the last put overwrites the reverse entry
    // in place.
    if (*old)
        CORVELLE_TRY(tx.del(idx, **old));
    CORVELLE_TRY(tx.put(idx, composite, key));
    return tx.put(ids, key, composite);
}

}  // namespace

std::error_code make_error_code(ObjectErrc code) {
    return {static_cast<int>(code), category()};
}

const Error ErrNotFound = make(ObjectErrc::NotFound);
const Error ErrAlreadyExists = make(ObjectErrc::AlreadyExists);
const Error ErrIncompatibleCodec = make(ObjectErrc::IncompatibleCodec);

// Fills the bytes from the last to the first: 258 ends in 01 02. With the high byte first, the
// byte order of keys is also their numeric order.
std::string encodeUint64(uint64_t value) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    return out;
}

std::optional<uint64_t> decodeUint64(std::string_view bytes) {
    if (bytes.size() != 8)
        return std::nullopt;
    uint64_t value = 0;
    // The cast prevents sign extension; a byte of 0xff in a signed char would otherwise set all
    // the higher bits.
    for (char c : bytes)
        value = (value << 8) | static_cast<unsigned char>(c);
    return value;
}

Result<> prepareBucket(Tx& tx, const std::string& bucket) {
    BucketPath meta{bucket, std::string(kMetadataBucket)};
    CORVELLE_TRY(tx.createBucketIfNotExists(meta));
    auto codec = tx.get(meta, kCodecKey);
    if (!codec)
        return fail(codec.error());
    // A bucket without a codec entry is claimed for this one; a different codec fails before any
    // record is written.
    if (!*codec)
        return tx.put(meta, kCodecKey, kCodecName);
    if (**codec != kCodecName)
        return fail(ErrIncompatibleCodec);
    return {};
}

// Needs the metadata bucket that prepareBucket creates, so call that first. The counter is stored
// in the same transaction, and a rollback therefore gives the number back.
Result<uint64_t> nextId(Tx& tx, const std::string& bucket) {
    BucketPath meta{bucket, std::string(kMetadataBucket)};
    auto counter = tx.get(meta, kCounterKey);
    if (!counter)
        return fail(counter.error());
    uint64_t next = 1;
    if (*counter) {
        auto last = decodeUint64(**counter);
        if (!last)
            return fail("database holds a malformed " + std::string(kCounterKey) + " in " + bucket);
        next = *last + 1;
    }
    CORVELLE_TRY(tx.put(meta, kCounterKey, encodeUint64(next)));
    return next;
}

Result<> saveRecord(Tx& tx, const std::string& bucket, std::string_view key, std::string_view json,
                    const std::vector<IndexValue>& indexes) {
    CORVELLE_TRY(prepareBucket(tx, bucket));
    for (const auto& index : indexes)
        CORVELLE_TRY(updateIndex(tx, bucket, key, index));
    return tx.put({bucket}, key, json);
}

Result<> deleteRecord(Tx& tx, const std::string& bucket, std::string_view key,
                      const std::vector<IndexDef>& indexes) {
    // Checked before anything is removed, so that an absent record is reported instead of passing
    // as a deletion.
    auto existing = tx.get({bucket}, key);
    if (!existing)
        return fail(existing.error());
    if (!*existing)
        return fail(ErrNotFound);
    for (const auto& def : indexes) {
        if (def.kind == IndexKind::Unique) {
            CORVELLE_TRY(removeUnique(tx, indexBucket(bucket, def.field), key));
        } else {
            // The nested bucket exists once a record has been saved with this index; until then
            // there is nothing to remove.
            auto exists = tx.bucketExists(listIds(bucket, def.field));
            if (!exists)
                return fail(exists.error());
            if (*exists)
                CORVELLE_TRY(removeList(tx, bucket, def.field, key));
        }
    }
    return tx.del({bucket}, key);
}

Result<std::optional<std::string>> getRecord(Tx& tx, const std::string& bucket,
                                             std::string_view key) {
    return tx.get({bucket}, key);
}

Result<std::optional<std::string>> lookupUnique(Tx& tx, const std::string& bucket,
                                                const std::string& field, std::string_view value) {
    // Empty values are never indexed, so the answer is known without a read.
    if (value.empty())
        return std::optional<std::string>();
    return tx.get(indexBucket(bucket, field), value);
}

Result<std::vector<Record>> allRecords(Tx& tx, const std::string& bucket) {
    auto entries = tx.entries({bucket});
    if (!entries)
        return fail(entries.error());
    std::vector<Record> out;
    for (auto& entry : *entries) {
        if (entry.value)
            out.push_back({std::move(entry.key), std::move(*entry.value)});
    }
    return out;
}

Result<> setValue(Tx& tx, const std::string& bucket, std::string_view key, std::string_view json) {
    CORVELLE_TRY(prepareBucket(tx, bucket));
    return tx.put({bucket}, key, json);
}

Result<std::optional<std::string>> getValue(Tx& tx, const std::string& bucket,
                                            std::string_view key) {
    return tx.get({bucket}, key);
}

Result<> initObjectLayer(Database& db) {
    return db.update([](Tx& tx) -> Result<> {
        auto version = getValue(tx, "__storm_db", "version");
        if (!version)
            return fail(version.error());
        // Values are JSON text: the version is stored with its quotes, and an empty JSON string is
        // two quote characters. That form and a value of no bytes both count as unset.
        if (*version && !(*version)->empty() && **version != "\"\"")
            return {};
        return setValue(tx, "__storm_db", "version", "\"2.0.0\"");
    });
}

}  // namespace corvelle::fm::storage
