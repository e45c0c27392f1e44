// Raw downloads and archives over HTTP, on a real database and tree.
#include "Process/filemanager/http/raw.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "Process/filemanager/http/test_api.h"

namespace corvelle::fm::http {
namespace {

using storage::writeBytes;
using testing::Response;

// Entry names (and contents) of an archive, read by libarchive.
std::map<std::string, std::string> entries(const std::string& bytes, std::string* error = nullptr) {
    // libarchive converts entry names through the calling thread's locale, so without a UTF-8 one
    // a name such as "Grüße +,x.txt" could not be converted on reading. The locale object is made
    // once, on the first call, and shared by later calls.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    locale_t previous = uselocale(utf8);
    std::map<std::string, std::string> out;
    struct archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    int rc = archive_read_open_memory(a, bytes.data(), bytes.size());
    archive_entry* e;
    // A failed open leaves rc other than ARCHIVE_OK, so the loop is skipped and the failure is
    // reported below. Otherwise rc holds the result of the last header read, and anything but
    // ARCHIVE_OK ends the loop, a warning included.
    while (rc == ARCHIVE_OK && (rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        std::string content;
        char buf[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
            content.append(buf, static_cast<size_t>(n));
        const char* name = archive_entry_pathname_utf8(e);
        // A name that cannot be converted to UTF-8 comes back as null, and the raw name is used
        // instead. Directories are stored with empty content, and a name that occurs twice keeps
        // its last content.
        out[name ? name : archive_entry_pathname(e)] = content;
    }
    // ARCHIVE_EOF is the normal end. The string is left untouched then, so callers pass an empty
    // one and compare it with "" afterwards.
    if (rc != ARCHIVE_EOF && error != nullptr)
        *error = archive_error_string(a) ? archive_error_string(a) : "read failed";
    archive_read_free(a);
    // uselocale changes the locale of the whole thread, so the previous one is put back for the
    // code that runs after this call.
    uselocale(previous);
    return out;
}

// Reduces the map to its keys, so a test can compare which entries exist without comparing their
// contents or their order in the archive.
std::set<std::string> names(const std::map<std::string, std::string>& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m)
        out.insert(k);
    return out;
}

// Fixture for the raw route: it fills the served directory, gives carol the download permission,
// stores two global deny rules and logs her in. Tests then ask as carol through get(), and use
// call() directly when they need another token, no token or another method.
class Raw : public testing::Api {
  protected:
    void SetUp() override {
        // The base class must be set up first, because env, storeOf() and login() are used from
        // here on.
        Api::SetUp();
        root = env->server.Root;
        std::filesystem::create_directories(root + "/docs/sub");
        std::filesystem::create_directories(root + "/docs/private");
        std::filesystem::create_directories(root + "/secret");
        // The size matters: the range tests below count on exactly 1000 bytes, at offsets 0 to
        // 999.
        writeBytes(root + "/docs/a.txt", std::string(1000, 'a'));
        writeBytes(root + "/docs/b.txt", "bee");
        // This name and the next two hold a space, "+", a comma and non-ASCII letters, the
        // characters that paths, the files parameter and Content-Disposition each treat
        // differently.
        writeBytes(root + "/docs/Grüße +,x.txt", "gruss");
        writeBytes(root + "/docs/x+y.txt", "plus");
        writeBytes(root + "/docs/c,d.txt", "comma");
        writeBytes(root + "/docs/sub/deep.txt", "deep");
        writeBytes(root + "/docs/sub/.stfolder", "");
        writeBytes(root + "/docs/private/p.txt", "private");
        writeBytes(root + "/secret/key", "secret");
        // Carol may download; the global rules hide /secret and /docs/private.
        auto carol = *storeOf().Users->Get(env->server.Root, std::string_view("carol"));
        carol.Perm.Download = true;
        ASSERT_TRUE(storeOf().Users->Update(carol));
        auto s = *storeOf().Settings->Get();
        s.Rules =
            std::vector<rules::Rule>{{.Regex = false, .Allow = false, .Path = "/secret"},
                                     {.Regex = false, .Allow = false, .Path = "/docs/private"}};
        ASSERT_TRUE(storeOf().Settings->Save(s));
        token = login("carol", "carolpw");
    }
    Response get(const std::string& path, std::vector<corvelle::http::Header> headers = {}) {
        return call("GET", path, token, "", std::move(headers));
    }

    std::string root;
    std::string token;
};

TEST_F(Raw, FileDownloads) {
    auto whole = get("/api/raw/docs/a.txt");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, std::string(1000, 'a'));
    // The name is sent in the extended filename* form, which states its charset and
    // percent-encodes what needs it; "a.txt" needs no encoding.
    EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename*=utf-8''a.txt");
    EXPECT_EQ(whole.header("Content-Type"), "text/plain; charset=utf-8");
    // The value is sent back as If-Modified-Since further down, so it must be present here.
    EXPECT_FALSE(whole.header("Last-Modified").empty());

    auto named = get("/api/raw/docs/Gr%C3%BC%C3%9Fe%20+,x.txt");
    EXPECT_EQ(named.status, 200);
    EXPECT_EQ(named.body, "gruss");
    // In the path "+" is an ordinary character and %20 a space. The header encodes the space, the
    // comma and each UTF-8 byte ("ü" is %C3%BC) but keeps "+".
    EXPECT_EQ(named.header("Content-Disposition"),
              "attachment; filename*=utf-8''Gr%C3%BC%C3%9Fe%20+%2Cx.txt");
    EXPECT_EQ(get("/api/raw/docs/b.txt?inline=true").header("Content-Disposition"), "inline");
    // A page or picture with script shown inline runs in a sandbox, not as
    // this site; PDF is left to the browser's viewer.
    for (const auto& [name, sandboxed] : std::vector<std::pair<std::string, bool>>{
             {"page.html", true}, {"drawing.svg", true}, {"b.txt", true}, {"Paper.PDF", false}}) {
        // b.txt exists since SetUp and must keep its content "bee", which is compared at the end
        // of this test.
        if (name != "b.txt")
            writeBytes(root + "/docs/" + name, "<html><script>alert(1)</script></html>");
        auto shown = get("/api/raw/docs/" + name + "?inline=true");
        EXPECT_EQ(shown.status, 200) << name;
        EXPECT_EQ(shown.header("X-Content-Type-Options"), "nosniff") << name;
        // An absent header reads as "". Paper.PDF holds HTML here and has its extension in
        // capitals, so the exemption has to come from the name, whatever its case.
        EXPECT_EQ(shown.header("Content-Security-Policy"), sandboxed ? "sandbox" : "") << name;
    }
    // The value must be exactly "true"; "TRUE" counts as not set, and the file goes out as an
    // attachment.
    EXPECT_EQ(get("/api/raw/docs/b.txt?inline=TRUE").header("Content-Disposition"),
              "attachment; filename*=utf-8''b.txt");

    // Both ends of a range are included, so 0-99 is 100 bytes.
    auto part = get("/api/raw/docs/a.txt", {{"Range", "bytes=0-99"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, std::string(100, 'a'));
    EXPECT_EQ(part.header("Content-Range"), "bytes 0-99/1000");
    // The last byte has offset 999, so a range starting at 1000 holds nothing and is refused with
    // 416.
    EXPECT_EQ(get("/api/raw/docs/a.txt", {{"Range", "bytes=1000-"}}).status, 416);
    auto parts = get("/api/raw/docs/a.txt", {{"Range", "bytes=0-1,998-"}});
    EXPECT_EQ(parts.status, 206);
    EXPECT_TRUE(parts.header("Content-Type").starts_with("multipart/byteranges; boundary="));
    // The open range "998-" ends at the last byte, 999, which makes two bytes, "aa". Each part
    // repeats the file's type, and the "--" after it starts the next boundary line.
    EXPECT_NE(parts.body.find("Content-Range: bytes 998-999/1000\r\nContent-Type: text/plain; "
                              "charset=utf-8\r\n\r\naa\r\n--"),
              std::string::npos)
        << parts.body;
    auto unchanged =
        get("/api/raw/docs/a.txt", {{"If-Modified-Since", whole.header("Last-Modified")}});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.body, "");
    // The connection stays usable after these answers.
    EXPECT_EQ(get("/api/raw/docs/b.txt").body, "bee");
}

TEST_F(Raw, RefusalsAndErrors) {
    EXPECT_EQ(call("GET", "/api/raw/docs/a.txt").status, 401);
    std::string bob = login("bob", "bobpw");
    // Bob is logged in but, unlike carol, was not given the download permission in SetUp; the
    // answer is 202 with a plain text body, not 403.
    auto noPerm = call("GET", "/api/raw/docs/a.txt", bob);
    EXPECT_EQ(noPerm.status, 202);
    EXPECT_EQ(noPerm.body, "202 Accepted\n");
    EXPECT_EQ(get("/api/raw/docs/missing.txt").status, 404);
    EXPECT_EQ(get("/api/raw/secret/key").status, 403);
    // SetUp makes this marker in docs/sub, not in docs. A 403 instead of 404 shows that the name
    // is refused before the file is looked up.
    EXPECT_EQ(get("/api/raw/docs/.stfolder").status, 403);
    // Dot segments are resolved before the rules judge the path.
    EXPECT_EQ(get("/api/raw/docs/%2e%2e/secret/key").status, 403);
    // The first ".." leads from docs to the scope root and the next two would leave it; such a
    // path names nothing, hence 404.
    EXPECT_EQ(get("/api/raw/docs/%2e%2e/%2e%2e/%2e%2e/etc/passwd").status, 404);
    // A C string ends at the zero byte, which would turn this name into "a.txt"; the 404 shows
    // that file is not served in its place.
    EXPECT_EQ(get("/api/raw/docs/a.txt%00.png").status, 404);
    EXPECT_EQ(call("POST", "/api/raw/docs/a.txt", token).status, 405);
}

TEST_F(Raw, ArchivesInEveryFormat) {
    struct Case {
        const char* algo;
        const char* file;
    };
    for (const Case& c : std::vector<Case>{{"", "docs.zip"},
                                           {"true", "docs.zip"},
                                           {"zip", "docs.zip"},
                                           {"tar", "docs.tar"},
                                           {"targz", "docs.tar.gz"},
                                           {"tarbz2", "docs.tar.bz2"},
                                           {"tarxz", "docs.tar.xz"},
                                           {"tarlz4", "docs.tar.lz4"},
                                           {"tarsz", "docs.tar.sz"}}) {
        SCOPED_TRACE(c.algo);
        auto r = get(std::string("/api/raw/docs/?files=a.txt,sub&algo=") + c.algo);
        // A fatal assertion returns from the test, so the first format that fails ends the run
        // over the formats; the trace above names it.
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Disposition"),
                  std::string("attachment; filename*=utf-8''") + c.file);
        if (std::string(c.algo) == "tarsz") {
            // The length 10 is given because the text contains zero bytes, at which a string built
            // from the bare literal would end.
            EXPECT_TRUE(r.body.starts_with(std::string("\xff\x06\x00\x00sNaPpY", 10)));
            continue;  // decoded in the archive module's tests
        }
        std::string error;
        auto got = entries(r.body, &error);
        EXPECT_EQ(error, "");
        // Full paths inside the scope; the hidden marker file is left out.
        EXPECT_EQ(names(got),
                  (std::set<std::string>{"docs/a.txt", "docs/sub/", "docs/sub/deep.txt"}));
        EXPECT_EQ(got["docs/a.txt"], std::string(1000, 'a'));
    }
    auto zip = get("/api/raw/docs?files=a.txt");
    EXPECT_EQ(zip.header("Content-Type"), "application/zip");
    // Format names are case sensitive, and one that is not known is a server error, not a fall
    // back to zip.
    EXPECT_EQ(get("/api/raw/docs?algo=ZIP").status, 500);
    EXPECT_EQ(get("/api/raw/docs?algo=rar").body, "500 Internal Server Error\n");
}

TEST_F(Raw, SelectionsAndAccessChecks) {
    // The whole directory: the denied subdirectory is silently missing.
    auto all = entries(get("/api/raw/docs?algo=tar").body);
    // With no selection the directory itself is an entry, "docs/". Both docs/private and the
    // marker file in docs/sub are missing.
    EXPECT_EQ(names(all), (std::set<std::string>{
                              "docs/", "docs/a.txt", "docs/b.txt", "docs/Grüße +,x.txt",
                              "docs/x+y.txt", "docs/c,d.txt", "docs/sub/", "docs/sub/deep.txt"}));
    // "+" stays a plus sign; a comma inside a name is escaped twice; an
    // element climbing out stays inside the directory.
    auto picked = entries(get("/api/raw/docs?algo=tar&files=x%2By.txt,c%252Cd.txt,../../b.txt,"
                              "Gr%25C3%25BC%25C3%259Fe%2520%252B%252Cx.txt")
                              .body);
    // The files value is decoded, split at its commas, and each element decoded again:
    // "c%252Cd.txt" becomes "c%2Cd.txt", which survives the split, and then "c,d.txt". "docs/" is
    // not listed, since single elements were picked.
    EXPECT_EQ(names(picked), (std::set<std::string>{"docs/x+y.txt", "docs/c,d.txt", "docs/b.txt",
                                                    "docs/Grüße +,x.txt"}));
    EXPECT_EQ(picked["docs/x+y.txt"], "plus");
    // A denied selection is left out without notice.
    auto denied = entries(get("/api/raw/docs?algo=tar&files=private,b.txt").body);
    EXPECT_EQ(names(denied), (std::set<std::string>{"docs/b.txt"}));
    // A bad escape fails before anything is written.
    auto bad = get("/api/raw/docs?algo=tar&files=%25zz");
    // "%25zz" is decoded once to "%zz", and the second decoding fails there.
    EXPECT_EQ(bad.status, 500);
    // A missing selected file fails before anything is written, too.
    EXPECT_EQ(get("/api/raw/docs?algo=tar&files=nothere").status, 500);
    // The scope root is named after its directory; its children keep their paths.
    auto rootArchive = get("/api/raw/?algo=tar&files=docs/b.txt,");
    // The trailing comma in the request adds an empty element, which stands for the directory
    // itself. That is where the entry "files/" comes from, next to "docs/b.txt", which gets no
    // "files/" in front.
    EXPECT_EQ(rootArchive.header("Content-Disposition"), "attachment; filename*=utf-8''files.tar");
    auto rootEntries = names(entries(rootArchive.body));
    EXPECT_TRUE(rootEntries.contains("docs/b.txt"));
    EXPECT_TRUE(rootEntries.contains("files/"));
    EXPECT_FALSE(rootEntries.contains("secret/key"));
}

TEST_F(Raw, LinksBackToAParentAreNotFollowedForever) {
    // Link targets are resolved from the folder that holds the link: ".." is docs, and "../sub" is
    // docs/sub, the folder being archived.
    std::filesystem::create_directory_symlink("..", root + "/docs/sub/up");
    std::filesystem::create_directory_symlink("../sub", root + "/docs/sub/again");
    auto r = get("/api/raw/docs/sub?algo=tar");
    ASSERT_EQ(r.status, 200);
    std::string error;
    auto got = names(entries(r.body, &error));
    EXPECT_EQ(error, "");
    // "up" leads to docs (entered once, through the link); "again" leads back
    // to sub itself, which is written but not entered a second time.
    EXPECT_TRUE(got.contains("docs/sub/up/a.txt"));
    EXPECT_TRUE(got.contains("docs/sub/again/"));
    EXPECT_FALSE(got.contains("docs/sub/again/deep.txt"));
    // Entering docs through "up" meets sub again, where the walk started; going into it once more
    // would repeat the circle without end.
    EXPECT_FALSE(got.contains("docs/sub/up/sub/deep.txt"));
}

TEST_F(Raw, NamedPipesDoNotHangDownloads) {
    // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody
    // does here, so a plain open would hang the request.
    ASSERT_EQ(::mkfifo((root + "/docs/pipe").c_str(), 0644), 0);
    EXPECT_EQ(get("/api/raw/docs/pipe").status, 500);
    auto r = get("/api/raw/docs?algo=zip&files=pipe,b.txt");
    ASSERT_EQ(r.status, 200);
    auto got = entries(r.body);
    EXPECT_EQ(got["docs/pipe"], "");
    EXPECT_EQ(got["docs/b.txt"], "bee");
}

TEST(ParseHelpers, IfPathWithName) {
    struct Case {
        const char* path;
        const char* want;
    };
    // The wanted values fit one rule: split the path at "/" and take the part before the last, or
    // the sole part. "x/HASH/a.txt" gives "HASH", while "/HASH" splits into "" and "HASH" and
    // gives "".
    for (const Case& c : std::vector<Case>{{"HASH", "HASH"},
                                           {"HASH/a.txt", "HASH"},
                                           {"HASH/", "HASH"},
                                           {"x/HASH/a.txt", "HASH"},
                                           {"/HASH", ""},
                                           {"", ""}}) {
        Request r;
        r.path = c.path;
        EXPECT_EQ(ifPathWithName(r), c.want) << c.path;
    }
    // The slash is escaped too, so the result is a single path segment; "é" becomes its two UTF-8
    // bytes.
    EXPECT_EQ(pathEscape("a b/c?é~$&+:=@,;"), "a%20b%2Fc%3F%C3%A9~$&+:=@%2C%3B");
}

// Answers cut short reach the client as failed transfers, never as complete ones.
TEST(CutShort, AbortAndShortBodiesFailTheTransfer) {
    testing::RunningServer aborting([](ResponseWriter& w, Request&) {
        (void)w.write(std::string(200000, 'x'));
        w.abort();
    });
    testing::RunningServer shortBody([](ResponseWriter& w, Request&) {
        // Ten bytes are promised and five are written, so the client can tell that the body is
        // incomplete.
        w.header().set("Content-Length", "10");
        (void)w.write("12345");
    });
    corvelle::http::Client client;
    EXPECT_FALSE(client.perform({.url = aborting.url() + "/x"}));
    EXPECT_FALSE(client.perform({.url = shortBody.url() + "/x"}));
}

}  // namespace
}  // namespace corvelle::fm::http
