/*
 * Turns files and directories into a ZIP or tar stream, handed to a sink as it is made. libarchive
 * builds the container and passes its bytes to Impl::writeCallback; Impl::emit then sends them to
 * the block compressor, to the Snappy framer or straight on, and Impl::toOut gathers the result
 * into pieces for the sink. A Writer is used in the order Open, Add per entry, Close, and Close
 * ends the stages in the direction the data flows. A sink failure is kept in Impl::sinkError,
 * which makes emit refuse further bytes and supplies the error text.
 */
#include "Process/filemanager/archive/archive.h"

#include "Process/filemanager/archive/block_codecs.h"
#include "Process/filemanager/archive/libarchive.h"

#include <nmmintrin.h>
#include <snappy.h>

#include <locale.h>
#include <clocale>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace corvelle::fm::archive {

Result<Format> ParseFormat(std::string_view algo) {
    if (algo.empty() || algo == "zip" || algo == "true")
        return Format::Zip;
    if (algo == "tar")
        return Format::Tar;
    if (algo == "targz")
        return Format::TarGz;
    if (algo == "tarbz2")
        return Format::TarBz2;
    if (algo == "tarxz")
        return Format::TarXz;
    if (algo == "tarlz4")
        return Format::TarLz4;
    if (algo == "tarsz")
        return Format::TarSz;
    return fail("format not implemented");
}

std::string_view Extension(Format format) {
    switch (format) {
        case Format::Zip:
            return ".zip";
        case Format::Tar:
            return ".tar";
        case Format::TarGz:
            return ".tar.gz";
        case Format::TarBz2:
            return ".tar.bz2";
        case Format::TarXz:
            return ".tar.xz";
        case Format::TarLz4:
            return ".tar.lz4";
        case Format::TarSz:
            return ".tar.sz";
    }
    // Reached only by a value outside the enumerators, since the switch handles all seven.
    return "";
}

std::string_view ContentType(Format format) {
    switch (format) {
        case Format::Zip:
            return "application/zip";
        case Format::TarGz:
            return "application/x-gzip";
        default:
            return "application/octet-stream";
    }
}

// Only the last extension counts: "x.tar.GZ" gives ".gz" and is stored, "a.jpg.txt" gives ".txt"
// and is deflated.
bool storedInZip(std::string_view name) {
    static constexpr std::array<std::string_view, 32> kStored = {
        ".7z",   ".avi",  ".br",   ".bz2", ".cab",  ".docx", ".gif", ".gz",
        ".jar",  ".jpeg", ".jpg",  ".lz",  ".lz4",  ".lzma", ".m4v", ".mov",
        ".mp3",  ".mp4",  ".mpeg", ".mpg", ".png",  ".pptx", ".rar", ".sz",
        ".tbz2", ".tgz",  ".tsz",  ".txz", ".xlsx", ".xz",   ".zip", ".zipx"};
    // The directory part is cut off first, so that the dot in "dir.jpg/readme" is not taken for an
    // extension.
    auto slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    std::string ext(base.substr(dot));
    // tolower is undefined for negative values, so bytes above 0x7f must arrive as unsigned char.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(kStored.begin(), kStored.end(), ext) != kStored.end();
}

// ---- CRC-32C ----

namespace {

// Entry i is what eight single-bit steps with the reflected CRC-32C polynomial make of the byte i.
// For i = 128, seven shifts leave 1 and the eighth gives 0x82F63B78.
std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        table[i] = c;
    }
    return table;
}

// Works on the inverted state that crc32c passes in, one byte per step. It must give the same
// result as crc32cHardware, since the processor decides which of them runs.
uint32_t crc32cTable(uint32_t crc, const unsigned char* p, size_t n) {
    static const auto table = makeCrcTable();
    for (size_t i = 0; i < n; ++i)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

// The target attribute permits SSE4.2 instructions in this function alone, whatever the rest is
// built for. Call it only after the processor check in crc32c; elsewhere the instruction would be
// illegal.
__attribute__((target("sse4.2"))) uint32_t crc32cHardware(uint32_t crc, const unsigned char* p,
                                                          size_t n) {
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t word;
        // p may have any alignment, so the word is copied rather than read through a cast pointer.
        __builtin_memcpy(&word, p, 8);
        c = _mm_crc32_u64(c, word);
        p += 8;
        n -= 8;
    }
    // The 64-bit instruction leaves its CRC in the low 32 bits, so the cast loses nothing. At most
    // seven bytes remain for the loop below.
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n > 0) {
        c32 = _mm_crc32_u8(c32, *p++);
        --n;
    }
    return c32;
}

}  // namespace

// The state is inverted on entry and on return. The two inversions cancel between calls, so
// feeding one result into the next call equals a single pass, and a size of 0 returns crc
// unchanged.
uint32_t crc32c(uint32_t crc, const void* data, size_t size) {
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    auto p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    crc = hardware ? crc32cHardware(crc, p, size) : crc32cTable(crc, p, size);
    return ~crc;
}

// ---- Snappy framing ----

namespace {

constexpr size_t kSnappyChunk = 65536;
// Contains zero bytes, so its length comes from sizeof, less one for the terminating NUL: 10
// bytes.
constexpr char kStreamIdentifier[] = "\xff\x06\x00\x00sNaPpY";

// Rotates the CRC right by 15 bits and adds a constant modulo 2^32, as the framing format asks. A
// CRC of 1 becomes 0x20000 and then 0xa284ead8.
uint32_t maskedCrc(std::string_view data) {
    uint32_t c = crc32c(0, data.data(), data.size());
    return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// Least significant byte first; higher bytes that do not fit are dropped. 65,540 in three bytes is
// 04 00 01.
void putLe(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

SnappyFramer::SnappyFramer(std::function<Result<>(std::string_view)> out) : out_(std::move(out)) {
    pending_.reserve(kSnappyChunk);
}

// A chunk leaves as soon as it is full, so after a successful call pending_ is shorter than
// kSnappyChunk and the next one has room to take at least one byte.
Result<> SnappyFramer::write(std::string_view data) {
    if (!started_) {
        started_ = true;
        CORVELLE_TRY(out_(std::string_view(kStreamIdentifier, sizeof kStreamIdentifier - 1)));
    }
    while (!data.empty()) {
        size_t take = std::min(data.size(), kSnappyChunk - pending_.size());
        pending_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (pending_.size() == kSnappyChunk)
            CORVELLE_TRY(emitChunk());
    }
    return {};
}

// An empty stream still needs its identifier, hence the same start as in write. Input that ended
// exactly on a chunk boundary leaves nothing pending and adds no empty chunk.
Result<> SnappyFramer::close() {
    if (!started_) {
        started_ = true;
        CORVELLE_TRY(out_(std::string_view(kStreamIdentifier, sizeof kStreamIdentifier - 1)));
    }
    if (!pending_.empty())
        CORVELLE_TRY(emitChunk());
    return {};
}

Result<> SnappyFramer::emitChunk() {
    size_t maxLength = snappy::MaxCompressedLength(pending_.size());
    // RawCompress does not check the room it has, so frame_ is sized for the worst case. The first
    // 8 bytes stay free for the header: type (1), length (3) and CRC (4).
    frame_.resize(8 + maxLength);
    size_t compressed = 0;
    snappy::RawCompress(pending_.data(), pending_.size(), frame_.data() + 8, &compressed);
    std::string head;
    // The checksum covers the uncompressed bytes, whichever chunk type is chosen below.
    uint32_t crc = maskedCrc(pending_);
    // A full chunk must shrink below 65,536 - 8,192 = 57,344 bytes to be sent compressed.
    if (compressed < pending_.size() - pending_.size() / 8) {
        head.push_back('\x00');
        // The length counts the 4 CRC bytes as well as the data, but not the type and length
        // fields themselves.
        putLe(head, static_cast<uint32_t>(compressed + 4), 3);
        putLe(head, crc, 4);
        std::copy(head.begin(), head.end(), frame_.begin());
        frame_.resize(8 + compressed);
        CORVELLE_TRY(out_(frame_));
    } else {
        head.push_back('\x01');
        putLe(head, static_cast<uint32_t>(pending_.size() + 4), 3);
        putLe(head, crc, 4);
        CORVELLE_TRY(out_(head));
        CORVELLE_TRY(out_(pending_));
    }
    pending_.clear();
    return {};
}

// ---- Writer ----

namespace {

// Entry names are UTF-8 bytes as they come from the filesystem. libarchive
// converts names through the calling thread's locale, so each call into it
// runs with a UTF-8 character type on this thread only.
class Utf8Locale {
  public:
    Utf8Locale() {
        // Made once and shared by all threads. If the system lacks this locale, previous_ stays
        // null and the thread's own locale remains in force.
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        if (utf8 != nullptr)
            previous_ = uselocale(utf8);
    }
    ~Utf8Locale() {
        if (previous_ != nullptr)
            uselocale(previous_);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

  private:
    locale_t previous_ = nullptr;
};

}  // namespace

// Must keep its address: libarchive holds a pointer to it as client data, and the output callbacks
// capture it. Moving the unique_ptr that owns it is fine, moving the object is not.
struct Writer::Impl {
    Format format;
    Sink sink;
    const LibArchive* lib = nullptr;
    struct archive* a = nullptr;
    std::string out;  // bytes waiting for the sink
    std::optional<SnappyFramer> snappy;
    std::unique_ptr<ParallelStream> parallel;  // gzip, bzip2, xz, LZ4: compressed on every core
    // Kept because the callback can only tell libarchive that writing failed, not why.
    std::optional<Error> sinkError;
    bool abandoned = false;  // being freed: output goes nowhere
    std::vector<char> buffer = std::vector<char>(kFlushSize);

    ~Impl() {
        // An unfinished compressed stream is dropped first: its blocks still
        // waiting for a thread are skipped. What libarchive writes when it is
        // freed (the trailer of an archive never closed) goes nowhere, but it
        // is taken as written: libarchive gives back an entry's compressor
        // only when finishing the entry succeeds.
        parallel.reset();
        abandoned = true;
        if (a != nullptr)
            lib->archive_write_free(a);
    }

    // Compressed blocks go to toOut, not to emit, which would feed them into the compressor again.
    void compressOnEveryCore(std::shared_ptr<BlockCodec> codec, ParallelStream::Options options) {
        parallel = std::make_unique<ParallelStream>(
            CompressPool::shared(), std::move(codec),
            [this](std::string_view data) { return toOut(data); }, options);
    }

    // The buffer is emptied even when the sink fails, so the same bytes are never offered twice.
    // With nothing buffered the sink is not called.
    Result<> flush() {
        if (out.empty())
            return {};
        auto r = sink(out);
        out.clear();
        if (!r)
            sinkError = r.error();
        return r;
    }

    // Pieces are exactly kFlushSize long; the rest waits in out. With 10,000 bytes waiting and
    // 100,000 arriving, 55,536 complete a piece and 44,464 stay.
    Result<> toOut(std::string_view data) {
        // The shortcut needs an empty buffer, otherwise these bytes would overtake those already
        // waiting.
        if (out.empty() && data.size() >= kFlushSize) {
            // Whole pieces go out without a copy.
            while (data.size() >= kFlushSize) {
                if (auto r = sink(data.substr(0, kFlushSize)); !r) {
                    sinkError = r.error();
                    return r;
                }
                data.remove_prefix(kFlushSize);
            }
        }
        while (!data.empty()) {
            size_t take = std::min(data.size(), kFlushSize - out.size());
            out.append(data.substr(0, take));
            data.remove_prefix(take);
            if (out.size() == kFlushSize)
                CORVELLE_TRY(flush());
        }
        return {};
    }

    // abandoned is tested first: ~Impl has dropped the compressor by then, and the bytes would
    // otherwise reach the sink uncompressed.
    Result<> emit(std::string_view data) {
        if (abandoned)
            return {};
        if (sinkError)
            return fail(*sinkError);
        if (parallel)
            return parallel->write(data);
        if (snappy)
            return snappy->write(data);
        return toOut(data);
    }

    // Returning n tells libarchive that everything was taken; -1 makes its current call fail, and
    // the caller reports that through archiveError.
    static la_ssize_t writeCallback(struct archive*, void* client, const void* data, size_t n) {
        auto* self = static_cast<Impl*>(client);
        if (!self->emit(std::string_view(static_cast<const char*>(data), n)))
            return -1;
        return static_cast<la_ssize_t>(n);
    }

    // Prefers the sink's own error, with its code, over libarchive's text, which knows only that
    // the callback failed.
    Error archiveError(std::string_view name, std::string_view what) const {
        std::string cause;
        if (sinkError) {
            cause = sinkError->message();
        } else if (const char* text = lib->archive_error_string(a); text != nullptr) {
            cause = text;
        } else {
            cause = "archive error";
        }
        return Error(std::string(name) + ": " + std::string(what) + ": " + cause,
                     sinkError ? sinkError->code() : std::error_code{});
    }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Impl is released inside the body because members are destroyed after the body's locals, when the
// locale would already have been restored.
Writer::~Writer() {
    Utf8Locale locale;
    impl_.reset();
}

Result<std::unique_ptr<Writer>> Writer::Open(Format format, Sink sink) {
    // Declared before impl, so that on an early return the archive is still freed under this
    // locale.
    Utf8Locale locale;
    auto impl = std::make_unique<Impl>();
    impl->format = format;
    impl->sink = std::move(sink);
    auto lib = LoadLibArchive();
    if (!lib)
        return fail(lib.error());
    const LibArchive& la = **lib;
    impl->lib = *lib;
    impl->a = la.archive_write_new();
    if (impl->a == nullptr)
        return fail("archive: out of memory");
    struct archive* a = impl->a;
    // Stricter than Add: even a warning fails here, as an option that did not take effect would
    // spoil the whole archive.
    auto check = [&](int rc, const char* what) -> Result<> {
        if (rc != ARCHIVE_OK) {
            const char* text = la.archive_error_string(a);
            return fail(std::string("archive: ") + what + ": " + (text ? text : "failed"));
        }
        return {};
    };
    if (format == Format::Zip) {
        CORVELLE_TRY(check(la.archive_write_set_format_zip(a), "zip"));
        // Names are UTF-8 and say so (general purpose flag bit 11).
        CORVELLE_TRY(check(la.archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8"),
                           "zip names"));
    } else {
        CORVELLE_TRY(check(la.archive_write_set_format_pax_restricted(a), "tar"));
        CORVELLE_TRY(check(la.archive_write_set_format_option(a, "pax", "hdrcharset", "UTF-8"),
                           "tar names"));
    }
    switch (format) {
        case Format::TarGz:
            // Deflated here on every core rather than by libarchive's filter,
            // at the level that filter uses (zlib's default, 6).
            impl->compressOnEveryCore(GzipCodec(6), {});
            break;
        case Format::TarBz2:
            // About 5 MiB per compressor at level 6, one per pool thread; two
            // blocks of 480 KB per pool thread in flight.
            impl->compressOnEveryCore(Bzip2Codec(6),
                                      {.blockSize = Bzip2BlockSize(6), .perThread = 2});
            break;
        case Format::TarXz:
            // liblzma's usual preset 6 takes about 94 MiB per compressor;
            // preset 1 about 10 MiB, one per pool thread. Blocks of 1 MiB, two
            // per pool thread in flight: 8 MiB per archive on two cores.
            impl->compressOnEveryCore(XzCodec(1), {.blockSize = 1024 * 1024, .perThread = 2});
            break;
        case Format::TarLz4:
            // Blocks of 256 KiB, eight per pool thread in flight.
            impl->compressOnEveryCore(Lz4Codec(9), {.blockSize = kLz4BlockSize});
            break;
        case Format::TarSz: {
            Impl* self = impl.get();
            impl->snappy.emplace([self](std::string_view data) { return self->toOut(data); });
            break;
        }
        default:
            break;
    }
    // No blocking or padding by the library: the bytes are buffered here.
    CORVELLE_TRY(check(la.archive_write_set_bytes_per_block(a, 0), "block size"));
    CORVELLE_TRY(check(la.archive_write_set_bytes_in_last_block(a, 1), "last block"));
    // Comes after every option, and hands over the Impl pointer that writeCallback casts back.
    if (la.archive_write_open2(a, impl.get(), nullptr, &Impl::writeCallback, nullptr, nullptr) !=
        ARCHIVE_OK) {
        return fail(impl->archiveError("archive", "opening"));
    }
    return std::unique_ptr<Writer>(new Writer(std::move(impl)));
}

Result<> Writer::Add(std::string_view name, const struct stat& info, scopedfs::File* content) {
    Utf8Locale locale;
    Impl& w = *impl_;
    const LibArchive& la = *w.lib;
    std::string entryName(name);
    unsigned type = info.st_mode & S_IFMT;
    bool isDir = type == S_IFDIR;
    bool isRegular = type == S_IFREG;
    if (isDir && !entryName.ends_with('/'))
        entryName += '/';

    // Owned here so that each return below frees it.
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(la.archive_entry_new(),
                                                                   la.archive_entry_free);
    if (!entry)
        return fail(std::string(name) + ": making header: out of memory");
    archive_entry* e = entry.get();
    la.archive_entry_copy_pathname(e, entryName.c_str());
    la.archive_entry_set_perm(e, info.st_mode & 07777);
    la.archive_entry_set_mtime(e, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    la.archive_entry_set_uid(e, info.st_uid);
    la.archive_entry_set_gid(e, info.st_gid);
    bool isZip = w.format == Format::Zip;
    if (isDir) {
        la.archive_entry_set_filetype(e, AE_IFDIR);
        la.archive_entry_set_size(e, 0);
    } else if (isRegular) {
        la.archive_entry_set_filetype(e, AE_IFREG);
        // The header goes out before the content, so this size is a promise that the read loop has
        // to keep.
        la.archive_entry_set_size(e, info.st_size);
    } else if (!isZip && (type == S_IFIFO || type == S_IFCHR || type == S_IFBLK)) {
        la.archive_entry_set_filetype(e, type == S_IFIFO   ? AE_IFIFO
                                         : type == S_IFCHR ? AE_IFCHR
                                                           : AE_IFBLK);
        la.archive_entry_set_rdev(e, info.st_rdev);
        la.archive_entry_set_size(e, 0);
    } else if (!isZip) {
        return {};  // tar has no header for sockets
    } else {
        // ZIP knows files, directories and links only: a header, no content.
        la.archive_entry_set_filetype(e, AE_IFREG);
        la.archive_entry_set_size(e, 0);
    }
    // The method must be chosen before the header and stays set for later entries, so it is set
    // for each one, in both directions.
    if (isZip) {
        int rc = isRegular && !storedInZip(entryName)
                     ? la.archive_write_zip_set_compression_deflate(w.a)
                     : la.archive_write_zip_set_compression_store(w.a);
        if (rc != ARCHIVE_OK)
            return fail(w.archiveError(name, "making header"));
    }
    // libarchive's codes fall with severity, so warnings pass and only real failures stop the
    // archive.
    if (la.archive_write_header(w.a, e) < ARCHIVE_WARN)
        return fail(w.archiveError(name, "making header"));
    if (isRegular && info.st_size > 0) {
        if (content == nullptr)
            return fail(std::string(name) + ": copying contents: no content");
        uint64_t left = static_cast<uint64_t>(info.st_size);
        while (left > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(left, w.buffer.size()));
            auto got = content->read(w.buffer.data(), want);
            if (!got)
                return fail(got.error().wrap(std::string(name) + ": copying contents"));
            // The header already announced the full size, so a file that ended early cannot be
            // repaired, only reported.
            if (*got == 0) {
                return fail(std::string(name) +
                            ": copying contents: file changed while being read (unexpected end)");
            }
            la_ssize_t written = la.archive_write_data(w.a, w.buffer.data(), *got);
            if (written < 0 || static_cast<size_t>(written) != *got)
                return fail(w.archiveError(name, "copying contents"));
            left -= *got;
        }
    }
    // Ending the entry here lets a late failure carry this entry's name instead of surfacing in
    // the next call.
    if (la.archive_write_finish_entry(w.a) < ARCHIVE_WARN)
        return fail(w.archiveError(name, "copying contents"));
    return {};
}

// The order matters: libarchive first pushes its trailer through emit, then the compressor or
// framer gives up its last block, and only then is the final short piece flushed. An earlier flush
// would leave those bytes behind in out.
Result<> Writer::Close() {
    Utf8Locale locale;
    Impl& w = *impl_;
    const LibArchive& la = *w.lib;
    if (la.archive_write_close(w.a) != ARCHIVE_OK)
        return fail(w.archiveError("archive", "closing"));
    if (w.parallel)
        CORVELLE_TRY(w.parallel->finish());
    if (w.snappy)
        CORVELLE_TRY(w.snappy->close());
    return w.flush();
}

}  // namespace corvelle::fm::archive
