/*
 * Checks how files and folders under a scoped root are described, listed, sorted, hashed and
 * turned into JSON, using real files in a temporary directory. Tests on the Files fixture first
 * create entries on disk, then pass a path to NewFileInfo and compare the record that comes back;
 * some wrap the filesystem so that opens fail, or hand in a type cache that lives across several
 * listings. A derived fixture builds one fixed tree and compares the JSON text with stored golden
 * files. The tests for sorting, time text and extensions work on values alone. The time zone is
 * process-wide state, so code that changes it puts it back.
 */
#include "Process/filemanager/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "Process/filemanager/errors/errors.h"
#include "Process/filemanager/files/detect.h"
#include "Process/filemanager/storage/test_dir.h"

namespace corvelle::fm::files {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// The whole text WriteJson writes.
std::string jsonText(const FileInfo& info) {
    std::string text;
    auto written = WriteJson(info, [&](std::string_view piece) {
        text += piece;
        return Result<>();
    });
    // An expectation rather than an assertion, because a fatal assertion returns without a value
    // and this function has to return a string. After a failure the caller gets the pieces
    // gathered so far.
    EXPECT_TRUE(written) << written.error().message();
    return text;
}

// The test framework makes a new fixture object for each test, so no test sees the files of
// another. SetUp has to run before describe is used, as it is what points root at the temporary
// directory. Since dir is declared before root, the filesystem is let go before the directory
// object is destroyed.
class Files : public ::testing::Test {
  protected:
    void SetUp() override { root = scopedfs::NewOsFs(dir.path()); }

    // Parent folders are made on the way, so a name such as "d/films/a.vid" is enough to create
    // both folders and the file.
    void write(const std::string& name, const std::string& data) {
        fs::create_directories(fs::path(dir / name).parent_path());
        storage::writeBytes(dir / name, data);
    }
    // A file of `size` bytes starting with `head`, the rest a hole.
    void sparse(const std::string& name, const std::string& head, off_t size) {
        write(name, head);
        // Growing a file with truncate stores no data for the added part, so sizes beyond the text
        // limit cost neither time nor disk space. The added part reads as zero bytes.
        ASSERT_EQ(::truncate((dir / name).c_str(), size), 0);
    }
    // The defaults stand for the usual case: an expanded record and an empty checker. Tests that
    // need another filesystem or a type cache build FileOptions themselves.
    Result<FileInfo> describe(const std::string& path, bool expand = true, Checker check = {}) {
        return NewFileInfo(FileOptions{root, path, expand, std::move(check)});
    }
    // The result points into the listing of info, so info must stay alive and its items unchanged
    // while it is used. It needs a record that has a listing, and gives null for a name that is
    // not there.
    const Entry* child(const FileInfo& info, const std::string& name) {
        for (const auto& item : info.Listing->Items) {
            if (item.Name == name)
                return &item;
        }
        return nullptr;
    }

    storage::TempDir dir;
    std::shared_ptr<scopedfs::FileSystem> root;
};

TEST_F(Files, TypeDetectionOfSingleFiles) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0 jfif";
    struct Case {
        std::string name;
        std::string data;
        std::string type;
        bool content;  // the content is loaded
    };
    // The names and the data disagree on purpose. Words under .ZIP still give "compress", which
    // shows that a known extension wins over the contents, while .xyzunknown leaves the decision
    // to the bytes. An empty type together with loaded content, as for README, marks plain text
    // without a known extension. The s suffix on "abc\0def" keeps all seven bytes; without it the
    // string would end after "abc" and contain no zero byte.
    const Case cases[] = {
        {"Archive.ZIP", "not really a zip", "compress", false},
        {"disk.iso", "plain words", "mirror", false},
        {"notes.txt", "some notes\n", "text", true},
        {"conf.YAML", "a: 1\n", "text", true},
        {"report.docx", "PK\x03\x04", "word", false},
        {"sheet.numbers", "x", "excel", false},
        {"talk.key", "x", "ppt", false},
        {"paper.pdf", "%PDF-1.4", "pdf", false},
        {"setup.exe", "MZ\x90", "exe", false},
        {"photo.PNG", "text that is no png", "image", false},  // built-in table, lower-case retry
        {"picture.xyzunknown", jpeg, "image", false},          // sniffed
        {"README", "read me\n", "", true},
        {"empty.xyzunknown", "", "", false},
        {"data.xyzunknown", "abc\0def"s, "blob", false},
        {"ctrl.xyzunknown", "abc\x07", "blob", false},
        {"latin1.xyzunknown", "caf\xE9 au lait", "blob", false},
    };
    for (const auto& c : cases) {
        write(c.name, c.data);
        auto info = describe("/" + c.name);
        ASSERT_TRUE(info) << c.name << ": " << info.error().message();
        EXPECT_EQ(info->Type, c.type) << c.name;
        // Content that was not loaded must be empty, not merely different from the data.
        EXPECT_EQ(info->Content, c.content ? c.data : "") << c.name;
        EXPECT_EQ(info->Name, c.name);
        EXPECT_FALSE(info->IsDir);
    }
}

TEST_F(Files, VideoByRegisteredTypeRetriesLowerCase) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The extension table belongs to the machine, hence a skip rather than a failure where it
    // lacks the entry.
    if (TypeByExtension(".mp4").rfind("video/", 0) != 0)
        GTEST_SKIP() << "the system registers no video type for .mp4";
    // The data has no video signature, so the extension alone can lead to "video", and in upper
    // case it is found only by the lower-case retry.
    write("movie.MP4", "no signature at all");
    auto info = describe("/movie.MP4");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Type, "video");
    EXPECT_EQ(info->Content, "");
}

TEST_F(Files, TextSizeBound) {
    // The sizes sit on both sides of the bound: a file of exactly kMaxTextSize bytes still counts
    // as text, one byte more makes it a blob. The .txt file shows that a text extension does not
    // lift the bound.
    sparse("d/exact.log", std::string(600, 'a'), kMaxTextSize);
    sparse("d/over.log", std::string(600, 'a'), kMaxTextSize + 1);
    sparse("d/big.txt", std::string(600, 'a'), kMaxTextSize + 1);
    auto info = describe("/d");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(child(*info, "exact.log")->Type, "");
    EXPECT_EQ(child(*info, "over.log")->Type, "blob");
    EXPECT_EQ(child(*info, "big.txt")->Type, "blob");

    // The same file described alone must give the same type as in the listing, and its content
    // must not be loaded.
    auto big = describe("/d/big.txt");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->Type, "blob");
    EXPECT_TRUE(big->Content.empty());
}

TEST_F(Files, UnreadableFileIsBlob) {
    write("secret.txt", "hidden");
    // The stat succeeds, the open for type detection is refused.
    auto faulty = std::make_shared<scopedfs::FaultyFs>(
        root, 2, std::make_error_code(std::errc::permission_denied));
    // A refused open does not fail the whole call. The record still comes back, with "blob" in
    // place of the "text" that the extension would otherwise give, and without content.
    auto info = NewFileInfo(FileOptions{faulty, "/secret.txt", true, {}});
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Type, "blob");
    EXPECT_EQ(info->Content, "");
}

TEST_F(Files, NamedPipeIsNotOpened) {
    // Opening a pipe for reading normally blocks until a writer appears. Nothing writes here, so
    // type detection that opened the pipe would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    auto info = describe("/pipe");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Type, "blob");
    EXPECT_TRUE(info->Mode & ModeNamedPipe);
}

TEST_F(Files, Subtitles) {
    // The literal is split after \x18 because the f of "ftyp" is a hex digit and would be read as
    // part of the escape. The s suffix is needed as well, since the first byte is zero. The value
    // 0x18 is 24, the length of the whole string: six fields of four bytes.
    const std::string mp4 =
        "\x00\x00\x00\x18"
        "ftypmp42\x00\x00\x00\x00mp42isom"s;
    write("films/a.vid", mp4);
    write("films/a.vtt", "WEBVTT");
    write("films/b.vid", mp4);
    write("films/b.srt", "1");
    // A .vtt file with the same stem is picked up and given as a path from the root. The .srt file
    // beside b.vid is not, and with no subtitles the JSON leaves the key out rather than writing
    // an empty list.
    auto a = describe("/films/a.vid");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Type, "video");
    EXPECT_EQ(a->Subtitles, std::vector<std::string>{"/films/a.vtt"});
    auto b = describe("/films/b.vid");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->Subtitles.empty());
    EXPECT_FALSE(ToJson(*b).contains("subtitles"));

    auto listing = describe("/films");
    ASSERT_TRUE(listing);
    EXPECT_EQ(child(*listing, "a.vid")->Subtitles, std::vector<std::string>{"/films/a.vtt"});
}

TEST_F(Files, DeniedAndMissingPaths) {
    Checker denyX = [](std::string_view p) { return !p.starts_with("/x"); };
    // The path is both denied and missing, and the answer is permission_denied, so the checker has
    // to be asked before the disk. A refusal therefore does not tell whether the path exists. The
    // second path passes the checker and gets the error of the disk.
    auto denied = describe("/x/not-there", true, denyX);
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().is(std::errc::permission_denied));
    auto missing = describe("/not-there", true, denyX);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST_F(Files, ListingSkipsDeniedChildrenAndFollowsLinks) {
    write("top/a.txt", "a");
    write("top/.stfolder/x", "");
    write("top/hidden/y", "");
    write("target/inner", "");
    // A link target is resolved from the folder that holds the link, so "../target" inside top
    // leads to the target folder beside it.
    fs::create_directory_symlink("../target", dir / "top/linkdir");
    fs::create_symlink("a.txt", dir / "top/linkfile");
    fs::create_symlink("nowhere", dir / "top/dangling");
    std::vector<std::string> asked;
    // Records each path it is asked about, so the test can also see how the paths were spelled. It
    // holds asked by reference, so asked has to outlive the calls.
    Checker check = [&](std::string_view p) {
        asked.emplace_back(p);
        return !p.ends_with("/hidden") && !p.ends_with("/.stfolder");
    };
    auto info = describe("top", true, check);  // relative form: children stay absolute
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_TRUE(info->Listing);
    std::vector<std::string> names;
    for (const auto& item : info->Listing->Items)
        names.push_back(item.Name);
    // The two denied folders are gone from the items and from the counts. Of the four left,
    // linkdir counts as the one folder, and the dangling link counts as a file along with a.txt
    // and linkfile.
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "dangling", "linkdir", "linkfile"}));
    EXPECT_EQ(info->Listing->NumDirs, 1);
    EXPECT_EQ(info->Listing->NumFiles, 3);
    // The folder was named as "top", yet its child is checked as "/top/hidden". A checker with
    // rules on absolute paths would miss a relative one.
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/top/hidden"), asked.end());

    const Entry* linkdir = child(*info, "linkdir");
    EXPECT_TRUE(linkdir->IsDir);
    EXPECT_TRUE(linkdir->Mode & ModeDir);
    EXPECT_EQ(info->Listing->PathOf(*linkdir), "/top/linkdir");
    EXPECT_EQ(linkdir->Type, "");
    const Entry* linkfile = child(*info, "linkfile");
    EXPECT_FALSE(linkfile->IsDir);
    // A followed link shows the size of its target, the single byte of a.txt. The link's own size
    // would be 5, the length of the text "a.txt". For the same reason the symlink bit is not set.
    EXPECT_EQ(linkfile->Size, 1);
    EXPECT_EQ(linkfile->Mode & ModeSymlink, 0u);
    // Taken by value, because the object ToJson returns is gone at the end of this statement and a
    // reference into it would dangle in the loop.
    auto items = ToJson(*info)["items"];
    for (const auto& item : items)  // listings never load content
        EXPECT_FALSE(item.contains("content")) << item.dump();
    // A link that leads nowhere cannot be followed, so the entry keeps the link's own mode and is
    // typed "blob" instead of failing the listing.
    const Entry* dangling = child(*info, "dangling");
    EXPECT_TRUE(dangling->Mode & ModeSymlink);
    EXPECT_EQ(dangling->Type, "blob");
}

TEST_F(Files, JsonOfEmptyDirectoryAndFile) {
    fs::create_directory(dir / "empty");
    auto info = describe("/empty");
    ASSERT_TRUE(info);
    auto j = ToJson(*info);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    // Compared as a sequence, so the order of the keys is checked as well as their presence. The
    // fields of the listing come before those of the entry itself.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"items", "numDirs", "numFiles", "sorting", "path", "name",
                                        "size", "extension", "modified", "mode", "isDir", "type"}));
    EXPECT_TRUE(j["items"].is_array());
    EXPECT_EQ(j["items"].size(), 0u);
    EXPECT_EQ(j["numDirs"], 0);
    EXPECT_EQ(j["numFiles"], 0);
    EXPECT_EQ(j["name"], "empty");
    EXPECT_EQ(j["type"], "");
    EXPECT_EQ(j["mode"].get<uint32_t>() & ModeDir, ModeDir);
    // Until a caller sets a sorting, the record carries an empty key and false.
    EXPECT_EQ(j["sorting"].dump(), R"({"by":"","asc":false})");

    write(".bashrc", "export A=1\n");
    auto file = describe("/.bashrc");
    ASSERT_TRUE(file);
    // The only dot is the first character, so the whole name counts as the extension.
    EXPECT_EQ(file->Extension, ".bashrc");
    auto f = ToJson(*file);
    EXPECT_FALSE(f.contains("items"));
    EXPECT_EQ(f["content"], "export A=1\n");
    EXPECT_FALSE(f.contains("checksums"));
    // The checksums key appears only once a digest was asked for, which is why the JSON is made
    // again after this call.
    ASSERT_TRUE(file->Checksum("md5"));
    EXPECT_TRUE(ToJson(*file).contains("checksums"));

    auto rootInfo = describe("/", false);
    ASSERT_TRUE(rootInfo);
    // The root has no name of its own inside the scope, so it shows the name of the directory it
    // stands for on disk.
    EXPECT_EQ(rootInfo->Name, fs::path(dir.path()).filename().string());
    EXPECT_EQ(ToJson(*rootInfo)["type"], "");
}

TEST_F(Files, JsonTextIsTheWrittenRecord) {
    // Names and contents that need escaping, replacement or none.
    for (const std::string& name :
         {"plain.txt"s, "quote\"back\\slash.txt"s, "<b>&amp;.md"s, "ctl\x01\x1f\x7f.txt"s,
          "caf\xC3\xA9.txt"s, "bad\xFF\xFE.txt"s, "tab\tnew\nline"s, "Icon\r"s}) {
        // Each file holds its own name, so the awkward characters are in the contents as well as
        // in the names.
        write("d/" + name, "text " + name);
    }
    write("d/films/a.vid",
          "\x00\x00\x00\x18"
          "ftypmp42\x00\x00\x00\x00mp42isom"s);
    write("d/films/a.vtt", "WEBVTT");
    fs::create_directory(dir / "d/sub<dir>");
    fs::create_directory(dir / "empty");

    std::vector<FileInfo> records;
    for (const char* path : {"/d", "/empty", "/d/films"}) {
        auto info = describe(path);
        ASSERT_TRUE(info) << path;
        // Set by hand and not applied: the order of the items stays as read, and only the escaping
        // of the sorting key is put to the test.
        info->Listing->Sorting = users::Sorting{"na<me>\"", true};
        records.push_back(std::move(*info));
    }
    for (const char* path : {"/d/caf\xC3\xA9.txt", "/d/bad\xFF\xFE.txt", "/d/films/a.vid"}) {
        auto info = describe(path);
        ASSERT_TRUE(info) << path;
        records.push_back(std::move(*info));
    }
    // The last record here is the video, so this must come before the next push_back. With two
    // digests and its subtitles it covers the optional fields that the other records lack.
    ASSERT_TRUE(records.back().Checksum("md5"));
    ASSERT_TRUE(records.back().Checksum("sha1"));
    EXPECT_FALSE(records.back().Subtitles.empty());
    // A folder described without expansion is a further shape of record that both writers have to
    // agree on.
    auto bare = describe("/d", false);
    ASSERT_TRUE(bare);
    records.push_back(std::move(*bare));

    for (const auto& info : records) {
        SCOPED_TRACE(info.Path);
        // The record is written by two separate routes, directly in pieces and through a JSON
        // value. A field added to one must be added to the other, at the same place and with the
        // same escaping.
        EXPECT_EQ(jsonText(info), json::write(ToJson(info)));
    }
}

// A folder of varied entries with fixed contents, modes and times, for the
// listing's exact text: the kinds typed by extension and by their first
// bytes, names that need escaping or are not UTF-8, a hidden file, a denied
// one, a pipe, unreadable entries, and symbolic links to a file, to a
// folder, to nothing and out of the root.
class ListingFixture : public Files {
  protected:
    void SetUp() override {
        // Has to come first, as root is set there; the files below go into the directory it is
        // rooted at.
        Files::SetUp();
        const std::string mp4 =
            "\x00\x00\x00\x18"
            "ftypmp42\x00\x00\x00\x00mp42isom"s;
        const std::pair<std::string, std::string> files[] = {
            {"plain.txt", "hello\n"},
            {"photo.jpg", "\xFF\xD8\xFF\xE0 jfif"},
            {"paper.pdf", "%PDF-1.4"},
            {"archive.tar.gz", "\x1F\x8B\x08"},
            {"README", "read me\n"},
            {"data.xyzunknown", "abc\0def"s},
            {"picture.xyzunknown", "\xFF\xD8\xFF\xE0 jfif"},
            {"movie.vid", mp4},
            {"movie.vtt", "WEBVTT\n"},
            {"clip.vid", mp4},
            {".hidden", "dot file\n"},
            {"denied.txt", "not shown"},
            {"quote\"back\\slash.txt", "q"},
            {"<b>&amp;.md", "# t\n"},
            {"ctl\x01\x1f.txt", "c"},
            {"caf\xC3\xA9.txt", "caf\xC3\xA9\n"},
            {"bad\xFF\xFE.name", "latin1 caf\xE9"},
            {"tab\tname", "t"},
            {"locked.xyzunknown", "\x00\x01\x02"s},
            {"file2", "two"},
            {"file10", "ten"},
            {"sub/inner.txt", "inner"},
            {"Sub2/inner.txt", "inner"},
        };
        for (const auto& [name, data] : files)
            write("fixture/" + name, data);
        sparse("fixture/big.log", std::string(600, 'a'), kMaxTextSize + 1);
        ASSERT_EQ(::mkfifo((dir / "fixture/pipe").c_str(), 0640), 0);
        fs::create_symlink("plain.txt", dir / "fixture/link-to-plain");
        fs::create_directory_symlink("sub", dir / "fixture/link-to-sub");
        fs::create_symlink("nowhere", dir / "fixture/dangling");
        fs::create_symlink("/etc/hostname", dir / "fixture/absolute");
        fs::create_symlink("../../../../../../etc/hostname", dir / "fixture/escaping");
        const std::pair<std::string, mode_t> modes[] = {
            {"plain.txt", 0644}, {"photo.jpg", 0600}, {"README", 0755}, {"locked.xyzunknown", 0},
            {"sub", 0755},       {"Sub2", 0700},      {"file2", 04755}, {"data.xyzunknown", 0444},
        };
        // Modes are set after all the writing, because a file of mode 0 or 0444 cannot be opened
        // for writing by an ordinary user. Unlike the mode given at creation, chmod is not cut
        // down by the process's umask.
        for (const auto& [name, mode] : modes)
            ASSERT_EQ(::chmod((dir / "fixture/" + name).c_str(), mode), 0) << name;
        // Times last, the folders' after their entries: fixed seconds with
        // fractions of every length, one without.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "fixture"))
            names.push_back(e.path().filename().string());
        // A directory is read in no promised order. Sorting ties each index, and with it each time
        // stamp, to the same name on any machine, which the golden texts depend on.
        std::sort(names.begin(), names.end());
        names.push_back(".");
        for (size_t i = 0; i < names.size(); ++i) {
            struct timespec times[2];
            // Neighbours lie 3599 seconds apart, one second less than an hour: index 0 gets
            // 1700000000 and index 1 gets 1700003599. No two entries share a time, so sorting by
            // time has one possible result.
            times[0].tv_sec = times[1].tv_sec = 1700000000 + static_cast<time_t>(i) * 3599;
            // The remainder keeps the value below one second, as the call requires: index 1 gives
            // 123456789, and index 9 gives 1111111101, cut to 111111101. Index 0 comes out as zero
            // too, like index 3.
            times[0].tv_nsec = times[1].tv_nsec =
                i == 3 ? 0 : static_cast<long>(i * 123456789 % 1000000000);
            // Without the flag the times would go to what a link points at: link-to-plain would
            // overwrite the time of plain.txt, and the dangling link would fail.
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "fixture/" + names[i]).c_str(), times,
                                  AT_SYMLINK_NOFOLLOW),
                      0)
                << names[i];
        }
    }

    // The golden text with the folders' sizes (which depend on the
    // filesystem) put in: "@<name>@" is the size of that entry of the
    // fixture, "@.@" of the fixture itself.
    std::string golden(const std::string& file) {
        std::string text = storage::readBytes(std::string(FILES_TESTDATA) + "/" + file);
        if (text.ends_with('\n'))
            text.pop_back();
        // The searched text is 8 characters long and ends with the opening @, so start is the
        // first character of the name. For "size":@sub@ at position 0, start is 8 and end is 11,
        // and the 5 characters from position 7 are replaced, both @ signs included. Digits contain
        // no @, so each round leaves one placeholder less and the loop ends.
        for (size_t at; (at = text.find("\"size\":@")) != std::string::npos;) {
            size_t start = at + 8;
            size_t end = text.find('@', start);
            std::string name = text.substr(start, end - start);
            struct stat st;
            EXPECT_EQ(::stat((dir / "fixture/" + name).c_str(), &st), 0) << name;
            text.replace(start - 1, end - start + 2, std::to_string(st.st_size));
        }
        return text;
    }

    // Runs fn with the local time zone set to one with a half-hour offset.
    template <class Fn>
    void inZone(Fn fn) {
        const char* old = std::getenv("TZ");
        // A copy is needed, since setenv may change the memory that getenv pointed to. The pointer
        // itself is later only compared with null, which tells an unset variable from an empty
        // one.
        std::string saved = old ? old : "";
        ::setenv("TZ", "XYZ-5:30", 1);
        ::tzset();
        // A fatal assertion inside fn returns from fn alone, so the zone is still put back
        // afterwards.
        fn();
        if (old)
            ::setenv("TZ", saved.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_F(ListingFixture, ListingTextIsUnchanged) {
    Checker check = [](std::string_view p) { return p != "/fixture/denied.txt"; };
    // Times are written in local time, so the record has to be turned into text while the zone is
    // set, not only described.
    inZone([&] {
        const std::pair<users::Sorting, std::string> cases[] = {
            {{"name", true}, "listing-name-asc.json"},
            {{"modified", false}, "listing-modified-desc.json"},
        };
        for (const auto& [sorting, file] : cases) {
            SCOPED_TRACE(file);
            auto info = describe("/fixture", true, check);
            ASSERT_TRUE(info) << info.error().message();
            info->Listing->Sorting = sorting;
            // Works from the Sorting field, so that must be set before the call. The same field
            // also appears in the text.
            info->Listing->ApplySort();
            EXPECT_EQ(jsonText(*info), golden(file));
        }
        auto file = describe("/fixture/plain.txt", true, check);
        ASSERT_TRUE(file);
        EXPECT_EQ(jsonText(*file), golden("record-plain.json"));
    });
}

// A cache on a clock an hour ahead, so that files written by the test
// count as settled.
TypeCache settledCache(size_t capacity = 64) {
    // The clock is passed in as a function, so the tests need not wait for their files to age.
    return TypeCache(capacity, [] {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        now.tv_sec += 3600;
        return now;
    });
}

TEST_F(Files, ListingTypesComeFromTheCacheWhileTheFileIsUnchanged) {
    // Both texts are 9 bytes long, so a rewrite from one to the other cannot be noticed by its
    // size.
    const std::string jpeg = "\xFF\xD8\xFF\xE0 jfif";
    const std::string text = "some text";  // as long as jpeg
    ASSERT_EQ(jpeg.size(), text.size());
    write("d/x.xyzunknown", jpeg);
    write("d/a.txt", "a");
    fs::create_symlink("x.xyzunknown", dir / "d/link.xyzunknown");
    auto cache = settledCache();
    auto list = [&](std::shared_ptr<scopedfs::FileSystem> fs = nullptr) {
        auto info = NewFileInfo(FileOptions{fs ? fs : root, "/d", true, {}, &cache});
        EXPECT_TRUE(info) << info.error().message();
        std::map<std::string, std::string> types;
        // On failure an empty map comes back, so the caller's comparison fails and the missing
        // record is not read.
        if (info) {
            for (const auto& item : info->Listing->Items)
                types[item.Name] = item.Type;
        }
        return types;
    };
    using Types = std::map<std::string, std::string>;
    EXPECT_EQ(list(),
              (Types{{"a.txt", "text"}, {"link.xyzunknown", "image"}, {"x.xyzunknown", "image"}}));
    // The files, not the symbolic link, are remembered; a listing that
    // cannot open any file still types them from the cache, except the link.
    EXPECT_EQ(cache.size(), 2u);
    auto noOpens = std::make_shared<scopedfs::FaultyFs>(
        root, 3, std::make_error_code(std::errc::permission_denied), true);
    EXPECT_EQ(list(noOpens),
              (Types{{"a.txt", "text"}, {"link.xyzunknown", "blob"}, {"x.xyzunknown", "image"}}));

    struct stat before;
    ASSERT_EQ(::stat((dir / "d/x.xyzunknown").c_str(), &before), 0);
    auto setModified = [&](const struct timespec& t) {
        const struct timespec times[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "d/x.xyzunknown").c_str(), times, 0), 0);
    };
    // Rewritten with the same size, with another modification time.
    write("d/x.xyzunknown", text);
    // Ten seconds back and without a fraction, so the time surely differs from the remembered one
    // even if the clock of the filesystem is coarse.
    setModified({before.st_mtim.tv_sec - 10, 0});
    EXPECT_EQ(list()["x.xyzunknown"], "");
    // Rewritten again, its modification time set back to the one of the
    // remembered content.
    write("d/x.xyzunknown", jpeg);
    // Size and modification time now equal the remembered ones. The status change time does not:
    // utimensat moves it to the present and offers no way to set it back.
    setModified({before.st_mtim.tv_sec - 10, 0});
    EXPECT_EQ(list()["x.xyzunknown"], "image");
    // Replaced by another file with the same size and times.
    write("d/new", text);
    struct stat now;
    ASSERT_EQ(::stat((dir / "d/x.xyzunknown").c_str(), &now), 0);
    // Takes over both times from the file about to be replaced. Since the two files exist side by
    // side, they have different inode numbers, which the rename keeps.
    const struct timespec same[2] = {now.st_atim, now.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "d/new").c_str(), same, 0), 0);
    fs::rename(dir / "d/new", dir / "d/x.xyzunknown");
    EXPECT_EQ(list()["x.xyzunknown"], "");
}

TEST_F(Files, ATypeGivenForAFileThatCouldNotBeOpenedIsNotRemembered) {
    write("d/x.xyzunknown", "\xFF\xD8\xFF\xE0 jfif");
    auto cache = settledCache();
    auto noOpens = std::make_shared<scopedfs::FaultyFs>(
        root, 3, std::make_error_code(std::errc::too_many_files_open), true);
    auto failed = NewFileInfo(FileOptions{noOpens, "/d", true, {}, &cache});
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ(child(*failed, "x.xyzunknown")->Type, "blob");
    // If the "blob" were stored, the file would keep that type in later listings although it can
    // be opened again. The second listing shows that the type is worked out afresh.
    EXPECT_EQ(cache.size(), 0u);
    auto later = NewFileInfo(FileOptions{root, "/d", true, {}, &cache});
    ASSERT_TRUE(later);
    EXPECT_EQ(child(*later, "x.xyzunknown")->Type, "image");
}

TEST_F(Files, AListingIsWrittenInBoundedPieces) {
    // Long names, so that the text is many pieces long.
    const std::string longName(200, 'n');
    // With more than 200 bytes for each name, the 1500 names alone come to over 300000 bytes.
    for (int i = 0; i < 1500; ++i)
        write("many/" + longName + std::to_string(i) + ".txt", "x");
    auto info = describe("/many");
    ASSERT_TRUE(info);
    ASSERT_EQ(info->Listing->Items.size(), 1500u);
    std::vector<size_t> pieces;
    std::string text;
    ASSERT_TRUE(WriteJson(*info, [&](std::string_view piece) {
        pieces.push_back(piece.size());
        text += piece;
        return Result<>();
    }));
    EXPECT_EQ(text, json::write(ToJson(*info)));
    ASSERT_GT(pieces.size(), 4u);
    // A piece may run past kJsonPiece, but by no more than 1024 bytes, so the memory used does not
    // grow with the size of the folder.
    for (size_t size : pieces)
        EXPECT_LE(size, kJsonPiece + 1024);
    // A failing sink ends the writing with its error.
    int calls = 0;
    auto refused = WriteJson(*info, [&](std::string_view) -> Result<> {
        ++calls;
        return fail("gone", std::make_error_code(std::errc::broken_pipe));
    });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(std::errc::broken_pipe));
    // One call means that nothing more is handed to the sink after its first error.
    EXPECT_EQ(calls, 1);
}

TEST_F(Files, Checksums) {
    write("abc.bin", "abc");
    auto info = describe("/abc.bin", false);
    ASSERT_TRUE(info);
    // Published digests of the three bytes "abc", in lower-case hex. The same record is asked for
    // one after another and gathers them by name.
    const std::pair<std::string, std::string> digests[] = {
        {"md5", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& [algo, hex] : digests) {
        ASSERT_TRUE(info->Checksum(algo)) << algo;
        EXPECT_EQ(info->Checksums[algo], hex) << algo;
    }
    // Names are matched exactly: upper case, a digest that is not offered and the empty name are
    // refused alike.
    for (const char* bad : {"MD5", "sha384", ""}) {
        auto r = info->Checksum(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(errors::is(r.error(), errors::ErrInvalidOption)) << bad;
    }
    fs::create_directory(dir / "d");
    auto d = describe("/d", false);
    ASSERT_TRUE(d);
    auto r = d->Checksum("md5");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "file is directory");
}

TEST_F(Files, ChecksumStreamsLargeFile) {
    // 3 MiB of a repeating pattern, bigger than any read buffer.
    std::string data;
    // The pattern has period 26, which does not divide the usual buffer sizes. A second block of
    // 4096 bytes, for example, starts at 4096 % 26 = 14, the letter o, so a block read twice or
    // left out changes the digest.
    for (int i = 0; i < 3 * 1024 * 1024; ++i)
        data += static_cast<char>('a' + i % 26);
    write("big.bin", data);
    auto info = describe("/big.bin", false);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->Checksum("sha256"));
    // Same digest as computed in one piece.
    EXPECT_EQ(info->Checksums["sha256"].size(), 64u);
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        // Room for two hex digits and the closing zero. The digest bytes are unsigned, as a
        // negative char would be widened and print more than two digits.
        char b[3];
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    EXPECT_EQ(info->Checksums["sha256"], hex);
}

// Fills in just the fields that sorting looks at; the time is given in seconds since the epoch.
Entry item(std::string name, bool dir, int64_t size, int seconds) {
    Entry f;
    f.Name = std::move(name);
    f.IsDir = dir;
    f.Size = size;
    f.ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    return f;
}

TEST(ApplySort, Orders) {
    // Directory-read order: bytewise by name.
    const std::vector<Entry> read = {
        item("10.txt", false, 300, 5), item("2.txt", false, 100, 1), item("9.txt", false, 200, 9),
        item("a", true, 4096, 7),      item("B", true, 8192, 3),
    };
    struct Case {
        std::string by;
        bool asc;
        std::vector<std::string> order;
    };
    // By name, true puts folders first and the larger name first within each group, with numbers
    // compared by value: 10, 9, 2. False is the exact reverse. An unknown or empty key sorts as by
    // name for true, but leaves the read order for false. By time, folders and files mix, as the
    // seconds 1, 3, 5, 7, 9 show.
    const Case cases[] = {
        {"name", true, {"B", "a", "10.txt", "9.txt", "2.txt"}},
        {"", true, {"B", "a", "10.txt", "9.txt", "2.txt"}},
        {"other", true, {"B", "a", "10.txt", "9.txt", "2.txt"}},
        {"name", false, {"2.txt", "9.txt", "10.txt", "a", "B"}},
        {"size", true, {"a", "B", "2.txt", "9.txt", "10.txt"}},
        {"size", false, {"10.txt", "9.txt", "2.txt", "B", "a"}},
        {"modified", true, {"2.txt", "B", "10.txt", "a", "9.txt"}},
        {"modified", false, {"9.txt", "a", "10.txt", "B", "2.txt"}},
        {"", false, {"10.txt", "2.txt", "9.txt", "a", "B"}},
        {"other", false, {"10.txt", "2.txt", "9.txt", "a", "B"}},
    };
    for (const auto& c : cases) {
        Listing l;
        l.Items = read;
        l.Sorting = {c.by, c.asc};
        l.ApplySort();
        std::vector<std::string> names;
        for (const auto& i : l.Items)
            names.push_back(i.Name);
        EXPECT_EQ(names, c.order) << c.by << " asc=" << c.asc;
    }
}

TEST(ApplySort, HugeDirectoryDoesNotBeatSmallFile) {
    // A directory counts 2^31 less than its size, so even a large one comes
    // before files in ascending size order.
    Listing l;
    // The folder counts as 2^30 - 2^31 = -1073741824, below the file's 1. It is put second, so the
    // test passes only if the sort moves it.
    l.Items = {item("f", false, 1, 0), item("d", true, int64_t{1} << 30, 0)};
    l.Sorting = {"size", true};
    l.ApplySort();
    EXPECT_EQ(l.Items[0].Name, "d");
}

TEST(FormatTime, ZonesAndFractions) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    auto restore = [&] {
        if (old)
            ::setenv("TZ", saved.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    };
    using namespace std::chrono;
    // The fraction .12 needs trailing zeros dropped, while the single nanosecond further down
    // needs its leading zeros kept.
    auto t = system_clock::time_point(seconds(1700000000) + nanoseconds(120000000));
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(FormatTime(t), "2023-11-14T22:13:20.12Z");
    EXPECT_EQ(FormatTime(system_clock::time_point(seconds(1700000000))), "2023-11-14T22:13:20Z");
    EXPECT_EQ(FormatTime(system_clock::time_point(seconds(1700000000) + nanoseconds(1))),
              "2023-11-14T22:13:20.000000001Z");
    ::setenv("TZ", "XYZ-5:30", 1);
    ::tzset();
    // In a TZ value the sign is turned round: -5:30 means ahead of UTC. So 22:13:20 becomes
    // 03:43:20 on the next day, and the plain 3 below gives 19:13:20 with -03:00.
    EXPECT_EQ(FormatTime(t), "2023-11-15T03:43:20.12+05:30");
    ::setenv("TZ", "XYZ3", 1);
    ::tzset();
    EXPECT_EQ(FormatTime(t), "2023-11-14T19:13:20.12-03:00");
    // The checks above are expectations, which do not leave the test when they fail, so this line
    // is reached.
    restore();
}

// The extension runs from the last dot to the end, dot included and case kept. A name ending in a
// dot gives the dot alone, a name without one gives nothing.
TEST(Ext, Cases) {
    EXPECT_EQ(Ext("a.txt"), ".txt");
    EXPECT_EQ(Ext("a.tar.gz"), ".gz");
    EXPECT_EQ(Ext(".bashrc"), ".bashrc");
    EXPECT_EQ(Ext("noext"), "");
    EXPECT_EQ(Ext("trailing."), ".");
    EXPECT_EQ(Ext("Archive.ZIP"), ".ZIP");
}

}  // namespace
}  // namespace corvelle::fm::files
