// WebDAV under "/sync": the account check, the hidden names and the refusals
// of the root, over HTTP.
#include "Process/vantor/webdav.h"

#include <gtest/gtest.h>

#include "Process/filemanager/errors/errors.h"
#include "Process/filemanager/http/test_server.h"
#include "Process/filemanager/http/token.h"
#include "Process/filemanager/webdav/test_dav.h"
#include "common/http_client.h"

namespace corvelle::vantor {
namespace {

using corvelle::http::Header;
using corvelle::http::Response;
using fm::webdav::testing::parseMultistatus;
using fm::webdav::testing::TempTree;

// Settings store held in memory, so a test can look at what was saved and inject a read failure.
// Get checks readError before stored, which lets a failure override a record that is already
// there. Save ignores readError and succeeds.
class MemoryBackend : public StorageBackend {
  public:
    Result<Settings> Get() override {
        if (readError)
            return fail(*readError);
        // An unset record is reported as ErrNotExist rather than as empty settings, so the code
        // above it has to cope with a first run.
        if (!stored)
            return fail(fm::errors::ErrNotExist);
        return *stored;
    }
    Result<> Save(const Settings& settings) override {
        stored = settings;
        return {};
    }
    std::optional<Settings> stored;
    std::optional<Error> readError;
};

// Builds the value of a Basic Authorization header, encoding "user:password" as Base64 three bytes
// at a time. For "dav:s3cret", 10 bytes make three full groups and one leftover byte, so the
// result has 16 characters after "Basic " and ends in "==".
std::string basic(const std::string& user, const std::string& password) {
    std::string text = user + ":" + password;
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        // The casts to unsigned char keep a byte above 0x7F from being sign-extended, which would
        // set the bits of its neighbours in n.
        uint32_t n = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size())
            n |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size())
            n |= static_cast<unsigned char>(text[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        // The first two characters always carry data; the third needs a second input byte and the
        // fourth a third one, otherwise '=' pads the group to four.
        out += i + 1 < text.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < text.size() ? kAlphabet[n & 63] : '=';
    }
    return "Basic " + out;
}

// Runs the real handler behind an HTTP server over a temporary tree. Tests keep the backend and
// the store, so they can change the account while the server runs. Members are destroyed in
// reverse order: the client goes first, then the server, and only then the storage and the tree
// that the server works on.
class Sync : public ::testing::Test {
  protected:
    void SetUp() override {
        backend = std::make_shared<MemoryBackend>();
        store = std::make_shared<Storage>(backend);
        server = std::make_unique<fm::http::testing::RunningServer>(
            webdavHandler(store, tree.root.string()));
    }
    // The ASSERT macros return only from this helper, so a failure here is recorded but the
    // calling test carries on.
    void enable(const std::string& user, const std::string& password) {
        ASSERT_TRUE(store->UpdateWebdav(user, password));
        ASSERT_TRUE(store->EnableWebdav(true));
    }
    // A transport failure fails the test without ending it: the caller gets a default Response,
    // and its own status check then reports as well.
    Response call(const std::string& method, const std::string& path, std::vector<Header> headers,
                  const std::string& body = "") {
        corvelle::http::Request req{.method = method, .url = server->url() + path, .body = body};
        req.headers = std::move(headers);
        auto r = client.perform(req);
        EXPECT_TRUE(r) << method << " " << path;
        return r ? *r : Response{};
    }
    // Adds the credentials that enable("dav", "s3cret") stores, so a test using this helper has to
    // set up that same account first.
    Response dav(const std::string& method, const std::string& path,
                 std::vector<Header> headers = {}, const std::string& body = "") {
        headers.emplace_back("Authorization", basic("dav", "s3cret"));
        return call(method, path, std::move(headers), body);
    }

    TempTree tree;
    std::shared_ptr<MemoryBackend> backend;
    std::shared_ptr<Storage> store;
    std::unique_ptr<fm::http::testing::RunningServer> server;
    corvelle::http::Client client;
};

// The steps depend on their order. One handler serves the whole test, so each change to the
// switch, the account or the backend has to show in the very next request without a restart.
TEST_F(Sync, AccountAndSwitch) {
    // Off (the record is created empty on the first read): 403 for every method.
    for (const char* method : {"OPTIONS", "PROPFIND", "GET"}) {
        auto r = call(method, "/sync/", {{"Authorization", basic("", "")}});
        EXPECT_EQ(r.status, 403) << method;
        EXPECT_EQ(r.body, "Forbidden\n") << method;
    }
    ASSERT_TRUE(backend->stored);

    // On, but no username stored yet: nothing but OPTIONS gets through.
    ASSERT_TRUE(store->EnableWebdav(true));
    EXPECT_EQ(call("PROPFIND", "/sync/", {{"Authorization", basic("", "")}}).status, 401);
    // Once the switch is on, OPTIONS is answered without credentials, so a client can discover the
    // server before it signs in.
    EXPECT_EQ(call("OPTIONS", "/sync/", {}).status, 200);

    ASSERT_TRUE(store->UpdateWebdav("dav", "s3cret"));
    // The refused rows sit close to the right answer: a password one character too long, one too
    // short, and a name differing only in case. The scheme word, in contrast, is matched without
    // regard to case; substr(6) cuts off "Basic " so that "basic " can take its place.
    struct Case {
        const char* what;
        std::vector<Header> headers;
        int status;
    } cases[] = {
        {"none", {}, 401},
        {"right", {{"Authorization", basic("dav", "s3cret")}}, 207},
        {"lower-case scheme",
         {{"Authorization", "basic " + basic("dav", "s3cret").substr(6)}},
         207},
        {"wrong password", {{"Authorization", basic("dav", "s3cret!")}}, 401},
        {"password prefix", {{"Authorization", basic("dav", "s3cre")}}, 401},
        {"wrong user", {{"Authorization", basic("Dav", "s3cret")}}, 401},
        {"no colon", {{"Authorization", "Basic ZGF2"}}, 401},
        {"not base64", {{"Authorization", "Basic !!!!"}}, 401},
        {"bearer", {{"Authorization", "Bearer x"}}, 401},
    };
    for (const auto& c : cases) {
        auto headers = c.headers;
        // Depth 0 asks for the root alone, so 207 (Multi-Status) here means the credentials were
        // accepted.
        headers.emplace_back("Depth", "0");
        auto r = call("PROPFIND", "/sync/", headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status == 401) {
            EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"server\"") << c.what;
            EXPECT_EQ(r.body, "Unauthorized\n") << c.what;
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        }
    }
    // Class 2 in the DAV header announces locking support.
    EXPECT_EQ(call("OPTIONS", "/sync/", {}).header("DAV"), "1, 2");

    // Switched off again, and a database that cannot be read.
    ASSERT_TRUE(store->EnableWebdav(false));
    EXPECT_EQ(dav("PROPFIND", "/sync/").status, 403);
    // OPTIONS needs no credentials, yet it still gets 500, which shows that the settings are read
    // before the method is considered.
    backend->readError = Error("database is corrupt");
    auto broken = call("OPTIONS", "/sync/", {});
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, "database is corrupt\n");
}

TEST_F(Sync, HiddenNamesAreNeitherListedNorServed) {
    enable("dav", "s3cret");
    tree.write("photo.jpg", "jpg");
    tree.write(".stfolder/x", "");
    tree.write(".stignore", "");
    tree.write("notes/Desktop.ini", "");
    tree.write("notes/.DS_Store", "");
    tree.write("notes/Icon\r", "");
    tree.write("notes/a.txt", "a");
    // Depth infinity descends into notes as well, so hidden names would show up at both levels. Of
    // the seven files written, only photo.jpg and notes/a.txt may appear, next to the two folders.
    auto top = parseMultistatus(dav("PROPFIND", "/sync/", {{"Depth", "infinity"}}).body);
    std::vector<std::string> hrefs;
    for (const auto& [href, resp] : top)
        hrefs.push_back(href);
    EXPECT_EQ(hrefs, (std::vector<std::string>{"/sync/", "/sync/notes/", "/sync/notes/a.txt",
                                               "/sync/photo.jpg"}));
    // Hidden names match as substrings, so "Desktop.ini.bak" and "x.stfolder" are refused too. %0D
    // is the carriage return of "Icon\r" in URL form. The last row is the control: an ordinary
    // neighbour in the same folder is still served.
    struct Case {
        const char* method;
        const char* path;
        int status;
    } cases[] = {
        {"GET", "/sync/.stignore", 404},        {"GET", "/sync/.stfolder/x", 404},
        {"PROPFIND", "/sync/.stfolder", 404},   {"PUT", "/sync/notes/Desktop.ini.bak", 404},
        {"PUT", "/sync/.DS_Store", 404},        {"MKCOL", "/sync/x.stfolder", 404},
        {"DELETE", "/sync/notes/Icon%0D", 404}, {"GET", "/sync/notes/a.txt", 200},
    };
    // The method is turned into a std::string because comparing two char pointers would compare
    // addresses, not text.
    for (const auto& c : cases)
        EXPECT_EQ(dav(c.method, c.path, {}, c.method == std::string("PUT") ? "data" : "").status,
                  c.status)
            << c.method << " " << c.path;
    // A 404 alone does not prove that nothing happened, so the disk is checked for files created
    // by PUT or MKCOL and for the one DELETE aimed at.
    EXPECT_FALSE(tree.exists("notes/Desktop.ini.bak"));
    EXPECT_FALSE(tree.exists("x.stfolder"));
    EXPECT_EQ(tree.list("notes"),
              (std::vector<std::string>{".DS_Store", "Desktop.ini", "Icon\r", "a.txt"}));
    EXPECT_TRUE(tree.exists("notes/Icon\r"));
    // The target of a move is checked like its source: ".stignore2" contains ".stignore", so the
    // move is refused and the photo stays in place.
    EXPECT_EQ(dav("MOVE", "/sync/photo.jpg", {{"Destination", "/sync/.stignore2"}}).status, 404);
    EXPECT_TRUE(tree.exists("photo.jpg"));
}

TEST_F(Sync, TheRootCannotBeRemovedOrReplaced) {
    enable("dav", "s3cret");
    tree.write("a/f", "f");
    struct Case {
        const char* method;
        const char* path;
        std::vector<Header> headers;
        int status;
    } cases[] = {
        {"DELETE", "/sync/", {}, 403},
        {"DELETE", "/sync", {}, 403},
        {"MOVE", "/sync/a", {{"Destination", "/sync/"}}, 403},
        {"MOVE", "/sync/", {{"Destination", "/sync/b"}}, 403},
        {"COPY", "/sync/a", {{"Destination", "/sync/"}}, 403},
    };
    // The cases share one tree, so a/f is read after each of them: a refusal must leave the
    // content untouched, or the later rows would start from a damaged tree.
    for (const auto& c : cases) {
        EXPECT_EQ(dav(c.method, c.path, c.headers).status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(tree.read("a/f"), "f");
    }
}

TEST(SyncPaths, ResolveAndSkip) {
    struct Case {
        const char* root;
        const char* name;
        const char* out;
    } cases[] = {
        {"/srv/box", "/a/b", "/srv/box/a/b"},
        {"/srv/box", "a/../b", "/srv/box/b"},
        {"/srv/box", "/../../etc/passwd", "/srv/box/etc/passwd"},
        {"/srv/box", "/", "/srv/box"},
        {"/srv/box/", "", "/srv/box"},
        {"", "/x", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve(c.root, c.name).value_or("<none>"), c.out) << c.root << " " << c.name;
    // The explicit length of 4 keeps the NUL and the "b" in the view; built from the bare literal,
    // it would end at "/a" and resolve normally.
    EXPECT_FALSE(resolve("/srv", std::string_view("/a\0b", 4)));

    for (const char* hidden : {"/.stfolder", "/a/.DS_Store/b", "/x.stignore", "/Desktop.ini.bak",
                               "/Icon\r", "/b/Icon\rx"}) {
        EXPECT_TRUE(isSkipFile(hidden)) << hidden;
    }
    // Near misses that must stay visible: no leading dot, no carriage return after "Icon", or
    // different letter case, since matching is case-sensitive.
    for (const char* shown : {"/", "/stfolder", "/desktop.ini", "/Icon", "/.DS_store"})
        EXPECT_FALSE(isSkipFile(shown)) << shown;
}

}  // namespace
}  // namespace corvelle::vantor
