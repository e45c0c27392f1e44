// The resource API and search over HTTP, on a real database and a real
// directory tree.
#include "Process/filemanager/http/resource.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "Process/filemanager/http/search.h"
#include "Process/filemanager/http/test_api.h"

namespace corvelle::fm::http {
namespace {

namespace fs = std::filesystem;
using storage::readBytes;
using testing::Api;

// Files of this process that are open in dir without a name (new content
// that is not in place yet).
int unnamedFilesIn(const std::string& dir) {
    // Finds such files through the links in /proc/self/fd. The server runs in this same process,
    // so its descriptors are listed as well. Linux shows an unnamed file as the folder, "/#", a
    // number and " (deleted)", for instance "/data/#42 (deleted)". Files in subfolders of dir do
    // not match.
    int count = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        // A server thread may close a descriptor between the listing and this read; the link is
        // gone then, and the entry is skipped.
        std::error_code readError;
        std::string target = fs::read_symlink(fd.path(), readError).string();
        if (!readError && target.starts_with(dir + "/#") && target.ends_with(" (deleted)"))
            ++count;
    }
    return count;
}

users::Permissions allPerms() {
    users::Permissions p;
    p.Create = p.Rename = p.Modify = p.Delete = p.Share = p.Download = true;
    return p;
}

// Fixture for the resource and search routes. It adds a user "writer" with all six permissions of
// allPerms() and no rules, and offers helpers that work on the served directory directly, so that
// a test can prepare or check files without going through the API.
class Resources : public Api {
  protected:
    void SetUp() override {
        Api::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // asked for here before env is used.
        if (HasFatalFailure())
            return;
        files = env->server.Root;
        // saveUser asserts inside a function of its own, which would not stop this one; the macro
        // carries the failure over. Callers in the tests do the same.
        ASSERT_NO_FATAL_FAILURE(saveUser("writer", allPerms()));
        writer = login("writer", "pw");
    }

    // A user scoped to the served directory; returns its token.
    void saveUser(const std::string& name, users::Permissions perm,
                  std::vector<rules::Rule> rules = {}, users::Sorting sorting = {"name", true}) {
        // Every user saved here gets the password "pw", stored as a hash, and the scope ".", the
        // served directory itself. Without other arguments there are no rules and the sorting is
        // by name with Asc set.
        users::User u;
        u.Username = name;
        u.Password = *users::HashPwd("pw");
        u.Scope = ".";
        u.Perm = perm;
        u.Rules = std::move(rules);
        u.Sorting = sorting;
        ASSERT_TRUE(storeOf().Users->Save(u)) << name;
    }
    // Writes straight to the disk, making missing parent folders; no permission, rule or hook
    // takes part.
    void write(const std::string& name, const std::string& data) {
        fs::create_directories(fs::path(files + "/" + name).parent_path());
        storage::writeBytes(files + "/" + name, data);
    }
    std::string read(const std::string& name) { return readBytes(files + "/" + name); }
    bool exists(const std::string& name) {
        // The link itself is examined, not its target, so a dangling link also counts as existing.
        return fs::exists(fs::symlink_status(files + "/" + name));
    }
    // Names below the served directory, relative, sorted.
    std::vector<std::string> tree() {
        // Hidden names and leftovers of failed uploads are included, which is why tests compare
        // the whole tree before and after an operation. Directory iteration has no fixed order,
        // hence the sort.
        std::vector<std::string> names;
        for (auto& e : fs::recursive_directory_iterator(files))
            names.push_back(fs::relative(e.path(), files).string());
        std::sort(names.begin(), names.end());
        return names;
    }
    void setHooks(std::map<std::string, std::vector<std::string>> hooks) {
        auto s = storeOf().Settings->Get();
        ASSERT_TRUE(s);
        // The whole set of hooks is replaced: one set by an earlier call and not repeated is gone.
        s->Commands = std::move(hooks);
        ASSERT_TRUE(storeOf().Settings->Save(*s));
    }
    nlohmann::json getJson(const std::string& path, const std::string& token) {
        auto r = call("GET", path, token);
        // These are EXPECTs because a fatal assertion cannot be used in a function that returns a
        // value. On text that is not JSON the parser is told not to throw and returns a discarded
        // value, so some callers check is_object() or is_array() first.
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        return nlohmann::json::parse(r.body, nullptr, false);
    }

    std::string files;
    std::string writer;
};

TEST_F(Resources, DeleteRefusesTheRootAndNeedsThePermission) {
    write("a.txt", "a");
    write("d/x/y.txt", "y");
    // The root is refused in each spelling: the empty rest, "/" and "/./" are all cleaned to "/"
    // before they are compared.
    EXPECT_EQ(call("DELETE", "/api/resources", writer).status, 403);
    EXPECT_EQ(call("DELETE", "/api/resources/", writer).status, 403);
    EXPECT_EQ(call("DELETE", "/api/resources/./", writer).status, 403);
    auto noPerm = login("carol", "carolpw");
    EXPECT_EQ(call("DELETE", "/api/resources/a.txt", noPerm).status, 403);
    EXPECT_EQ(call("DELETE", "/api/resources/a.txt").status, 401);
    // None of the refused requests above may have removed anything.
    EXPECT_EQ(tree(), (std::vector<std::string>{"a.txt", "d", "d/x", "d/x/y.txt"}));

    auto gone = call("DELETE", "/api/resources/d", writer);
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body, "200 OK\n");
    // Deleting what does not exist is a success, so a repeated DELETE gets the same answer as the
    // first.
    EXPECT_EQ(call("DELETE", "/api/resources/never-was", writer).status, 200);
    storage::writeBytes(dir / "outside", "o");
    // DELETE resolves its path beneath the scope, and "../outside" climbs out of it, so it names
    // nothing. The file was put next to the served directory to show that it survives.
    EXPECT_EQ(call("DELETE", "/api/resources/%2E%2E/outside", writer).status, 404);
    EXPECT_EQ(readBytes(dir / "outside"), "o");
    fs::remove(dir / "outside");
    EXPECT_EQ(tree(), (std::vector<std::string>{"a.txt"}));
    // The database lies beside the served directory as well and must still be there.
    EXPECT_TRUE(fs::exists(dir / "svc.db"));
}

TEST_F(Resources, DirectoryCreationConflictsAndOverride) {
    // Missing parents are made too: neither a nor a/b existed.
    EXPECT_EQ(call("POST", "/api/resources/a/b/", writer).status, 200);
    EXPECT_TRUE(fs::is_directory(files + "/a/b"));
    auto put = call("PUT", "/api/resources/a/c/", writer, std::string(200000, 'x'));
    // A path ending in "/" names a folder, which PUT does not make. The body of 200000 bytes must
    // still be read to its end, or its rest would be taken for the next request on this
    // connection.
    EXPECT_EQ(put.status, 405);
    EXPECT_FALSE(exists("a/c"));
    // The connection is still usable after the unread body was discarded.
    EXPECT_EQ(call("GET", "/api/resources/a/b", writer).status, 200);

    auto created = call("POST", "/api/resources/a/f.txt", writer, "one");
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(read("a/f.txt"), "one");
    std::string etag1 = created.header("ETag");
    struct stat st;
    // The expected ETag is built from the file on disk: modification time in nanoseconds, then
    // size, both in hex, so for "one" it ends in 3.
    ASSERT_EQ(::stat((files + "/a/f.txt").c_str(), &st), 0);
    char expected[64];
    std::snprintf(
        expected, sizeof expected, "\"%llx%llx\"",
        static_cast<unsigned long long>(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec),
        static_cast<unsigned long long>(st.st_size));
    EXPECT_EQ(etag1, expected);

    EXPECT_EQ(call("POST", "/api/resources/a/f.txt", writer, "two").status, 409);
    // An existing folder conflicts in the same way as a file, since the handler asks whether the
    // path exists, not what it is.
    EXPECT_EQ(call("POST", "/api/resources/a/b", writer, "two").status, 409);
    // Just the exact value "true" overrides; "True" is treated as not given.
    EXPECT_EQ(call("POST", "/api/resources/a/f.txt?override=True", writer, "two").status, 409);
    EXPECT_EQ(read("a/f.txt"), "one");
    auto over = call("POST", "/api/resources/a/f.txt?override=true", writer, "two!");
    EXPECT_EQ(over.status, 200);
    EXPECT_EQ(read("a/f.txt"), "two!");
    std::string etag2 = over.header("ETag");
    auto replaced = call("PUT", "/api/resources/a/f.txt", writer, "three");
    EXPECT_EQ(replaced.status, 200);
    EXPECT_EQ(read("a/f.txt"), "three");
    std::string etag3 = replaced.header("ETag");
    // The three contents are 3, 4 and 5 bytes long, so the tags differ in their size part even if
    // two writes got the same time.
    EXPECT_NE(etag1, etag2);
    EXPECT_NE(etag2, etag3);
    EXPECT_FALSE(etag3.empty());

    // Uploads make the missing parents; names keep "+", "," and non-ASCII.
    EXPECT_EQ(call("PUT", "/api/resources/new/deep/a+b,%C3%A9.txt", writer, "x").status, 200);
    EXPECT_EQ(read("new/deep/a+b,\xC3\xA9.txt"), "x");
    // Nothing outside the scope is reachable.
    EXPECT_EQ(call("PUT", "/api/resources/%2E%2E/escape.txt", writer, "x").status, 200);
    // Uploads clean their path as an absolute one: "/../escape.txt" becomes "/escape.txt". The
    // request therefore succeeds inside the scope, where DELETE of such a path answers 404.
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    EXPECT_EQ(read("escape.txt"), "x");
}

TEST_F(Resources, PermissionsAndRules) {
    write("a.txt", "a");
    write("private/p.txt", "p");
    users::Permissions none;
    ASSERT_NO_FATAL_FAILURE(saveUser("reader", none));
    std::string reader = login("reader", "pw");
    EXPECT_EQ(call("POST", "/api/resources/n.txt", reader, "x").status, 403);
    EXPECT_EQ(call("POST", "/api/resources/n/", reader).status, 403);
    EXPECT_EQ(call("PUT", "/api/resources/a.txt", reader, "x").status, 403);
    EXPECT_EQ(call("PATCH", "/api/resources/a.txt?action=rename&destination=/b.txt", reader).status,
              403);
    // Without an action the request is a rename, so the missing rename permission refuses it.
    EXPECT_EQ(call("PATCH", "/api/resources/a.txt?destination=/b.txt", reader).status, 403);
    EXPECT_EQ(call("PATCH", "/api/resources/a.txt?action=copy&destination=/b.txt", reader).status,
              403);

    users::Permissions renameOnly;
    renameOnly.Rename = true;
    ASSERT_NO_FATAL_FAILURE(saveUser("mover", renameOnly));
    std::string mover = login("mover", "pw");
    // Copying makes something new and needs the create permission; the right to rename is not
    // enough.
    EXPECT_EQ(call("PATCH", "/api/resources/a.txt?action=copy&destination=/b.txt", mover).status,
              403);
    // Any action other than "copy" is a rename, even an unknown word, so this user may do it and
    // a.txt moves to b.txt.
    EXPECT_EQ(call("PATCH", "/api/resources/a.txt?action=bogus&destination=/b.txt", mover).status,
              200);
    EXPECT_EQ(read("b.txt"), "a");
    EXPECT_FALSE(exists("a.txt"));

    rules::Rule deny;
    // Setting the path is enough: a rule left at its defaults denies, and applies to everything
    // below the path.
    deny.Path = "/private";
    ASSERT_NO_FATAL_FAILURE(saveUser("ruled", allPerms(), {deny}));
    std::string ruled = login("ruled", "pw");
    EXPECT_EQ(call("GET", "/api/resources/private/p.txt", ruled).status, 403);
    // The rules are asked before the file is looked up, so a missing file in a denied folder
    // answers 403 and does not reveal whether it exists.
    EXPECT_EQ(call("GET", "/api/resources/private/none", ruled).status, 403);
    EXPECT_EQ(call("PUT", "/api/resources/private/p.txt", ruled, "x").status, 403);
    EXPECT_EQ(call("DELETE", "/api/resources/private/p.txt", ruled).status, 403);
    // Both ends of a rename or copy are checked: here the source is allowed and the destination
    // denied, in the next request it is the other way round.
    EXPECT_EQ(call("PATCH", "/api/resources/b.txt?destination=/private/b.txt", ruled).status, 403);
    EXPECT_EQ(
        call("PATCH", "/api/resources/private/p.txt?action=copy&destination=/c.txt", ruled).status,
        403);
    EXPECT_EQ(read("private/p.txt"), "p");
    auto listing = getJson("/api/resources/", ruled);
    ASSERT_TRUE(listing.is_object());
    // The denied folder is not counted either, so its existence does not show in the numbers.
    EXPECT_EQ(listing["numDirs"], 0);
    EXPECT_EQ(listing["numFiles"], 1);
    EXPECT_EQ(listing["items"][0]["path"], "/b.txt");
}

TEST_F(Resources, RulesAndHiddenNamesHoldForEverySpellingOfAPath) {
    write("secret/s.txt", "s");
    write("pub/p.txt", "p");
    write("Desktop.ini", "d");
    fs::create_directories(files + "/.stfolder");
    rules::Rule deny;
    deny.Path = "/secret";
    ASSERT_NO_FATAL_FAILURE(saveUser("ruled", allPerms(), {deny}));
    std::string ruled = login("ruled", "pw");
    // Taken once and compared after all the refused requests, so that a request which answers 403
    // but still changes something is caught.
    auto before = tree();

    // Every spelling of the denied folder, on every route of the resource API.
    const std::string spellings[] = {"/secret",        "//secret",    "/./secret",
                                     "/pub/../secret", "/%2e/secret", "/pub/%2e%2e/secret",
                                     "/secret/."};
    // Each spelling is cleaned to "/secret" before the rules see it, for instance
    // "/pub/%2e%2e/secret" by way of "/pub/../secret".
    for (const auto& p : spellings) {
        const std::string f = p + "/s.txt";
        const std::string api = "/api/resources";
        struct Route {
            std::string method, path, body;
        };
        // In the last two routes the source is allowed and the denied spelling is the destination,
        // so they cover the check of the second path.
        const Route routes[] = {
            {"GET", api + f, ""},
            {"GET", api + p + "/", ""},
            {"GET", api + f + "?checksum=md5", ""},
            {"PUT", api + f, "x"},
            {"POST", api + p + "/n.txt", "x"},
            {"POST", api + f + "?override=true", "x"},
            {"POST", api + p + "/made/", ""},
            {"DELETE", api + f, ""},
            {"DELETE", api + p, ""},
            {"PATCH", api + f + "?action=rename&destination=/moved.txt", ""},
            {"PATCH", api + f + "?action=copy&destination=/copied.txt", ""},
            {"PATCH", api + "/pub/p.txt?action=copy&destination=" + p + "/c.txt", ""},
            {"PATCH", api + "/pub/p.txt?action=rename&destination=" + p + "/m.txt", ""},
        };
        for (const auto& route : routes)
            EXPECT_EQ(call(route.method, route.path, ruled, route.body).status, 403)
                << route.method << " " << route.path;
    }
    for (const std::string hidden : {"/.stfolder/", "/.stfolder/.", "//.stfolder", "/Desktop.ini/.",
                                     "/pub/../Desktop.ini", "/%2estfolder/", "//Desktop.ini"}) {
        // The writer has no rules, so these refusals come from the names alone. For PUT the name
        // is checked first: "/.stfolder/" would otherwise answer 405 as a folder.
        EXPECT_EQ(call("GET", "/api/resources" + hidden, writer).status, 403) << hidden;
        EXPECT_EQ(call("PUT", "/api/resources" + hidden, writer, "x").status, 403) << hidden;
    }
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(read("secret/s.txt"), "s");
    EXPECT_EQ(read("Desktop.ini"), "d");

    // A rule for a folder's contents also keeps the folder itself from being
    // removed or moved away with everything inside.
    rules::Rule contents;
    // With its trailing slash this rule names what lies below the folder. Removing or renaming the
    // folder would still take that content along, so both are refused below.
    contents.Path = "/secret/";
    ASSERT_NO_FATAL_FAILURE(saveUser("contents", allPerms(), {contents}));
    std::string limited = login("contents", "pw");
    EXPECT_EQ(call("DELETE", "/api/resources/secret", limited).status, 403);
    EXPECT_EQ(
        call("PATCH", "/api/resources/secret?action=rename&destination=/open", limited).status,
        403);
    EXPECT_EQ(call("GET", "/api/resources/pub/p.txt", limited).status, 200);
    EXPECT_EQ(tree(), before);
}

TEST_F(Resources, GetListingFileAndChecksum) {
    write("docs/small.txt", "abc");
    write("docs/big.txt", std::string(5000, 'b'));
    fs::create_directories(files + "/docs/sub");
    users::Sorting bySize{"size", true};
    ASSERT_NO_FATAL_FAILURE(saveUser("sizer", allPerms(), {}, bySize));
    std::string sizer = login("sizer", "pw");

    // The sort and asc parameters are ignored; the user's stored sorting decides.
    auto listing = getJson("/api/resources/docs?sort=name&asc=false", sizer);
    ASSERT_TRUE(listing.is_object());
    std::vector<std::string> names;
    for (const auto& item : listing["items"])
        names.push_back(item["name"]);
    // Sorted by size with Asc set: the folder first, then 3 bytes before 5000.
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "small.txt", "big.txt"}));
    EXPECT_EQ(listing["sorting"]["by"], "size");
    EXPECT_EQ(listing["numFiles"], 2);
    EXPECT_EQ(listing["items"][1]["type"], "text");
    // Entries of a listing carry their type but not their content; that comes with a request for
    // the file itself.
    EXPECT_FALSE(listing["items"][1].contains("content"));

    auto byName = getJson("/api/resources/docs", writer);
    EXPECT_EQ(byName["items"][0]["name"], "sub");
    // For names, Asc puts the later name first: small.txt stands before big.txt.
    EXPECT_EQ(byName["items"][1]["name"], "small.txt");

    auto file = getJson("/api/resources/docs/small.txt", writer);
    EXPECT_EQ(file["content"], "abc");
    EXPECT_EQ(file["type"], "text");
    EXPECT_FALSE(file.contains("items"));

    auto sum = getJson("/api/resources/docs/small.txt?checksum=md5", writer);
    // The well-known MD5 of "abc". Asking for a checksum clears the content from the answer, which
    // the next check confirms.
    EXPECT_EQ(sum["checksums"]["md5"], "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_FALSE(sum.contains("content"));
    // Algorithm names are case sensitive. An unsupported one is the caller's mistake and answers
    // 400, while other checksum failures answer 500.
    EXPECT_EQ(call("GET", "/api/resources/docs/small.txt?checksum=MD5", writer).status, 400);
    EXPECT_EQ(call("GET", "/api/resources/docs/small.txt?checksum=crc32", writer).status, 400);
    EXPECT_EQ(call("GET", "/api/resources/docs/missing.txt", writer).status, 404);
    // A zero byte cannot be part of a file name, so the path is treated as one that does not
    // exist.
    EXPECT_EQ(call("GET", "/api/resources/docs/%00x", writer).status, 404);
    auto root = getJson("/api/resources", writer);
    EXPECT_EQ(root["numDirs"], 1);
    EXPECT_EQ(root["items"][0]["path"], "/docs");
}

TEST_F(Resources, ListingsAnsweredAgainFollowEveryChange) {
    write("d/a.txt", "a");
    write("d/secret.txt", "s");
    // Names and sizes in the order listed.
    auto ordered = [&](const std::string& token) {
        std::vector<std::string> out;
        auto listing = getJson("/api/resources/d/", token);
        for (const auto& item : listing["items"])
            out.push_back(item["name"].get<std::string>() + ":" +
                          std::to_string(item["size"].get<int64_t>()));
        return out;
    };
    // Sorts what the server returned, so that comparisons do not depend on the user's order;
    // ordered() above keeps it for the checks of the order itself.
    auto listed = [&](const std::string& token) {
        auto out = ordered(token);
        std::sort(out.begin(), out.end());
        return out;
    };
    using Names = std::vector<std::string>;

    EXPECT_EQ(listed(writer), (Names{"a.txt:1", "secret.txt:1"}));
    // The first request left one kept answer. The same request follows, and must get the same
    // entries again from that copy.
    EXPECT_EQ(env->listings->size(), 1u);
    EXPECT_EQ(listed(writer), (Names{"a.txt:1", "secret.txt:1"}));
    // Changes through the API and on the disk are seen at once.
    EXPECT_EQ(call("POST", "/api/resources/d/b.txt", writer, "bb").status, 200);
    EXPECT_EQ(listed(writer), (Names{"a.txt:1", "b.txt:2", "secret.txt:1"}));
    // Changed on the disk behind the server's back; the size goes from 1 to 6, so an outdated kept
    // answer would show.
    write("d/a.txt", "longer");
    EXPECT_EQ(listed(writer), (Names{"a.txt:6", "b.txt:2", "secret.txt:1"}));
    fs::remove(files + "/d/b.txt");
    EXPECT_EQ(listed(writer), (Names{"a.txt:6", "secret.txt:1"}));

    // Another user with a rule never gets what the first was answered, nor
    // the first after its own rules or order changed.
    rules::Rule deny;
    deny.Path = "/d/secret.txt";
    ASSERT_NO_FATAL_FAILURE(saveUser("ruled", allPerms(), {deny}));
    std::string ruled = login("ruled", "pw");
    for (int round = 0; round < 2; ++round) {
        // Each user asks right after the other, twice over, so an answer kept for one is there
        // when the other asks. The rules are part of the key, which keeps the two apart.
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(listed(ruled), (Names{"a.txt:6"}));
            EXPECT_EQ(listed(writer), (Names{"a.txt:6", "secret.txt:1"}));
        }
    }
    // Edits the stored user the way a change of settings would. The token stays the same, so the
    // next request has to pick up the new rules or order by itself.
    auto change = [&](const std::function<void(users::User&)>& edit) {
        auto user = storeOf().Users->Get(env->server.Root, "writer");
        ASSERT_TRUE(user);
        edit(*user);
        ASSERT_TRUE(storeOf().Users->Save(*user));
    };
    change([&](users::User& u) { u.Rules = {deny}; });
    EXPECT_EQ(listed(writer), (Names{"a.txt:6"}));
    change([&](users::User& u) { u.Rules = std::vector<rules::Rule>{}; });
    // Taken after the rules were emptied again, as the base for the reversed order below.
    auto order = ordered(writer);
    EXPECT_EQ(listed(writer), (Names{"a.txt:6", "secret.txt:1"}));
    change([&](users::User& u) { u.Sorting.Asc = !u.Sorting.Asc; });
    // Reversing the whole list is right here because the folder holds two files and no subfolder.
    std::reverse(order.begin(), order.end());
    EXPECT_EQ(ordered(writer), order);
    auto settings = storeOf().Settings->Get();
    ASSERT_TRUE(settings);
    // The writer has no rules left, so the global rule alone hides the file. Global rules belong
    // to the key as well, and the answer kept without them is not used.
    settings->Rules = {deny};
    ASSERT_TRUE(storeOf().Settings->Save(*settings));
    EXPECT_EQ(listed(writer), (Names{"a.txt:6"}));
}

TEST_F(Resources, RenameAndCopyDecodeTheDestinationTwice) {
    write("a.txt", "a");
    write("dir/one.txt", "1");
    write("dir/sub/two.txt", "2");
    // "+" encoded twice arrives as "+"; encoded once it is a space.
    EXPECT_EQ(call("PATCH", "/api/resources/a.txt?action=rename&destination=%2Fx%252By.txt", writer)
                  .status,
              200);
    // The destination was decoded twice: "%2Fx%252By.txt" to "/x%2By.txt", and then to "/x+y.txt".
    EXPECT_EQ(read("x+y.txt"), "a");
    EXPECT_EQ(
        call("PATCH", "/api/resources/x+y.txt?action=copy&destination=/p%2Bq.txt", writer).status,
        200);
    // Encoded once, "%2B" is a plain "+" after the first decoding, and the second turns that into
    // a space.
    EXPECT_EQ(read("p q.txt"), "a");
    EXPECT_EQ(read("x+y.txt"), "a");
    // The first decoding leaves "/%zz", whose escape is malformed. The request stops before any
    // path is checked, and the answer is 500.
    EXPECT_EQ(call("PATCH", "/api/resources/x+y.txt?action=copy&destination=/%25zz", writer).status,
              500);
    EXPECT_EQ(call("PATCH", "/api/resources/missing?action=rename&destination=/m", writer).status,
              404);
    // Hostile destinations stay inside the scope.
    EXPECT_EQ(
        call("PATCH", "/api/resources/x+y.txt?action=rename&destination=/n%2500", writer).status,
        404);
    // A rename resolves its destination beneath the scope, so "/../esc" names nothing. The copy
    // below cleans the same text as an absolute path and writes "/esc" inside the scope.
    EXPECT_EQ(call("PATCH", "/api/resources/x+y.txt?action=rename&destination=/%2E%2E/esc", writer)
                  .status,
              404);
    EXPECT_EQ(
        call("PATCH", "/api/resources/x+y.txt?action=copy&destination=/%2E%2E/esc", writer).status,
        200);
    EXPECT_EQ(read("esc"), "a");
    EXPECT_FALSE(fs::exists(dir / "esc"));

    EXPECT_EQ(call("PATCH", "/api/resources/?action=rename&destination=/r", writer).status, 403);
    EXPECT_EQ(call("PATCH", "/api/resources/dir?action=rename&destination=/", writer).status, 403);
    // An empty destination is cleaned to "/", the scope root, and refused like it.
    EXPECT_EQ(call("PATCH", "/api/resources/dir?action=copy&destination=", writer).status, 403);

    EXPECT_EQ(call("PATCH", "/api/resources/dir?action=copy&destination=/copy", writer).status,
              200);
    EXPECT_EQ(read("copy/sub/two.txt"), "2");
    // Into itself: refused before anything is made.
    auto before = tree();
    // The destination lies inside the source, so a copy that went ahead would keep meeting its own
    // output.
    EXPECT_EQ(call("PATCH", "/api/resources/dir?action=copy&destination=/dir/inner", writer).status,
              500);
    EXPECT_EQ(tree(), before);
    // A rename replaces an existing file.
    EXPECT_EQ(call("PATCH", "/api/resources/p%20q.txt?destination=/copy/one.txt", writer).status,
              200);
    // This file held "1" from the copied folder, so "a" shows that it was replaced.
    EXPECT_EQ(read("copy/one.txt"), "a");
    // Moving a directory onto a non-empty one conflicts.
    EXPECT_EQ(call("PATCH", "/api/resources/dir?destination=/copy", writer).status, 409);
}

TEST_F(Resources, HooksAroundUploads) {
    write("keep.txt", "old");
    // The command false does nothing but fail, and a failing before-hook stops the operation, so
    // neither file is written.
    ASSERT_NO_FATAL_FAILURE(setHooks({{"before_upload", {"false"}}}));
    EXPECT_EQ(call("PUT", "/api/resources/keep.txt", writer, "new").status, 500);
    EXPECT_EQ(call("POST", "/api/resources/fresh.txt", writer, "new").status, 500);
    EXPECT_EQ(read("keep.txt"), "old");
    // Neither the new file nor a temporary one is left behind.
    EXPECT_EQ(tree(), (std::vector<std::string>{"keep.txt"}));

    // After-hooks see the finished file in place.
    ASSERT_NO_FATAL_FAILURE(
        setHooks({{"after_upload",
                   {"sh -c 'cat \"$FILE\" > \"$FILE.seen\"; echo $TRIGGER >> \"$FILE.seen\"'"}},
                  {"before_delete", {"sh -c 'echo \"$DESTINATION\" > \"$FILE.dest\"'"}}}));
    EXPECT_EQ(call("PUT", "/api/resources/keep.txt", writer, "new").status, 200);
    EXPECT_EQ(read("keep.txt"), "new");
    // The hook copies the finished file, "new" without a line end, and then appends the name of
    // its trigger, which gives "newafter_upload".
    EXPECT_EQ(read("keep.txt.seen"), "newafter_upload\n");
    EXPECT_EQ(call("DELETE", "/api/resources/keep.txt.seen", writer).status, 200);
    // A delete passes an empty destination to the hook runner, and the command sees the path of
    // the user's scope in its place.
    EXPECT_EQ(read("keep.txt.seen.dest"), files + "\n");

    ASSERT_NO_FATAL_FAILURE(setHooks({{"after_upload", {"false"}}}));
    // A failing after-hook also answers 500, although the file is already in place, so this status
    // does not mean that nothing changed.
    EXPECT_EQ(call("PUT", "/api/resources/keep.txt", writer, "newer").status, 500);
    EXPECT_EQ(read("keep.txt"), "newer");  // the upload took place
    // Directory creation runs no hooks.
    ASSERT_NO_FATAL_FAILURE(setHooks({{"before_upload", {"false"}}}));
    EXPECT_EQ(call("POST", "/api/resources/made/", writer).status, 200);
}

// The routes over a filesystem that fails a chosen operation.
class FaultyUploads : public Resources {
  protected:
    void SetUp() override {
        Resources::SetUp();
        if (HasFatalFailure())
            return;
        // Wraps the user's filesystem anew for each request, which starts the count of operations
        // afresh. failAt and error are read through this when the request arrives, so a test can
        // change them between two requests. The last wrapper stays in faulty, where its count can
        // be read.
        auto inject = [this](ResponseWriter& w, Request& r, Data& d) -> Status {
            faulty = std::make_shared<scopedfs::FaultyFs>(d.user->Fs, failAt, error);
            d.user->Fs = faulty;
            return resourceHandler(w, r, d);
        };
        // A second server on the same env as the first, so the token the writer got there is valid
        // here too.
        faultyServer = std::make_unique<testing::RunningServer>(
            handle(withUser(inject), "/api/resources", env));
    }
    corvelle::http::Response put(const std::string& path, const std::string& body) {
        corvelle::http::Request req{
            .method = "PUT", .url = faultyServer->url() + "/api/resources" + path, .body = body};
        req.headers.emplace_back("X-Auth", writer);
        auto r = client.perform(req);
        EXPECT_TRUE(r);
        return r ? *r : corvelle::http::Response{};
    }

    // Counted from 1. The default lies far beyond what one small upload needs, so nothing fails
    // until a test lowers it.
    int failAt = 1000;
    std::error_code error = std::make_error_code(std::errc::io_error);
    std::shared_ptr<scopedfs::FaultyFs> faulty;
    std::unique_ptr<testing::RunningServer> faultyServer;
};

TEST_F(FaultyUploads, FailedUploadKeepsTheOldFile) {
    write("f.txt", "old");
    ASSERT_EQ(put("/f.txt", "probe").status, 200);
    // The probe ran without a fault and tells how many steps replacing this file takes. Its
    // content is then set back to "old", so that each round starts from the same state.
    int operations = faulty->operations();
    write("f.txt", "old");
    // Fail each filesystem step of the upload in turn.
    for (failAt = 1; failAt <= operations; ++failAt) {
        auto r = put("/f.txt", "new content");
        EXPECT_EQ(r.status, 500) << "step " << failAt;
        EXPECT_EQ(r.header("ETag"), "") << "step " << failAt;
        EXPECT_EQ(read("f.txt"), "old") << "step " << failAt;
        EXPECT_EQ(tree(), std::vector<std::string>{"f.txt"}) << "step " << failAt;
        auto fresh = put("/new/n.txt", "new content");
        // Making the folder adds steps of its own, so the step that fails may be a different one;
        // the test asks just that the upload fails and that the folder "new" is gone again.
        EXPECT_NE(fresh.status, 200) << "step " << failAt;
        EXPECT_EQ(tree(), std::vector<std::string>{"f.txt"}) << "step " << failAt;
    }
}

TEST_F(FaultyUploads, AFullDiskAnswers507) {
    write("f.txt", "old");
    ASSERT_EQ(put("/f.txt", "probe").status, 200);
    int operations = faulty->operations();
    write("f.txt", "old");
    // A used-up quota must be answered like a full disk. std::errc has no name for EDQUOT, so the
    // code is built from the number.
    for (auto full : {std::make_error_code(std::errc::no_space_on_device),
                      std::error_code(EDQUOT, std::generic_category())}) {
        error = full;
        // Running out of space can show at any step, the late ones included, so each is tried with
        // both errors.
        for (failAt = 1; failAt <= operations; ++failAt) {
            auto r = put("/f.txt", "new content");
            EXPECT_EQ(r.status, 507) << full.message() << " at step " << failAt;
            EXPECT_EQ(read("f.txt"), "old");
            EXPECT_EQ(tree(), std::vector<std::string>{"f.txt"});
        }
    }
}

TEST_F(Resources, TemporariesAreHidden) {
    write("d/a.txt", "a");
    // Two forms of temporary name: one for partial content, and one that carries the original name
    // after "~" for a file set aside.
    write("d/.syncthing.corvelle-0123456789abcdef.tmp", "partial");
    write("d/.syncthing.corvelle-0123456789abcdef~b.txt.tmp", "set aside");
    auto listing = getJson("/api/resources/d", writer);
    ASSERT_EQ(listing["items"].size(), 1u) << listing.dump();
    EXPECT_EQ(listing["items"][0]["name"], "a.txt");
    // The file is there on disk, but asking for it by name is refused as well, so it is not merely
    // left out of listings.
    EXPECT_EQ(
        call("GET", "/api/resources/d/.syncthing.corvelle-0123456789abcdef.tmp", writer).status,
        403);
}

TEST_F(Resources, InterruptedUploadKeepsTheOldFile) {
    write("f.txt", "old");
    // Once over an existing file and once under a new name. Both lie directly in the served
    // directory, the one place unnamedFilesIn() looks at.
    for (const char* target : {"/api/resources/f.txt", "/api/resources/cut.txt"}) {
        // A bare socket is used because the request must stop halfway: it announces 1000000 bytes
        // and sends 70000, which leaves the server waiting for the rest.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server->port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string request = std::string("PUT ") + target +
                              " HTTP/1.1\r\nHost: x\r\nX-Auth: " + writer +
                              "\r\nContent-Length: 1000000\r\n\r\n" + std::string(70000, 'n');
        // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise the
        // signal would end the whole test program.
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        // Wait until the partial content is written, then cut the connection.
        for (int i = 0; i < 1000 && unnamedFilesIn(files) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The wait above gives up after 1000 rounds of 5 ms, about 5 seconds, so a server that
        // writes nothing fails here and does not hang the test.
        EXPECT_EQ(unnamedFilesIn(files), 1) << target;
        // Meanwhile it has no name: neither the tree nor a listing shows it.
        EXPECT_EQ(tree(), std::vector<std::string>{"f.txt"}) << target;
        // This also shows that other requests are answered while the upload is stuck.
        auto listing = getJson("/api/resources/", writer);
        EXPECT_EQ(listing["items"].size(), 1u) << listing.dump();
        ::close(fd);
        // The server notices and drops it.
        for (int i = 0; i < 1000 && unnamedFilesIn(files) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Closing the descriptor is all the clean-up an unnamed file needs, so a count of zero
        // means that nothing remains on disk.
        EXPECT_EQ(unnamedFilesIn(files), 0) << target;
        EXPECT_EQ(tree(), std::vector<std::string>{"f.txt"}) << target;
        EXPECT_EQ(read("f.txt"), "old");
    }
}

TEST_F(Resources, Search) {
    write("docs/report.txt", "x");
    write("docs/photos/cat.jpg", "x");
    write("docs/photos/Cat.png", "x");
    write("other/cat.txt", "x");
    write(".stfolder/cat-inside.txt", "x");
    // Paths are relative to the folder searched, so other/cat.txt is out of reach. Case does not
    // matter unless asked for, and "Cat.png" is listed first because capitals sort before small
    // letters.
    auto hits = getJson("/api/search/docs?query=cat", writer);
    EXPECT_EQ(hits.dump(),
              R"([{"dir":false,"path":"photos/Cat.png"},{"dir":false,"path":"photos/cat.jpg"}])");
    // The "+" is a space here, so both terms apply: an image whose name has "cat" in it. That
    // leaves out both .txt files. From the root, paths start with "/".
    auto root = getJson("/api/search/?query=type:image+cat", writer);
    EXPECT_EQ(root.size(), 2u);
    EXPECT_EQ(root[0]["path"], "/docs/photos/Cat.png");
    auto sensitive = getJson("/api/search?query=case:sensitive%20Cat", writer);
    EXPECT_EQ(sensitive.dump(), R"([{"dir":false,"path":"/docs/photos/Cat.png"}])");
    auto dirs = getJson("/api/search?query=photos", writer);
    EXPECT_EQ(dirs[0].dump(), R"({"dir":true,"path":"/docs/photos"})");
    // Nothing found is an empty array with no special status, and so are a folder that does not
    // exist and a missing query in the next two requests.
    EXPECT_EQ(call("GET", "/api/search/docs?query=nothing-like-this", writer).body, "[]");
    EXPECT_EQ(call("GET", "/api/search/missing?query=a", writer).body, "[]");
    EXPECT_EQ(call("GET", "/api/search/docs", writer).body, "[]");
    // The query decodes to "[(*?\", characters with a meaning in patterns; they cause no error and
    // simply match nothing.
    EXPECT_EQ(call("GET", "/api/search/docs?query=%5B(*%3F%5C", writer).body, "[]");
    EXPECT_EQ(call("GET", "/api/search/docs?query=cat").status, 401);
    // Search does find names inside a folder whose own name the resource API refuses.
    auto hidden = getJson("/api/search?query=inside", writer);
    EXPECT_EQ(hidden.dump(), R"([{"dir":false,"path":"/.stfolder/cat-inside.txt"}])");

    rules::Rule deny;
    // The rule on the folder takes both pictures out of the results, while hits elsewhere stay.
    deny.Path = "/docs/photos";
    ASSERT_NO_FATAL_FAILURE(saveUser("ruled", allPerms(), {deny}));
    auto ruled = getJson("/api/search?query=cat", login("ruled", "pw"));
    EXPECT_EQ(ruled.dump(), R"([{"dir":false,"path":"/.stfolder/cat-inside.txt"},)"
                            R"({"dir":false,"path":"/other/cat.txt"}])");
}

TEST_F(Resources, SearchAnswersManyHits) {
    // More hits than one piece of the streamed answer holds.
    for (int i = 0; i < 1500; ++i)
        write("many/file-" + std::to_string(i) + ".txt", "");
    auto hits = getJson("/api/search/many?query=file", writer);
    ASSERT_TRUE(hits.is_array());
    // The full count would show hits lost or repeated where one piece ends and the next begins.
    EXPECT_EQ(hits.size(), 1500u);
    EXPECT_EQ(hits[0]["path"], "file-0.txt");
}

}  // namespace
}  // namespace corvelle::fm::http
