// File descriptions: one file or directory of a user's tree as the file
// manager's API shows it (name, size, time, mode, a coarse type for the front
// end's viewers, optionally the content, a directory's listing, video
// subtitles and checksums). Every file access goes through the scoped
// filesystem the description was made from.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Process/filemanager/files/type_cache.h"
#include "Process/filemanager/scopedfs/scopedfs.h"
#include "Process/filemanager/users/users.h"
#include "common/json.h"
#include "common/result.h"

namespace corvelle::fm::files {

// How a listing is sorted: By "name", "size" or "modified"; the same record
// is stored per user.
using Sorting = users::Sorting;

// The access check: whether a path inside the scope may be shown and used.
// An empty checker allows every path.
using Checker = std::function<bool(std::string_view path)>;

// Bits of the mode word (the low 9 bits are the permission bits).
inline constexpr uint32_t ModeDir = 1u << 31;
inline constexpr uint32_t ModeAppend = 1u << 30;
inline constexpr uint32_t ModeExclusive = 1u << 29;
inline constexpr uint32_t ModeTemporary = 1u << 28;
inline constexpr uint32_t ModeSymlink = 1u << 27;
inline constexpr uint32_t ModeDevice = 1u << 26;
inline constexpr uint32_t ModeNamedPipe = 1u << 25;
inline constexpr uint32_t ModeSocket = 1u << 24;
inline constexpr uint32_t ModeSetuid = 1u << 23;
inline constexpr uint32_t ModeSetgid = 1u << 22;
inline constexpr uint32_t ModeCharDevice = 1u << 21;
inline constexpr uint32_t ModeSticky = 1u << 20;
inline constexpr uint32_t ModeIrregular = 1u << 19;
inline constexpr uint32_t ModePerm = 0777;

// The mode word of a stat result.
uint32_t ModeWord(const struct stat& st);

// Content is loaded, and sniffed text accepted, up to this size.
inline constexpr int64_t kMaxTextSize = 10 * 1024 * 1024;

// One entry of a listing: a child as the API shows it. Listings never load
// content or checksums.
struct Entry {
    std::string Name;
    int64_t Size = 0;
    std::chrono::system_clock::time_point ModTime;
    uint32_t Mode = 0;  // the mode word
    bool IsDir = false;
    std::string Type;  // as FileInfo::Type
    std::vector<std::string> Subtitles;
};

struct Listing {
    std::string Dir;           // the directory's path, cleaned ("/" or "/a/b")
    std::vector<Entry> Items;  // visible children
    int NumDirs = 0;
    int NumFiles = 0;
    files::Sorting Sorting;
    // Whether everything shown was read from the folder's own entries: false
    // when it holds a symbolic link (shown as its target, which can change
    // elsewhere) or a file with other names (which can change through them).
    bool SelfContained = true;

    // The path of a child inside the scope (absolute, whatever form the
    // directory's own path was given in).
    std::string PathOf(const Entry& entry) const;

    // Reorders Items by Sorting.
    void ApplySort();
};

struct FileInfo {
    std::shared_ptr<scopedfs::FileSystem> Fs;  // not serialised
    std::optional<files::Listing> Listing;     // a directory read with expansion
    std::string Path;                          // inside the scope, as requested
    std::string Name;
    int64_t Size = 0;
    std::string Extension;  // with its dot, case kept
    std::chrono::system_clock::time_point ModTime;
    uint32_t Mode = 0;  // the mode word
    bool IsDir = false;
    std::string Type;  // "video", "audio", "image", "text", "blob", "compress", ...
    std::vector<std::string> Subtitles;
    std::string Content;
    std::map<std::string, std::string> Checksums;  // algorithm -> lowercase hex

    // Computes one digest ("md5", "sha1", "sha256" or "sha512") of the file,
    // streamed, into Checksums. A directory fails with ErrIsDirectory, any
    // other name with ErrInvalidOption.
    Result<> Checksum(std::string_view algorithm);
};

struct FileOptions {
    std::shared_ptr<scopedfs::FileSystem> Fs;
    std::string Path;
    bool Expand = false;  // read a directory's listing, or type a file and load its content
    files::Checker Checker;
    // Where a listing finds and keeps the types it got by opening files;
    // none: every file is opened.
    TypeCache* Types = nullptr;
};

// Describes one path. A path the checker denies fails with "permission
// denied" before the filesystem is touched; a missing one with the
// filesystem's error. With Expand, a directory gets its (unsorted) listing
// and a file its type and, for text, its content.
Result<FileInfo> NewFileInfo(const FileOptions& options);

// The record as JSON: listing keys lifted into the object, "items" never
// null, empty subtitles, content and checksums left out.
json::Ordered ToJson(const FileInfo& info);

// Receives the JSON text of a record piece by piece.
using JsonSink = std::function<Result<>(std::string_view piece)>;

// A listing's text is handed on in pieces of about this size.
inline constexpr size_t kJsonPiece = 64 * 1024;

// Writes the text json::write gives for ToJson(info) without building the
// tree or the whole text first: a listing of many thousands of items goes
// out in pieces of about kJsonPiece bytes (at least one piece, each at most
// kJsonPiece plus one item). A failure of write ends the writing with it.
Result<> WriteJson(const FileInfo& info, const JsonSink& write);

// A file time as the records show it.
std::chrono::system_clock::time_point TimeOf(const struct timespec& ts);

// RFC 3339 in the local time zone with up to nine fractional digits,
// trailing zeros dropped ("Z" for UTC).
std::string FormatTime(std::chrono::system_clock::time_point t);

// The extension of a name: from its last dot on; empty without a dot.
std::string Ext(std::string_view name);

// The MIME type registered for an extension (".png"): the exact extension
// first, then its lower-case form; empty when none is. The built-in table is
// extended by the system's mime.types files.
std::string TypeByExtension(std::string_view ext);

// The MIME type of data by the WHATWG MIME Sniffing algorithm, looking at
// up to 512 bytes; "application/octet-stream" when nothing else fits.
std::string DetectContentType(std::string_view data);

// Lower-case form of UTF-8 text (invalid bytes are kept).
std::string ToLower(std::string_view text);

}  // namespace corvelle::fm::files
