// Archives written here are read back by libarchive and, where present, by
// independent tools (Python's zipfile and tarfile, the lz4 tool,
// python3-snappy); the Snappy framing is decoded by a reader written from the
// format description.
#include "Process/filemanager/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <snappy.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "Process/filemanager/storage/test_dir.h"

namespace corvelle::fm::archive {
namespace {

using storage::TempDir;

// ---- readers written for the tests ----

uint32_t crcBitwise(std::string_view data) {
    // A slow reference that shares no code with crc32c, so a mistake in its table or its hardware
    // path shows up as a difference.
    uint32_t c = 0xffffffffu;
    for (unsigned char byte : data) {
        c ^= byte;
        // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
        // applied without a branch. With c = 2 the step gives 1; with c = 3 it gives 1 ^
        // 0x82F63B78.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    }
    return ~c;
}

// Reads up to four bytes, least significant first: 04 00 01 gives 65,540. The caller makes sure
// that they lie inside s.
uint32_t le(std::string_view s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

// The low half comes first, as in the ZIP64 fields this is used for.
uint64_t le64(std::string_view s, size_t at) {
    return uint64_t(le(s, at, 4)) | (uint64_t(le(s, at + 4, 4)) << 32);
}

// An empty error means that the whole stream was decoded. After an error, data and chunkTypes hold
// what was accepted up to that point.
struct Unframed {
    std::string data;
    std::map<int, int> chunkTypes;  // type -> count
    std::string error;
};

// The Snappy framing format, read by its description.
Unframed unframe(std::string_view in) {
    Unframed u;
    // The length is given because the identifier contains zero bytes, at which a plain C string
    // would end.
    static const std::string kId("\xff\x06\x00\x00sNaPpY", 10);
    if (in.substr(0, 10) != kId) {
        u.error = "no stream identifier";
        return u;
    }
    size_t at = 10;
    while (at < in.size()) {
        if (in.size() - at < 4) {
            u.error = "short chunk header";
            return u;
        }
        int type = static_cast<unsigned char>(in[at]);
        size_t len = le(in, at + 1, 3);
        // The check above guarantees four bytes, so this subtraction cannot wrap. The form at + 4
        // + len is avoided for the same reason.
        if (in.size() - at - 4 < len) {
            u.error = "short chunk";
            return u;
        }
        std::string_view body = in.substr(at + 4, len);
        // Moves to the next chunk at once; body is a view into the input and stays valid while it
        // is examined.
        at += 4 + len;
        u.chunkTypes[type]++;
        if (type == 0x00 || type == 0x01) {
            uint32_t stored = le(body, 0, 4);
            std::string data;
            if (type == 0x00) {
                // The first four bytes of the body are the checksum, so the compressed data starts
                // after them.
                if (!snappy::Uncompress(body.data() + 4, body.size() - 4, &data)) {
                    u.error = "bad snappy data";
                    return u;
                }
            } else {
                data = body.substr(4);
            }
            // The limit holds for the data after decompression, which is why it is tested here and
            // not on len.
            if (data.size() > 65536) {
                u.error = "chunk over 65536 bytes";
                return u;
            }
            // The same masking as in maskedCrc, but over the reference CRC and the decompressed
            // data. This proves both the checksum and which bytes it covers.
            uint32_t c = crcBitwise(data);
            if ((((c >> 15) | (c << 17)) + 0xa282ead8u) != stored) {
                u.error = "crc mismatch";
                return u;
            }
            u.data += data;
        } else if (type == 0xff) {
            // The identifier may come again later in a stream, but then it has to be the same.
            if (body != "sNaPpY") {
                u.error = "bad stream identifier";
                return u;
            }
        } else if (type < 0x80) {
            // Types 0x02 to 0x7f must stop a reader. Those from 0x80 to 0xfe match no branch and
            // are skipped.
            u.error = "unskippable chunk";
            return u;
        }
    }
    return u;
}

// size is what the entry's header says and content is what was actually read, so the two can be
// compared.
struct ReadEntry {
    std::string name;
    std::string content;
    unsigned type = 0;
    unsigned perm = 0;
    int64_t mtime = 0;
    int64_t size = 0;
};

// Every entry of an archive, through libarchive's readers.
std::vector<ReadEntry> readArchive(const std::string& bytes, std::string* error = nullptr) {
    std::vector<ReadEntry> out;
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    // Changes the locale of this thread only. Both ways out of the function put the previous one
    // back.
    locale_t previous = uselocale(utf8);
    struct archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        if (error)
            *error = archive_error_string(a);
        archive_read_free(a);
        uselocale(previous);
        return out;
    }
    archive_entry* e;
    int rc;
    // ARCHIVE_EOF is the normal end. Anything else that is not ARCHIVE_OK, a warning included,
    // also ends the loop and is reported after it.
    while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        ReadEntry r;
        // The UTF-8 form is preferred; when there is none, the name in the current locale is used.
        const char* utf8 = archive_entry_pathname_utf8(e);
        r.name = utf8 ? utf8 : archive_entry_pathname(e);
        r.type = archive_entry_filetype(e);
        r.perm = archive_entry_perm(e);
        r.mtime = archive_entry_mtime(e);
        r.size = archive_entry_size(e);
        char buf[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
            r.content.append(buf, static_cast<size_t>(n));
        out.push_back(std::move(r));
    }
    if (rc != ARCHIVE_EOF && error)
        *error = archive_error_string(a);
    archive_read_free(a);
    uselocale(previous);
    return out;
}

// Holds the central directory's view of an entry: size is the uncompressed size and offset is
// where the local header starts in the whole file.
struct ZipEntry {
    std::string name;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// zip64End tells whether the ZIP64 end record was found. entries is the count the end record
// gives, files is what was really parsed.
struct ZipDirectory {
    bool zip64End = false;
    uint64_t entries = 0;
    std::vector<ZipEntry> files;
    std::string error;
};

// The central directory of a ZIP file whose last `tail.size()` bytes are
// given (`total` is the size of the whole file).
ZipDirectory zipDirectory(std::string_view tail, uint64_t total) {
    ZipDirectory d;
    // The end record is the last structure in the file, so the search runs backwards.
    size_t eocd = tail.rfind(std::string_view("PK\x05\x06", 4));
    if (eocd == std::string_view::npos) {
        d.error = "no end of central directory";
        return d;
    }
    uint64_t entries = le(tail, eocd + 10, 2);
    uint64_t cdOffset = le(tail, eocd + 16, 4);
    // The ZIP64 locator, 20 bytes long, stands directly before the end record when there is one.
    // Testing eocd >= 20 first keeps the subtraction from wrapping.
    if (eocd >= 20 && tail.substr(eocd - 20, 4) == std::string_view("PK\x06\x07", 4)) {
        uint64_t end64 = le64(tail, eocd - 20 + 8);
        // Offsets in the file count from its start, so the bytes in front of tail are subtracted.
        // With total = 1,000 and a tail of 300, file offset 900 is position 200 in tail.
        size_t at = static_cast<size_t>(end64 - (total - tail.size()));
        if (tail.substr(at, 4) != std::string_view("PK\x06\x06", 4)) {
            d.error = "bad zip64 end record";
            return d;
        }
        d.zip64End = true;
        // These replace the values from the classic record, whose fields have only 16 and 32 bits
        // and cannot hold a count such as 70,000.
        entries = le64(tail, at + 32);
        cdOffset = le64(tail, at + 48);
    }
    d.entries = entries;
    size_t at = static_cast<size_t>(cdOffset - (total - tail.size()));
    for (uint64_t i = 0; i < entries; ++i) {
        if (tail.substr(at, 4) != std::string_view("PK\x01\x02", 4)) {
            d.error = "bad central directory entry";
            return d;
        }
        ZipEntry z;
        z.flags = static_cast<uint16_t>(le(tail, at + 8, 2));
        z.method = static_cast<uint16_t>(le(tail, at + 10, 2));
        // A value of 0xffffffff here, or in the offset below, means that the real number is in the
        // ZIP64 extra field.
        z.size = le(tail, at + 24, 4);
        // A directory record has 46 fixed bytes, followed by the name, the extra field and the
        // comment with these lengths.
        size_t nameLen = le(tail, at + 28, 2), extraLen = le(tail, at + 30, 2),
               commentLen = le(tail, at + 32, 2);
        z.offset = le(tail, at + 42, 4);
        z.name = tail.substr(at + 46, nameLen);
        std::string_view extra = tail.substr(at + 46 + nameLen, extraLen);
        // The extra field is a list of blocks, each with a 2-byte id, a 2-byte length and that
        // many bytes of data.
        for (size_t x = 0; x + 4 <= extra.size();) {
            size_t id = le(extra, x, 2), len = le(extra, x + 2, 2);
            if (id == 1) {  // ZIP64: the fields that overflowed, in order
                size_t f = x + 4;
                if (z.size == 0xffffffffu) {
                    z.size = le64(extra, f);
                    f += 8;
                }
                // The compressed size is not kept, but when it overflowed it stands between the
                // size and the offset and has to be stepped over.
                if (le(tail, at + 20, 4) == 0xffffffffu)
                    f += 8;
                if (z.offset == 0xffffffffu)
                    z.offset = le64(extra, f);
            }
            x += 4 + len;
        }
        d.files.push_back(z);
        at += 46 + nameLen + extraLen + commentLen;
    }
    return d;
}

// ---- helpers ----

struct stat fileStat(mode_t type, off_t size, time_t mtime = 1700000000) {
    // Makes up the file information for entries that have no file behind them, or whose size is
    // meant to be wrong. Fields not set here are zero.
    struct stat st {};
    st.st_mode = type | 0644;
    st.st_size = size;
    st.st_mtim.tv_sec = mtime;
    return st;
}

// The fixed seed makes each run use the same bytes. They hardly compress, which the tests need to
// reach the stored chunks and to fill pieces of a known size.
std::string randomBytes(size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// files maps each path to the content it was given. write archives what the map lists and
// checkEntries compares against it, so a test can add files with put and have them covered.
class Tree : public ::testing::Test {
  protected:
    void SetUp() override {
        fs = scopedfs::NewOsFs(dir.path());
        ASSERT_TRUE(fs->mkdirAll("/docs/sub", 0755));
        // Each file stands for a case: text that compresses, an upper-case extension that ZIP
        // stores, a name outside ASCII, an empty file, and a last name part of 124 characters,
        // more than the 100 that ustar's name field holds.
        put("/docs/a.txt", std::string(5000, 'a') + "end");
        put("/docs/photo.JPG", randomBytes(3000));
        put("/docs/Grüße ✓.txt", "non-ascii");
        put("/docs/empty", "");
        put("/docs/sub/" + std::string(120, 'n') + ".txt", "long name");
    }
    void put(const std::string& name, const std::string& content) {
        // checkEntries expects mode 0640 again; a umask of 022 leaves it unchanged.
        auto f = fs->open(name, O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write(content));
        files[name] = content;
    }
    // Writes the tree (directories first, then files) in the given format.
    std::string write(Format format, size_t* calls = nullptr) {
        std::string out;
        auto w = Writer::Open(format, [&](std::string_view d) -> Result<> {
            // Checked for every piece of every archive that the fixture writes.
            EXPECT_LE(d.size(), kFlushSize);
            out += d;
            if (calls)
                ++*calls;
            return {};
        });
        EXPECT_TRUE(w);
        for (const char* d : {"/docs", "/docs/sub"}) {
            auto st = fs->stat(d);
            // Add wants names without a leading slash, while the file system here wants one.
            // Directories have no content, hence nullptr.
            EXPECT_TRUE((*w)->Add(std::string(d).substr(1), *st, nullptr));
        }
        for (auto& [name, content] : files) {
            auto st = fs->stat(name);
            auto f = fs->open(name, O_RDONLY);
            auto added = (*w)->Add(name.substr(1), *st, &*f);
            EXPECT_TRUE(added) << added.error().message();
        }
        auto closed = (*w)->Close();
        EXPECT_TRUE(closed) << closed.error().message();
        return out;
    }
    void checkEntries(const std::vector<ReadEntry>& entries) {
        std::map<std::string, ReadEntry> byName;
        for (auto& e : entries)
            byName[e.name] = e;
        // The two extra entries are docs/ and docs/sub/, which are not in files.
        ASSERT_EQ(byName.size(), files.size() + 2);
        EXPECT_EQ(byName["docs/"].type, unsigned(AE_IFDIR));
        EXPECT_EQ(byName["docs/sub/"].type, unsigned(AE_IFDIR));
        auto mtime = fs->stat("/docs/a.txt")->st_mtim.tv_sec;
        for (auto& [name, content] : files) {
            auto& e = byName[name.substr(1)];
            EXPECT_EQ(e.type, unsigned(AE_IFREG)) << name;
            EXPECT_EQ(e.content, content) << name;
            EXPECT_EQ(e.perm, 0640u) << name;
            EXPECT_EQ(e.mtime, mtime) << name;
        }
    }

    // Declared before fs so that it is destroyed after it, and the directory outlives the file
    // system that works in it.
    TempDir dir;
    std::shared_ptr<scopedfs::FileSystem> fs;
    std::map<std::string, std::string> files;
};

TEST(Formats, AlgoValuesAndExtensions) {
    // A format of nullopt marks a value that must be refused.
    struct Case {
        const char* algo;
        std::optional<Format> format;
        const char* ext;
    };
    // The refused values show that case matters, that an extension is not an algo value, and that
    // "false" is not an opposite of "true".
    for (const Case& c : std::vector<Case>{{"", Format::Zip, ".zip"},
                                           {"zip", Format::Zip, ".zip"},
                                           {"true", Format::Zip, ".zip"},
                                           {"tar", Format::Tar, ".tar"},
                                           {"targz", Format::TarGz, ".tar.gz"},
                                           {"tarbz2", Format::TarBz2, ".tar.bz2"},
                                           {"tarxz", Format::TarXz, ".tar.xz"},
                                           {"tarlz4", Format::TarLz4, ".tar.lz4"},
                                           {"tarsz", Format::TarSz, ".tar.sz"},
                                           {"ZIP", std::nullopt, ""},
                                           {"tar.gz", std::nullopt, ""},
                                           {"false", std::nullopt, ""}}) {
        auto f = ParseFormat(c.algo);
        if (!c.format) {
            ASSERT_FALSE(f) << c.algo;
            EXPECT_EQ(f.error().message(), "format not implemented");
            continue;
        }
        ASSERT_TRUE(f) << c.algo;
        EXPECT_EQ(*f, *c.format);
        EXPECT_EQ(Extension(*f), c.ext);
    }
}

TEST(Formats, StoredExtensions) {
    // Covers upper case, a directory in front and a double extension, where the last part decides.
    for (const char* name : {"a.jpg", "dir/B.JPEG", "x.tar.GZ", "m.mp4", "d.docx", "z.zipx"})
        EXPECT_TRUE(storedInZip(name)) << name;
    // "jpg" has no dot, "dir.jpg/readme" has one only in its directory, and ".bashrc" is itself
    // the extension but is not in the list.
    for (const char* name : {"a.txt", "jpg", "dir.jpg/readme", "a.tar", ".bashrc", "a.jpg.txt"})
        EXPECT_FALSE(storedInZip(name)) << name;
}

TEST(Crc32c, KnownValues) {
    // The check value of CRC-32C and an iSCSI test vector.
    EXPECT_EQ(crc32c(0, "123456789", 9), 0xe3069283u);
    std::string zeros(32, '\0');
    EXPECT_EQ(crc32c(0, zeros.data(), zeros.size()), 0x8a9136aau);
    // Continuation equals one pass, at every split.
    std::string data = randomBytes(1000);
    uint32_t whole = crc32c(0, data.data(), data.size());
    EXPECT_EQ(whole, crcBitwise(data));
    // The splits surround the 8-byte step of the hardware version: 7 leaves only single bytes, 8
    // exactly one word, 9 a word and a byte. 0 and 1000 make one of the two parts empty.
    for (size_t split : {0, 1, 7, 8, 9, 500, 999, 1000})
        EXPECT_EQ(crc32c(crc32c(0, data.data(), split), data.data() + split, data.size() - split),
                  whole);
}

TEST(Snappy, FramesDecodeAndChooseChunkTypes) {
    // 200,000 equal bytes fill three chunks and leave 3,392 over. The fourth chunk takes those and
    // 62,144 bytes of noise, and the last 7,856 bytes of noise form a chunk of their own, so both
    // chunk types must occur.
    std::string text(200000, 'x');
    std::string noise = randomBytes(70000);
    std::string out;
    SnappyFramer framer([&](std::string_view d) -> Result<> {
        out += d;
        return {};
    });
    // A tiny first write shows that input is gathered across calls and that the identifier is sent
    // once.
    ASSERT_TRUE(framer.write(text.substr(0, 3)));
    ASSERT_TRUE(framer.write(text.substr(3)));
    ASSERT_TRUE(framer.write(noise));
    ASSERT_TRUE(framer.close());
    auto u = unframe(out);
    ASSERT_EQ(u.error, "");
    EXPECT_EQ(u.data, text + noise);
    EXPECT_GE(u.chunkTypes[0x00], 3);  // the repetitive part compresses
    EXPECT_GE(u.chunkTypes[0x01], 1);  // random data is stored as it is

    // An empty stream is the identifier alone.
    std::string empty;
    SnappyFramer none([&](std::string_view d) -> Result<> {
        empty += d;
        return {};
    });
    // There was no write before, so the identifier has to come from close.
    ASSERT_TRUE(none.close());
    EXPECT_EQ(empty, std::string("\xff\x06\x00\x00sNaPpY", 10));
}

TEST_F(Tree, EveryFormatRoundTrips) {
    for (Format format : {Format::Zip, Format::Tar, Format::TarGz, Format::TarBz2, Format::TarXz,
                          Format::TarLz4, Format::TarSz}) {
        SCOPED_TRACE(std::string(Extension(format)));
        std::string bytes = write(format);
        // libarchive has no filter for Snappy framing, so it is taken off first and the tar inside
        // is read.
        if (format == Format::TarSz) {
            auto u = unframe(bytes);
            ASSERT_EQ(u.error, "");
            bytes = u.data;
        }
        std::string error;
        auto entries = readArchive(bytes, &error);
        EXPECT_EQ(error, "");
        checkEntries(entries);
        // These opening bytes are what ContentType relies on when it names a type for ZIP and
        // gzip.
        if (format == Format::Zip) {
            EXPECT_TRUE(bytes.starts_with("PK\x03\x04"));
        } else if (format == Format::TarGz) {
            EXPECT_TRUE(bytes.starts_with("\x1f\x8b"));
        }
    }
}

// gzip is deflated in blocks on several threads: unpacked, it must be the
// very tar the serial writer makes, with files spanning many blocks.
TEST_F(Tree, TarGzHoldsExactlyTheTar) {
    std::string text;
    // The varying number keeps the lines from being one repeated string. 700,000 bytes span more
    // than five gzip blocks of 128 KiB.
    for (int i = 0; text.size() < 700000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + " of a longer file\n";
    put("/docs/long.txt", text);
    put("/docs/noise.bin", randomBytes(400000, 3));
    // Both archives come from the same unchanged tree, so the tars inside must agree byte for
    // byte.
    std::string tar = write(Format::Tar), gz = write(Format::TarGz);
    z_stream z{};
    // 15 asks for the largest window and the added 16 for a gzip header and trailer instead of
    // zlib's.
    ASSERT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    // One byte more than expected, so that output which is too long shows up as a different size
    // instead of being cut off.
    std::string back(tar.size() + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = reinterpret_cast<Bytef*>(back.data());
    z.avail_out = static_cast<uInt>(back.size());
    // Z_STREAM_END also means that the CRC and length in the gzip trailer matched.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);  // one member, nothing after it
    back.resize(back.size() - z.avail_out);
    inflateEnd(&z);
    // Compared as a bool so that a failure prints the two sizes and not a megabyte of binary data.
    EXPECT_TRUE(back == tar) << back.size() << " vs " << tar.size();
}

TEST_F(Tree, ZipStoresCompressedFormatsAndMarksUtf8Names) {
    std::string bytes = write(Format::Zip);
    // The tail is the whole file here, so file offsets and positions in it are the same.
    auto d = zipDirectory(bytes, bytes.size());
    ASSERT_EQ(d.error, "");
    EXPECT_FALSE(d.zip64End);
    std::map<std::string, ZipEntry> byName;
    for (auto& f : d.files)
        byName[f.name] = f;
    EXPECT_EQ(byName["docs/photo.JPG"].method, 0);  // stored
    EXPECT_EQ(byName["docs/a.txt"].method, 8);      // deflated
    EXPECT_EQ(byName["docs/"].method, 0);
    ASSERT_TRUE(byName.contains("docs/Grüße ✓.txt"));
    EXPECT_TRUE(byName["docs/Grüße ✓.txt"].flags & 0x800);  // UTF-8 name flag
}

// Runs a Python script over a file; skipped when there is no Python.
std::string python(const std::string& script, const std::string& file) {
    // The script stands in single quotes for the shell, so the scripts use double quotes only.
    // Error output is merged in, so a Python traceback ends up in the failed comparison.
    std::string cmd = "/usr/bin/python3 -c '" + script + "' '" + file + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr)
        return "popen failed";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // This is the raw wait status, so a script that exits with 1 is reported as "exit 256".
    int rc = ::pclose(p);
    return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

TEST_F(Tree, IndependentToolsReadEveryFormat) {
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no python3";
    // Lists "name size" per entry, with the content's length checked.
    const std::string zipScript =
        "import sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in sorted(z.infolist(),key=lambda i:i.filename): "
        "print(i.filename, len(z.read(i)))";
    // Mode "r:*" lets tarfile detect gzip, bzip2 or xz itself. Snappy is unpacked in the script,
    // and LZ4 before it runs.
    const std::string tarScript =
        "import sys,tarfile,io\n"
        "data=open(sys.argv[1],\"rb\").read()\n"
        "if sys.argv[1].endswith(\".sz\"):\n"
        " import snappy, snappy.snappy as s\n"
        // Debian's module fails computing CRC-32C under Python 3.11; the
        // check is done here instead, bit by bit.
        " def crc(d):\n"
        "  c=0xffffffff\n"
        "  for b in d:\n"
        "   c^=b\n"
        "   for _ in range(8): c=(c>>1)^(0x82F63B78 if c&1 else 0)\n"
        "  return c^0xffffffff\n"
        " s._crc32c=crc\n"
        " data=snappy.StreamDecompressor().decompress(data)\n"
        "t=tarfile.open(fileobj=io.BytesIO(data),mode=\"r:*\")\n"
        "for m in sorted(t.getmembers(),key=lambda m:m.name): "
        "print(m.name+(\"/\" if m.isdir() else \"\"), len(t.extractfile(m).read()) if m.isfile() "
        "else 0)";
    // Sorted by code point, so the capital G comes before the small letters. 5003 is the 5,000
    // letters plus "end".
    std::string expected =
        "docs/ 0\ndocs/Grüße ✓.txt 9\ndocs/a.txt 5003\ndocs/empty 0\n"
        "docs/photo.JPG 3000\ndocs/sub/ 0\ndocs/sub/" +
        std::string(120, 'n') + ".txt 9\n";
    // A successful import prints nothing, and a failed one leaves a message, so an empty result
    // means the module is there.
    bool haveSnappy = python("import snappy", "").empty();
    bool haveLz4 = ::access("/usr/bin/lz4", X_OK) == 0;
    for (Format format : {Format::Zip, Format::Tar, Format::TarGz, Format::TarBz2, Format::TarXz,
                          Format::TarLz4, Format::TarSz}) {
        SCOPED_TRACE(std::string(Extension(format)));
        // Leaves out just the format whose tool is absent; the others are still tested.
        if ((format == Format::TarSz && !haveSnappy) || (format == Format::TarLz4 && !haveLz4))
            continue;
        // The name carries the format's extension because tarScript looks for ".sz" to decide
        // whether to unpack Snappy.
        std::string file = dir / ("out" + std::string(Extension(format)));
        storage::writeBytes(file, write(format));
        if (format == Format::TarLz4) {
            // The unpacked tar goes to a second file, which takes the place of the first for the
            // listing.
            ASSERT_EQ(std::system(("/usr/bin/lz4 -dqf '" + file + "' '" + file + ".tar'").c_str()),
                      0);
            file += ".tar";
        }
        std::string listing = python(format == Format::Zip ? zipScript : tarScript, file);
        // Directories in a tar come back without their slash from tarfile;
        // the script adds it.
        EXPECT_EQ(listing, expected);
    }
}

TEST(Writer, SinkFailureAndShortFilesEndTheArchive) {
    TempDir dir;
    auto fs = scopedfs::NewOsFs(dir.path());
    ASSERT_TRUE(fs->open("/big", O_WRONLY | O_CREAT, 0644)->write(randomBytes(300000)));
    // A sink that fails after its first piece.
    int calls = 0;
    auto w = Writer::Open(Format::Tar, [&](std::string_view) -> Result<> {
        // 300,000 bytes make more than two pieces of 64 KiB, so the failure falls inside Add and
        // not in Close.
        if (++calls > 1)
            return fail("client went away");
        return {};
    });
    ASSERT_TRUE(w);
    auto f = fs->open("/big", O_RDONLY);
    auto added = (*w)->Add("big", *fs->stat("/big"), &*f);
    ASSERT_FALSE(added);
    // libarchive only learns that the callback failed; the sink's own words reach the message
    // through sinkError.
    EXPECT_EQ(added.error().message(), "big: copying contents: client went away");

    // The same in the middle of a deflated ZIP entry; dropping the writer
    // then still gives back the entry's compressor (the sanitizer build
    // reports it otherwise).
    calls = 0;
    auto zip = Writer::Open(Format::Zip, [&](std::string_view) -> Result<> {
        if (++calls > 1)
            return fail("client went away");
        return {};
    });
    ASSERT_TRUE(zip);
    auto text = fs->open("/text", O_WRONLY | O_CREAT, 0644);
    // The letters deflate to very little, but the noise still fills several pieces, so the second
    // sink call happens while the entry is being compressed.
    ASSERT_TRUE(text->write(std::string(400000, 'z') + randomBytes(300000)));
    auto again = fs->open("/text", O_RDONLY);
    EXPECT_FALSE((*zip)->Add("text.txt", *fs->stat("/text"), &*again));
    zip->reset();

    // A file shorter than its header says.
    auto w2 = Writer::Open(Format::Zip, [](std::string_view) -> Result<> { return {}; });
    auto f2 = fs->open("/big", O_RDONLY);
    // The information promises 400,000 bytes but the file holds 300,000, so a read returns 0 with
    // 100,000 still owed.
    auto added2 = (*w2)->Add("big", fileStat(S_IFREG, 400000), &*f2);
    ASSERT_FALSE(added2);
    EXPECT_TRUE(added2.error().message().starts_with("big: copying contents: "))
        << added2.error().message();
}

// A request that ends early drops its writer without Close: nothing more
// may reach the sink then, not even the trailer libarchive writes when it is
// freed (here the tar's 1,024 bytes, which would fill the pending piece).
TEST(Writer, AnArchiveNeverClosedSendsNothingMore) {
    TempDir dir;
    auto fs = scopedfs::NewOsFs(dir.path());
    // 64,000 is exactly 125 tar blocks of 512 bytes, so no padding is added. The trailer would
    // bring the buffer to 65,536 bytes, which is kFlushSize, and set off a flush.
    const std::string content = randomBytes(64000);  // header and content: 64,512 bytes
    ASSERT_TRUE(fs->open("/f", O_WRONLY | O_CREAT, 0644)->write(content));
    for (Format format : {Format::Tar, Format::TarGz, Format::Zip}) {
        SCOPED_TRACE(std::string(Extension(format)));
        size_t calls = 0;
        // Once this is set, each call of the sink is a test failure.
        bool closing = false;
        auto w = Writer::Open(format, [&](std::string_view) -> Result<> {
            EXPECT_FALSE(closing);
            ++calls;
            return {};
        });
        ASSERT_TRUE(w);
        auto f = fs->open("/f", O_RDONLY);
        ASSERT_TRUE((*w)->Add("f", *fs->stat("/f"), &*f));
        closing = true;
        w->reset();
    }
}

TEST(Writer, SpecialFilesGetAHeaderOnly) {
    for (Format format : {Format::Zip, Format::Tar}) {
        std::string out;
        auto w = Writer::Open(format, [&](std::string_view d) -> Result<> {
            out += d;
            return {};
        });
        ASSERT_TRUE(w);
        // Neither entry has content, so nullptr is allowed. Adding the socket succeeds for tar as
        // well, though it writes nothing there.
        ASSERT_TRUE((*w)->Add("d/pipe", fileStat(S_IFIFO, 0), nullptr));
        ASSERT_TRUE((*w)->Add("d/sock", fileStat(S_IFSOCK, 0), nullptr));
        ASSERT_TRUE((*w)->Close());
        auto entries = readArchive(out);
        if (format == Format::Zip) {
            // ZIP has no type for pipes or sockets here, so both become empty regular entries.
            ASSERT_EQ(entries.size(), 2u);
            EXPECT_EQ(entries[0].content, "");
        } else {
            ASSERT_EQ(entries.size(), 1u);  // tar cannot hold a socket
            EXPECT_EQ(entries[0].type, unsigned(AE_IFIFO));
        }
    }
}

TEST(Writer, ZipBeyond65535EntriesUsesZip64) {
    std::string out;
    auto w = Writer::Open(Format::Zip, [&](std::string_view d) -> Result<> {
        out += d;
        return {};
    });
    ASSERT_TRUE(w);
    // More than 65,535, the largest count the classic end record can hold in its 16 bits.
    const int n = 70000;
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE((*w)->Add("f/" + std::to_string(i), fileStat(S_IFREG, 0), nullptr));
    ASSERT_TRUE((*w)->Close());
    auto d = zipDirectory(out, out.size());
    ASSERT_EQ(d.error, "");
    EXPECT_TRUE(d.zip64End);
    // The count comes from the ZIP64 record and the files were parsed one by one, so agreement
    // proves both the record and the directory offset.
    EXPECT_EQ(d.entries, uint64_t(n));
    ASSERT_EQ(d.files.size(), size_t(n));
    EXPECT_EQ(d.files.back().name, "f/" + std::to_string(n - 1));
    if (::access("/usr/bin/python3", X_OK) == 0) {
        TempDir dir;
        storage::writeBytes(dir / "many.zip", out);
        EXPECT_EQ(python("import sys,zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))",
                         dir / "many.zip"),
                  std::to_string(n) + "\n");
    }
}

// Peak resident memory of the process, in bytes.
uint64_t residentBytes() {
    // VmRSS is the current value, not a maximum; the test below takes samples and keeps the
    // largest.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:"))
            return std::stoull(line.substr(6)) * 1024;
    }
    // Returned when the status file cannot be read or has no such line.
    return 0;
}

// A 4.5 GiB sparse file: the entry and the archive need ZIP64 sizes and
// offsets, and the archive streams through bounded memory.
TEST(Writer, LargeFileStreamsWithZip64AndBoundedMemory) {
    TempDir dir;
    auto fs = scopedfs::NewOsFs(dir.path());
    // 9 * 2^29 + 12,345 = 4,831,850,553, beyond the 4,294,967,295 that a 32-bit field can hold.
    const off_t size = (off_t(9) << 29) + 12345;  // 4.5 GiB and a bit
    {
        // The extension makes ZIP store the entry. Deflated, the zeros would shrink to a small
        // archive and no offset would pass 4 GiB.
        auto f = fs->open("/big.mp4", O_WRONLY | O_CREAT, 0644);
        ASSERT_TRUE(f);
        // Sets the length without writing data, so the file takes hardly any space on file systems
        // with sparse files.
        ASSERT_EQ(::ftruncate(f->fd(), size), 0);
        ASSERT_TRUE(fs->open("/small.txt", O_WRONLY | O_CREAT, 0644)->write("after"));
    }
    // The archive is too big to keep, so only its start, for the local header, and its end, for
    // the central directory, are collected.
    std::string head, tail;
    uint64_t total = 0, calls = 0, peak = 0;
    const uint64_t before = residentBytes();
    auto w = Writer::Open(Format::Zip, [&](std::string_view d) -> Result<> {
        if (head.size() < 4096)
            head += d.substr(0, 4096);
        tail += d;
        // Cuts back to the last 512 KiB once 1 MiB is passed, so that the string is not shifted on
        // every call. The directory of two entries fits easily.
        if (tail.size() > (1 << 20))
            tail.erase(0, tail.size() - (1 << 19));
        total += d.size();
        // Every 4,096 pieces of 64 KiB is every 256 MiB, which gives about 18 samples over the
        // archive.
        if (++calls % 4096 == 0)
            peak = std::max(peak, residentBytes());
        return {};
    });
    ASSERT_TRUE(w);
    auto big = fs->open("/big.mp4", O_RDONLY);
    ASSERT_TRUE((*w)->Add("big.mp4", *fs->stat("/big.mp4"), &*big));
    auto small = fs->open("/small.txt", O_RDONLY);
    ASSERT_TRUE((*w)->Add("small.txt", *fs->stat("/small.txt"), &*small));
    ASSERT_TRUE((*w)->Close());

    // The content is stored as it is, so the headers alone make the archive larger than the file.
    EXPECT_GT(total, uint64_t(size));
    // The sink gets at most 64 KiB at a time, and the content fills 73,728 such pieces with some
    // bytes left over.
    EXPECT_GT(calls, uint64_t(size) / kFlushSize);
    // Nothing close to the archive's size was ever held.
    EXPECT_LT(peak - std::min(peak, before), uint64_t(64) << 20);

    // total lets the offsets, which count from the start of the archive, be turned into positions
    // in the kept tail.
    auto d = zipDirectory(tail, total);
    ASSERT_EQ(d.error, "");
    EXPECT_TRUE(d.zip64End);
    ASSERT_EQ(d.files.size(), 2u);
    EXPECT_EQ(d.files[0].name, "big.mp4");
    EXPECT_EQ(d.files[0].size, uint64_t(size));
    EXPECT_EQ(d.files[1].name, "small.txt");
    EXPECT_GT(d.files[1].offset, uint64_t(size));  // needs the 64-bit offset
    // The local header carries a ZIP64 extra field, so streaming readers
    // find the sizes too.
    ASSERT_TRUE(head.starts_with("PK\x03\x04"));
    // A local header has 30 fixed bytes, with the name length at 26 and the extra field's length
    // at 28. The name and then the extra field follow.
    size_t nameLen = le(head, 26, 2), extraLen = le(head, 28, 2);
    std::string_view extra = std::string_view(head).substr(30 + nameLen, extraLen);
    bool zip64Extra = false;
    // Walks the blocks by their own lengths and looks for id 1, the ZIP64 block, which need not be
    // the first.
    for (size_t x = 0; x + 4 <= extra.size(); x += 4 + le(extra, x + 2, 2))
        zip64Extra = zip64Extra || le(extra, x, 2) == 1;
    EXPECT_TRUE(zip64Extra);
}

}  // namespace
}  // namespace corvelle::fm::archive
