// The object layer over the bucket store: JSON records in a bucket per record
// kind, each bucket with a "__storm_metadata" bucket ("codec" = json, and for
// counted kinds "IDcounter"), and secondary indexes in nested buckets:
//
//   unique index "__storm_index_<Field>": field value -> record key
//   list index   "__storm_index_<Field>": value "__" record key -> record key,
//                with a nested "storm__ids" bucket: record key -> composite key
//
// Every function runs inside the caller's transaction; a failed write leaves
// the transaction to be rolled back by the caller (Database::update does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Process/filemanager/storage/database.h"
#include "common/result.h"

namespace corvelle::fm::storage {

enum class ObjectErrc {
    NotFound = 1,       // "not found"
    AlreadyExists,      // "already exists"
    IncompatibleCodec,  // "the selected codec is incompatible with this bucket"
};
std::error_code make_error_code(ObjectErrc code);

extern const Error ErrNotFound;
extern const Error ErrAlreadyExists;
extern const Error ErrIncompatibleCodec;

inline constexpr std::string_view kMetadataBucket = "__storm_metadata";
inline constexpr std::string_view kCodecKey = "codec";
inline constexpr std::string_view kCodecName = "json";
inline constexpr std::string_view kCounterKey = "IDcounter";
inline constexpr std::string_view kIndexPrefix = "__storm_index_";
inline constexpr std::string_view kListIdsBucket = "storm__ids";

// 8 bytes, big-endian.
std::string encodeUint64(uint64_t value);
// The value of an 8-byte key; nullopt for any other length.
std::optional<uint64_t> decodeUint64(std::string_view bytes);

enum class IndexKind { Unique, List };

struct IndexDef {
    std::string field;  // record field name, e.g. "Username"
    IndexKind kind;
};

// The value a record holds for one index (empty: not indexed).
struct IndexValue {
    IndexDef def;
    std::string value;
};

// Creates the bucket and its metadata bucket when missing and checks (or
// sets) its codec.
Result<> prepareBucket(Tx& tx, const std::string& bucket);

// Gives the next identifier of a counted bucket: "IDcounter" + 1 (1 when there
// is no counter yet), stored back as the new counter.
Result<uint64_t> nextId(Tx& tx, const std::string& bucket);

// Stores a whole record under key, keeping every index in step. A unique
// value already held by another record fails with ErrAlreadyExists.
Result<> saveRecord(Tx& tx, const std::string& bucket, std::string_view key, std::string_view json,
                    const std::vector<IndexValue>& indexes);

// Removes a record and its index entries. A missing bucket or record fails
// with ErrNotFound.
Result<> deleteRecord(Tx& tx, const std::string& bucket, std::string_view key,
                      const std::vector<IndexDef>& indexes);

// The record stored under key, nullopt when there is none.
Result<std::optional<std::string>> getRecord(Tx& tx, const std::string& bucket,
                                             std::string_view key);

// The record key that a unique index maps value to, nullopt when none.
Result<std::optional<std::string>> lookupUnique(Tx& tx, const std::string& bucket,
                                                const std::string& field, std::string_view value);

// Every record of the bucket in key order (nested buckets are skipped).
struct Record {
    std::string key;
    std::string json;
};
Result<std::vector<Record>> allRecords(Tx& tx, const std::string& bucket);

// A single value under a fixed key of a plain bucket ("config", "__storm_db"),
// written after the same codec check as records.
Result<> setValue(Tx& tx, const std::string& bucket, std::string_view key, std::string_view json);
Result<std::optional<std::string>> getValue(Tx& tx, const std::string& bucket,
                                            std::string_view key);

// Run once when a database is opened: "__storm_db"/"version" = "2.0.0" unless
// it holds a non-empty text already.
Result<> initObjectLayer(Database& db);

}  // namespace corvelle::fm::storage

template <>
struct std::is_error_code_enum<corvelle::fm::storage::ObjectErrc> : std::true_type {};
