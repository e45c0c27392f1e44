/*
 * Table-driven tests for the binary check, natural ordering, content sniffing, the MIME table and
 * lower-casing. Most go through pure functions on literal bytes; the MIME test writes its own
 * types file to a temporary directory and uses a fresh table, so it does not depend on the types
 * installed on the machine.
 */
#include "Process/filemanager/files/detect.h"

#include <gtest/gtest.h>

#include <string>

#include "Process/filemanager/files/files.h"
#include "Process/filemanager/storage/test_dir.h"

namespace corvelle::fm::files {
namespace {

using namespace std::string_literals;

TEST(IsBinary, Cases) {
    // 511 + 2 + 87 = 600 bytes, with the two bytes of é at offsets 511 and 512. The first 512
    // bytes therefore end in a lone 0xC3, a single replacement at the very end, which still counts
    // as text.
    std::string text600(511, 'a');
    text600 += "\xC3\xA9";  // é split by the 512-byte read
    text600 += std::string(87, 'b');
    struct Case {
        std::string name;
        std::string bytes;
        bool binary;
    };
    // The NUL case needs the s suffix, or the string would end at "abc" and look like text. The
    // U+FFFD literals are split because the c after \xBD would be read as a further hex digit.
    const Case cases[] = {
        {"empty", "", false},
        {"plain text", "hello world\n", false},
        {"tabs and line ends", "a\tb\r\nc\x0b\x0c", false},
        {"NUL", "abc\0def"s, true},
        {"byte 1", "abc\x01", true},
        {"byte 8", "\x08xyz", true},
        {"byte 9 is text", "\x09xyz", false},
        {"valid multi-byte", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", false},
        {"cut two-byte char at 512", text600.substr(0, 512), false},
        {"undecodable byte then text", "\xFFhello", true},
        {"undecodable byte in the middle", "hello\xFFworld", true},
        {"literal U+FFFD in the middle",
         "ab\xEF\xBF\xBD"
         "cdefgh",
         true},
        {"four undecodable at the end", "hello\xFF\xFF\xFF\xFF", false},
        {"five undecodable at the end", "hello\xFF\xFF\xFF\xFF\xFF", true},
        {"cut three-byte char at the end", "hello\xE2\x82", false},
        {"undecodable run broken by text",
         "\xFF\xFF"
         "a\xFF",
         true},
        {"short run alone", "\xFF\xFF\xFF", false},
        {"surrogate encoding is undecodable", "abcdefgh\xED\xA0\x80xyz", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isBinary(c.bytes), c.binary) << c.name;
}

TEST(NaturalLess, Cases) {
    struct Case {
        std::string a, b;
        bool less;
    };
    // "x2y" and "x2y3" show the loop going round: the equal 2s are dropped, the shared y is
    // skipped, and the empty rest sorts before "3". The 20-digit numbers do not fit in 64 bits, so
    // their last digits decide bytewise, 8 before 9.
    const Case cases[] = {
        {"a", "a", false},
        {"a", "b", true},
        {"b", "a", false},
        {"a2", "a10", true},
        {"a10", "a2", false},
        {"9", "10", true},
        {"2.txt", "10.txt", true},
        {"a01", "a1", true},
        {"a1", "a01", false},
        {"x2y3", "x2y10", true},
        {"x2y", "x2y3", true},
        {"file", "file1", true},
        {"abc", "abd", true},
        {"1a", "1", false},
        {"1", "1a", true},
        {"99999999999999999999a", "99999999999999999998b", false},  // overflow: bytewise
        {"99999999999999999998b", "99999999999999999999a", true},
        {"a 2", "a 10", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(naturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(DetectContentType, Signatures) {
    struct Case {
        std::string data;
        std::string type;
    };
    // The first MP4 case declares 0x18 = 24 bytes, exactly its length, and has the brand mp42. The
    // second declares 0x14 = 20 bytes but lists only isom and qt, so it falls through to the scan,
    // where its NUL bytes make it octet-stream. "<htmlx" stays text because x does not end a tag
    // name.
    const Case cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"hello", "text/plain; charset=utf-8"},
        {"  <!doctype html><p>", "text/html; charset=utf-8"},
        {"<HtMl>", "text/html; charset=utf-8"},
        {"<htmlx", "text/plain; charset=utf-8"},
        {"<?xml version", "text/xml; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {"\x89PNG\r\n\x1a\n....", "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"GIF89a...", "image/gif"},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"ID3\x03", "audio/mpeg"},
        {"OggS\x00\x02"s, "application/ogg"},
        {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"RIFF\x10\x00\x00\x00"
         "AVI LIST"s,
         "video/avi"},
        {"\x00\x00\x00\x18"
         "ftypmp42\x00\x00\x00\x00mp42isom"s,
         "video/mp4"},
        {"\x00\x00\x00\x14"
         "ftypisom\x00\x00\x00\x00qt  "s,
         "application/octet-stream"},
        {"\x1A\x45\xDF\xA3\x01", "video/webm"},
        {"PK\x03\x04....", "application/zip"},
        {"\x1F\x8B\x08\x00", "application/x-gzip"},
        {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
        {"abc\x01", "application/octet-stream"},
        {"\x00\x00\x01\x00"s, "image/x-icon"},
    };
    // PrintToString escapes unprintable bytes, so a failing binary case can be read in the output.
    for (const auto& c : cases)
        EXPECT_EQ(DetectContentType(c.data), c.type) << testing::PrintToString(c.data);
}

TEST(MimeTable, BuiltinsFilesAndCase) {
    MimeTable table;
    EXPECT_EQ(table.byExtension(".png"), "image/png");
    EXPECT_EQ(table.byExtension(".PNG"), "image/png");  // retried in lower case
    // Not among the built-in types; the file loaded below supplies it.
    EXPECT_EQ(table.byExtension(".mp4"), "");
    EXPECT_EQ(table.byExtension(""), "");

    storage::TempDir dir;
    storage::writeBytes(dir / "mime.types",
                        "# comment line\n"
                        "video/mp4\t\tmp4 m4v # trailing comment ext\n"
                        "text/x-thing  thing\n"
                        "application/x-only\n"
                        "image/x-Mixed Mixed\n");
    ASSERT_TRUE(table.load(dir / "mime.types"));
    EXPECT_FALSE(table.load(dir / "missing.types"));
    EXPECT_EQ(table.byExtension(".mp4"), "video/mp4");
    EXPECT_EQ(table.byExtension(".MP4"), "video/mp4");
    EXPECT_EQ(table.byExtension(".m4v"), "video/mp4");
    // The word "ext" stands after the # in the mp4 line and must not become an extension.
    EXPECT_EQ(table.byExtension(".ext"), "");
    // A text type without a charset gets UTF-8 added when it is registered.
    EXPECT_EQ(table.byExtension(".thing"), "text/x-thing; charset=utf-8");
    EXPECT_EQ(table.byExtension(".Mixed"), "image/x-Mixed");
    // The file has only "Mixed", so this is found through the lower-cased map.
    EXPECT_EQ(table.byExtension(".mixed"), "image/x-Mixed");
}

// The cases outside ASCII need the C.UTF-8 locale on the machine, since without it ToLower leaves
// such characters unchanged.
TEST(ToLower, Utf8) {
    EXPECT_EQ(ToLower("ABC def"), "abc def");
    EXPECT_EQ(ToLower("\xC3\x9C"
                      "BER"),
              "\xC3\xBC"
              "ber");                                            // Über
    EXPECT_EQ(ToLower("\xD0\x90\xD0\x91"), "\xD0\xB0\xD0\xB1");  // Cyrillic АБ
    // The literal is split because B is a hex digit and would extend the \xFF escape.
    EXPECT_EQ(ToLower("A\xFF"
                      "B"),
              "a\xFF"
              "b");  // undecodable byte kept
}

}  // namespace
}  // namespace corvelle::fm::files
