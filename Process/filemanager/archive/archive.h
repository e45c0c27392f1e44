// Streaming archive writers: ZIP, tar, and tar inside gzip, bzip2, xz, the
// LZ4 frame format or the Snappy framing format.
//
// Archives are produced while they are written: each entry's content is read
// from its file through a fixed buffer and handed on, compressed, to the sink
// in pieces of at most kFlushSize bytes. Nothing is kept beyond the current
// buffers (no temporary file, no whole file or archive in memory).
//
// gzip, bzip2, xz and LZ4 are compressed on the threads of
// CompressPool::shared() as well as the writing thread (see ParallelStream and
// block_codecs.h): a few blocks per archive are in flight at most (128 KiB for
// gzip, 256 KiB for LZ4, 480 KB for bzip2, 1 MiB for xz), and the sink is
// still called on the writing thread only.
//
// ZIP entries are deflated at the default level, except regular files whose
// lower-cased extension names content that is compressed already (see
// storedInZip), which are stored. Directories are stored with a name ending in
// "/"; other special files get a header and no content. Sizes beyond 4 GiB and
// more than 65,535 entries use the ZIP64 extensions. Tar archives use ustar
// headers with pax extended headers where ustar cannot hold a name or value
// (long or non-ASCII names, large sizes).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Process/filemanager/scopedfs/scopedfs.h"
#include "common/result.h"

namespace corvelle::fm::archive {

enum class Format { Zip, Tar, TarGz, TarBz2, TarXz, TarLz4, TarSz };

// The format a download asks for with the query value `algo` (exact,
// case-sensitive): empty, "zip" or "true" ZIP; "tar", "targz", "tarbz2",
// "tarxz", "tarlz4", "tarsz". Anything else fails with "format not implemented".
Result<Format> ParseFormat(std::string_view algo);

// ".zip", ".tar", ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.lz4", ".tar.sz".
std::string_view Extension(Format format);

// The media type that sniffing the archive's first bytes gives: ZIP
// "application/zip", gzip "application/x-gzip", the others
// "application/octet-stream".
std::string_view ContentType(Format format);

// Whether a ZIP entry of this name is stored rather than deflated.
bool storedInZip(std::string_view name);

// Receives the archive's bytes in order; a failure ends the archive.
using Sink = std::function<Result<>(std::string_view)>;

inline constexpr size_t kFlushSize = 64 * 1024;

class Writer {
  public:
    static Result<std::unique_ptr<Writer>> Open(Format format, Sink sink);
    // Without Close, the archive is left unfinished (no trailer).
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Writes one entry named `name` (a slash path without a leading "/";
    // directories get a trailing "/") from `info`: type, permission bits,
    // modification time, and for a regular file its size. A regular file's
    // content is read from `content`, exactly info.st_size bytes: a file that
    // ends sooner fails, bytes beyond are left out. Failures carry the name:
    // "<name>: making header: ..." or "<name>: copying contents: ...".
    Result<> Add(std::string_view name, const struct stat& info, scopedfs::File* content);

    // Writes the trailer and hands the last bytes to the sink.
    Result<> Close();

  private:
    struct Impl;
    explicit Writer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// CRC-32C (Castagnoli) of data, continuing from crc (0 to start).
uint32_t crc32c(uint32_t crc, const void* data, size_t size);

// The Snappy framing format: a stream identifier, then chunks of at most
// 65,536 input bytes, each compressed with Snappy (stored as is when that
// saves less than an eighth) and checked by its masked CRC-32C.
class SnappyFramer {
  public:
    explicit SnappyFramer(std::function<Result<>(std::string_view)> out);
    Result<> write(std::string_view data);
    // Emits the last, partial chunk.
    Result<> close();

  private:
    Result<> emitChunk();

    std::function<Result<>(std::string_view)> out_;
    std::string pending_;
    std::string frame_;
    bool started_ = false;
};

}  // namespace corvelle::fm::archive
