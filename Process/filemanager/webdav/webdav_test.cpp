// The WebDAV server driven over HTTP on a temporary tree.
#include "Process/filemanager/webdav/webdav.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "Process/filemanager/http/test_server.h"
#include "Process/filemanager/webdav/test_dav.h"
#include "Process/filemanager/webdav/xml.h"
#include "common/url.h"

namespace corvelle::fm::webdav {
namespace {

using corvelle::http::Header;
using corvelle::http::Response;
using testing::parseMultistatus;
using testing::TempTree;
using testing::unnamedFilesIn;
namespace stdfs = std::filesystem;

// Drives a WebDAV handler over real HTTP connections and checks each effect twice: in the answer
// and on disk, through the temporary tree. SetUp puts a server on that tree before each test;
// start() swaps in another filesystem, such as one that fails at a chosen step, while tree and
// locks stay. Requests go through call(), or through raw() when the target must reach the server
// uncleaned. lock() wraps a LOCK request and hands back the token that later If and Lock-Token
// headers need. Request paths carry the prefix /dav, while paths given to the tree do not.
class Dav : public ::testing::Test {
  protected:
    void SetUp() override { start(scopedfs::NewOsFs(tree.root.string())); }

    // Replaces the server but keeps the tree and the lock table, so files, extended attributes and
    // locks carry over. Code that talks to the server has to ask it for its address again
    // afterwards, as call(), raw() and host() do.
    void start(std::shared_ptr<scopedfs::FileSystem> fs) {
        // Destroys the old server before the new one is built. The assignment alone would build
        // the new one first, and both would serve the tree for a moment.
        server.reset();
        server = std::make_unique<http::testing::RunningServer>(
            NewHandler(Options{.prefix = "/dav", .fs = std::move(fs), .locks = locks}));
    }

    // Sends one request and waits for its answer. HTTP error statuses come back as ordinary
    // responses; a transport failure fails the test here and yields a default Response, so the
    // caller can go on without checking.
    Response call(const std::string& method, const std::string& path, const std::string& body = "",
                  std::vector<Header> headers = {}) {
        corvelle::http::Request req{.method = method, .url = server->url() + path, .body = body};
        req.headers = std::move(headers);
        auto r = client.perform(req);
        EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().message());
        return r ? *r : Response{};
    }
    // A request sent as written (clients clean dot segments); the whole answer.
    std::string raw(const std::string& method, const std::string& target) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server->port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Asking for the connection to be closed is what ends the read loop below: an HTTP/1.1
        // connection otherwise stays open after the answer, and read() would block.
        std::string request =
            method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(::write(fd, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        std::string answer;
        char buf[4096];
        // Collects status line, headers and body until end of stream or a read error, so callers
        // can test both the start and the end of the answer.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            answer.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return answer;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
    // Takes a write lock with a 600 second timeout and returns its token without the angle
    // brackets of the Lock-Token header. Callers put the brackets back when they build an If
    // header. With expect set to an error status it checks a refusal, and the result is then
    // normally ignored.
    std::string lock(const std::string& path, const std::string& scope, const std::string& depth,
                     int expect = 200) {
        auto r = call(
            "LOCK", path,
            R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:)" + scope +
                R"(/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>me</D:href></D:owner></D:lockinfo>)",
            {{"Depth", depth}, {"Timeout", "Second-600"}});
        EXPECT_EQ(r.status, expect) << path << " " << r.body;
        std::string token = r.header("Lock-Token");
        // Drops the first and last character. The size check also keeps size() - 2 from wrapping
        // around when the header is absent and the string is empty.
        return token.size() > 2 ? token.substr(1, token.size() - 2) : "";
    }

    // Members are destroyed in reverse order of declaration, so the server goes before the lock
    // table and the tree it works on. Keep the tree first.
    TempTree tree;
    // Owned here rather than by the handler, so that locks outlive a server replaced by start().
    std::shared_ptr<LockSystem> locks = std::make_shared<LockSystem>();
    std::unique_ptr<http::testing::RunningServer> server;
    corvelle::http::Client client;
};

// OPTIONS answers for names that do not exist as well, and for the prefix without its trailing
// slash.
TEST_F(Dav, OptionsAnnouncesClassTwoForEveryPath) {
    for (const char* path : {"/dav/", "/dav/missing/deep", "/dav"}) {
        auto r = call("OPTIONS", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("DAV"), "1, 2");
        EXPECT_NE(r.header("Allow").find("PROPFIND"), std::string::npos);
        EXPECT_NE(r.header("Allow").find("LOCK"), std::string::npos);
    }
    // The prefix matches whole path segments: /davx begins with the same letters as /dav but lies
    // outside it.
    EXPECT_EQ(call("OPTIONS", "/davx").status, 404);
    EXPECT_EQ(call("OPTIONS", "/other").status, 404);
    EXPECT_EQ(call("BREW", "/dav/").status, 405);
}

TEST_F(Dav, PutGetHeadDelete) {
    auto put = call("PUT", "/dav/a%20b.txt", "hello world");
    EXPECT_EQ(put.status, 201);
    EXPECT_EQ(tree.read("a b.txt"), "hello world");
    // Kept to compare with the GET below: the tag given for an upload has to be the one later
    // reads report, or a client could not use it in If-Match without fetching the file again.
    std::string etag = put.header("ETag");
    EXPECT_FALSE(etag.empty());

    auto get = call("GET", "/dav/a%20b.txt");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "hello world");
    EXPECT_EQ(get.header("ETag"), etag);
    EXPECT_EQ(get.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(get.header("Last-Modified").empty());
    auto head = call("HEAD", "/dav/a%20b.txt");
    EXPECT_EQ(head.status, 200);
    // HEAD announces the length GET would send, 11 for "hello world", with no body behind it.
    EXPECT_EQ(head.header("Content-Length"), "11");
    EXPECT_TRUE(head.body.empty());

    // Replacing an existing file answers 204, where creating it answered 201.
    EXPECT_EQ(call("PUT", "/dav/a%20b.txt", "second").status, 204);
    EXPECT_EQ(tree.read("a b.txt"), "second");
    // An empty body still creates the file.
    EXPECT_EQ(call("PUT", "/dav/empty", "").status, 201);
    EXPECT_TRUE(tree.exists("empty"));
    EXPECT_EQ(call("DELETE", "/dav/a%20b.txt").status, 204);
    EXPECT_FALSE(tree.exists("a b.txt"));
    EXPECT_EQ(call("GET", "/dav/a%20b.txt").status, 404);
    EXPECT_EQ(call("DELETE", "/dav/a%20b.txt").status, 404);
    // No temporary files are left behind.
    EXPECT_EQ(tree.list(""), std::vector<std::string>{"empty"});
}

TEST_F(Dav, PutRefusals) {
    tree.write("dir/f", "x");
    // The first two cases lack a usable parent, one because it is missing and one because it is a
    // file. The next two name collections, which cannot be the target of a PUT. If-None-Match with
    // a star asks for creation only, so it fails on the existing file; If-Match with a star asks
    // for an existing file, so it fails on a new name.
    struct Case {
        const char* path;
        std::vector<Header> headers;
        int status;
    } cases[] = {
        {"/dav/missing/f", {}, 409},
        {"/dav/dir/f/under-a-file", {}, 409},
        {"/dav/dir", {}, 405},
        {"/dav/", {}, 405},
        {"/dav/dir/f", {{"Content-Range", "bytes 0-1/10"}}, 400},
        {"/dav/dir/f", {{"If-None-Match", "*"}}, 412},
        {"/dav/dir/f", {{"If-Match", "\"other\""}}, 412},
        {"/dav/dir/new", {{"If-Match", "*"}}, 412},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("PUT", c.path, "data", c.headers).status, c.status) << c.path;
    // Checked once after all the cases: the refused uploads must neither have touched the existing
    // file nor created the new one.
    EXPECT_EQ(tree.read("dir/f"), "x");
    EXPECT_FALSE(tree.exists("dir/new"));
}

TEST_F(Dav, ConditionalAndRangedGet) {
    tree.write("f.bin", "0123456789");
    // A plain GET supplies the current validators; the cases send them back, so the file must not
    // change before the loop is done.
    auto first = call("GET", "/dav/f.bin");
    std::string etag = first.header("ETag");
    std::string modified = first.header("Last-Modified");
    // A tag list matches if one of its members does. If-None-Match outranks If-Modified-Since: a
    // tag that differs gives 200 even though the date alone would give 304. The failed conditions
    // answer 412 with the status text as body.
    struct Case {
        std::vector<Header> headers;
        int status;
        std::string body;
        // Expected Content-Range; empty means that the answer must not carry one. Offsets run from
        // 0 to 9 here: 5-100 is cut to 5-9, -2 means the last two bytes, 8-9, and 10- begins past
        // the end, so it answers 416 with the size alone. Several ranges at once, or an If-Range
        // tag that no longer matches, fall back to the whole file with 200.
        std::string range;
    } cases[] = {
        {{{"If-None-Match", etag}}, 304, "", ""},
        {{{"If-None-Match", "\"x\", " + etag}}, 304, "", ""},
        {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", modified}}, 200, "0123456789", ""},
        {{{"If-Modified-Since", modified}}, 304, "", ""},
        {{{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, "0123456789", ""},
        {{{"If-Match", "\"x\""}}, 412, "412 Precondition Failed\n", ""},
        {{{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}},
         412,
         "412 Precondition Failed\n",
         ""},
        {{{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
        {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
        {{{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
        {{{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
        {{{"Range", "bytes=10-"}}, 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
        {{{"Range", "bytes=1-2,4-5"}}, 200, "0123456789", ""},
        {{{"Range", "bytes=2-4"}, {"If-Range", "\"stale\""}}, 200, "0123456789", ""},
        {{{"Range", "bytes=2-4"}, {"If-Range", etag}}, 206, "234", "bytes 2-4/10"},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/dav/f.bin", "", c.headers);
        std::string what = c.headers.front().first + ": " + c.headers.front().second;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.body, c.body) << what;
        EXPECT_EQ(r.header("Content-Range"), c.range) << what;
    }
}

TEST_F(Dav, MkcolAndDelete) {
    tree.write("file", "x");
    // The order matters: the first case creates the collection that the second finds in its way.
    // An existing name answers 405 whether it is a collection or a file, a missing parent 409, and
    // a request body 415.
    struct Case {
        const char* path;
        std::string body;
        int status;
    } cases[] = {
        {"/dav/new", "", 201},       {"/dav/new", "", 405},          {"/dav/file", "", 405},
        {"/dav/no/parent", "", 409}, {"/dav/withbody", "<x/>", 415},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("MKCOL", c.path, c.body).status, c.status) << c.path;
    EXPECT_TRUE(stdfs::is_directory(tree.root / "new"));
    EXPECT_FALSE(tree.exists("withbody"));

    tree.write("new/a/b/c.txt", "deep");
    // Deleting a collection takes its whole subtree, so a Depth of 0 is refused rather than read
    // as a request to remove the directory alone.
    EXPECT_EQ(call("DELETE", "/dav/new", "", {{"Depth", "0"}}).status, 400);
    // The trailing slash names the same collection, and members at all levels go with it.
    EXPECT_EQ(call("DELETE", "/dav/new/").status, 204);
    EXPECT_FALSE(tree.exists("new"));
    EXPECT_TRUE(tree.exists("file"));
}

TEST_F(Dav, CopyAndMove) {
    tree.write("src/a.txt", "A");
    tree.write("src/sub/b.txt", "B");
    tree.write("other.txt", "O");
    // Sets the property on disk without going through the server, under the attribute name the
    // server uses for color in the namespace urn:x. The length 4 leaves out the terminating zero.
    ASSERT_EQ(::setxattr((tree.root / "src/a.txt").c_str(), "user.dav:{urn:x}color", "<c/>", 4, 0),
              0);
    std::string base = "http://" + host() + "/dav";
    // The cases build on each other and must keep their order. The first COPY creates copy.txt
    // (201), the second replaces it (204), and the third finds it and may not overwrite (412).
    // Later cases move copy.txt onto other.txt, and move the tree that an earlier COPY made.
    struct Case {
        const char* method;
        const char* from;
        // Given as a full URL or as a path. Another host or a path outside the prefix answers 502,
        // and a zero byte or a broken percent escape 400. Copying a file onto itself, a collection
        // into its own subtree, or moving a member onto the collection that holds it answers 403.
        std::string dest;
        // Depth decides what is copied: 0 makes the bare collection, while 1 is refused. A MOVE
        // cannot leave the members behind, so it refuses 0 too.
        std::vector<Header> headers;
        int status;
    } cases[] = {
        {"COPY", "/dav/src/a.txt", base + "/copy.txt", {}, 201},
        {"COPY", "/dav/src/a.txt", base + "/copy.txt", {}, 204},
        {"COPY", "/dav/src/a.txt", "/dav/copy.txt", {{"Overwrite", "F"}}, 412},
        {"COPY", "/dav/src/a.txt", "/dav/nowhere/x", {}, 409},
        {"COPY", "/dav/src/a.txt", "http://elsewhere.example/dav/x", {}, 502},
        {"COPY", "/dav/src/a.txt", "/outside/x", {}, 502},
        {"COPY", "/dav/src/a.txt", "/dav/x%00y", {}, 400},
        {"COPY", "/dav/src/a.txt", "/dav/x%zz", {}, 400},
        {"COPY", "/dav/src/a.txt", "/dav/src/a.txt", {}, 403},
        {"COPY", "/dav/src", "/dav/src/sub/inside", {}, 403},
        {"COPY", "/dav/missing", "/dav/x", {}, 404},
        {"COPY", "/dav/src", "/dav/tree", {}, 201},
        {"COPY", "/dav/src", "/dav/shallow", {{"Depth", "0"}}, 201},
        {"COPY", "/dav/src", "/dav/bad", {{"Depth", "1"}}, 400},
        {"MOVE", "/dav/src", "/dav/bad", {{"Depth", "0"}}, 400},
        {"MOVE", "/dav/tree/sub", "/dav/tree", {}, 403},
        {"MOVE", "/dav/copy.txt", "/dav/other.txt", {{"Overwrite", "F"}}, 412},
        {"MOVE", "/dav/copy.txt", "/dav/other.txt", {}, 204},
        {"MOVE", "/dav/tree", "/dav/moved%20tree", {}, 201},
        {"MOVE", "/dav/src/a.txt", "/dav/../../escaped.txt", {}, 201},
    };
    for (const auto& c : cases) {
        auto headers = c.headers;
        headers.emplace_back("Destination", c.dest);
        EXPECT_EQ(call(c.method, c.from, "", headers).status, c.status)
            << c.method << " " << c.from << " -> " << c.dest;
    }
    // The file began as "O"; the "A" came from src/a.txt by way of copy.txt.
    EXPECT_EQ(tree.read("other.txt"), "A");
    EXPECT_FALSE(tree.exists("copy.txt"));
    EXPECT_EQ(tree.read("moved tree/sub/b.txt"), "B");
    EXPECT_FALSE(tree.exists("tree"));
    EXPECT_TRUE(stdfs::is_directory(tree.root / "shallow"));
    // The copy with Depth 0 made the directory but took none of its members.
    EXPECT_TRUE(tree.list("shallow").empty());
    // The confined destination is the top of the tree.
    EXPECT_EQ(tree.read("escaped.txt"), "A");
    // The two dot segments in that destination must not reach the directory above the root.
    EXPECT_FALSE(stdfs::exists(tree.root.parent_path() / "escaped.txt"));
    // Dead properties travel with copies.
    char value[16] = {};
    // This file was first copied with its collection and then moved, so the attribute has to
    // survive both. The zeroed 16-byte buffer ends the 4-byte value for the string comparison.
    EXPECT_EQ(::getxattr((tree.root / "moved tree/a.txt").c_str(), "user.dav:{urn:x}color", value,
                         sizeof value),
              4);
    EXPECT_STREQ(value, "<c/>");
}

TEST_F(Dav, PropfindDepthsAndProperties) {
    tree.write("d/x y.txt", "12345");
    tree.write("d/sub/deep.txt", "z");
    tree.write("top.html", "<p>");
    // The expected order is part of the test: a collection comes before its members, and its
    // members before its next sibling. Collection hrefs end in a slash, also when the request left
    // it out, and the space in the file name is escaped as %20.
    struct Case {
        const char* depth;
        std::vector<std::string> hrefs;
    } cases[] = {
        {"0", {"/dav/d/"}},
        {"1", {"/dav/d/", "/dav/d/sub/", "/dav/d/x%20y.txt"}},
        {"infinity", {"/dav/d/", "/dav/d/sub/", "/dav/d/sub/deep.txt", "/dav/d/x%20y.txt"}},
    };
    for (const auto& c : cases) {
        auto r = call("PROPFIND", "/dav/d", "", {{"Depth", c.depth}});
        EXPECT_EQ(r.status, 207);
        std::vector<std::string> hrefs;
        for (const auto& [href, resp] : parseMultistatus(r.body))
            hrefs.push_back(href);
        EXPECT_EQ(hrefs, c.hrefs) << c.depth;
    }

    // A PROPFIND without a body asks for all properties.
    auto all = parseMultistatus(call("PROPFIND", "/dav/d/x%20y.txt", "", {{"Depth", "0"}}).body);
    ASSERT_EQ(all.size(), 1u);
    const auto& file = all[0].second;
    EXPECT_EQ(file.value.at("getcontentlength"), "5");
    EXPECT_EQ(file.value.at("resourcetype"), "");
    EXPECT_EQ(file.value.at("displayname"), "x y.txt");
    EXPECT_EQ(file.value.at("getcontenttype"), "text/plain; charset=utf-8");
    // The property and the HTTP header must give the same tag, as clients use a listing to decide
    // what to fetch.
    EXPECT_EQ(file.value.at("getetag"), call("HEAD", "/dav/d/x%20y.txt").header("ETag"));
    for (const char* p : {"getlastmodified", "creationdate", "supportedlock", "lockdiscovery"})
        EXPECT_EQ(file.status.at(p), 200) << p;

    // Asks for named properties, with DAV: as the default namespace. One that is unknown or does
    // not apply gets its own 404 inside the 207 answer; it does not fail the request.
    auto some = parseMultistatus(call("PROPFIND", "/dav/d", R"(<?xml version="1.0"?>
<propfind xmlns="DAV:" xmlns:z="urn:z"><prop><resourcetype/><getcontentlength/><z:none/></prop></propfind>)",
                                      {{"Depth", "0"}})
                                     .body);
    ASSERT_EQ(some.size(), 1u);
    EXPECT_EQ(some[0].second.value.at("resourcetype"), "<D:collection/>");
    EXPECT_EQ(some[0].second.status.at("getcontentlength"), 404);  // not for collections
    EXPECT_EQ(some[0].second.status.at("none"), 404);

    auto names = parseMultistatus(call("PROPFIND", "/dav/top.html",
                                       R"(<D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>)",
                                       {{"Depth", "0"}})
                                      .body);
    ASSERT_EQ(names.size(), 1u);
    // A propname request returns the names with empty values.
    EXPECT_EQ(names[0].second.value.at("getetag"), "");
    // The file has no dead properties, so the live ones are all there is: the five read by value
    // above and the four checked by status make nine.
    EXPECT_EQ(names[0].second.status.size(), 9u);

    EXPECT_EQ(call("PROPFIND", "/dav/nothing", "", {{"Depth", "0"}}).status, 404);
}

TEST_F(Dav, BadXmlBodiesAreRefused) {
    tree.write("f", "x");
    // The padding alone fills the limit of 1,048,576 bytes, and the tags push the body over it.
    // The XML is well formed, so the size is what gets it refused.
    std::string big = "<D:propfind xmlns:D=\"DAV:\"><D:prop>" + std::string(kXmlBodyLimit, ' ') +
                      "</D:prop></D:propfind>";
    // The bodies cover broken XML, prefixes that were not declared, a root in the wrong namespace,
    // a document type with an entity, and requests that lack their required parts. All answer 400
    // but the oversized one, which answers 413. The last case has no XML: its If header cannot be
    // parsed.
    struct Case {
        const char* method;
        std::string body;
        std::vector<Header> headers;
        int status;
    } cases[] = {
        {"PROPFIND", "<D:propfind xmlns:D=\"DAV:\"><D:prop>", {}, 400},
        {"PROPFIND", "<x:propfind xmlns:D=\"DAV:\"><x:allprop/></x:propfind>", {}, 400},
        {"PROPFIND", "<propfind xmlns=\"urn:other\"><allprop/></propfind>", {}, 400},
        {"PROPFIND",
         "<!DOCTYPE d [<!ENTITY a \"aaaa\">]><D:propfind "
         "xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
         {},
         400},
        {"PROPFIND", big, {}, 413},
        {"PROPFIND", "", {{"Depth", "2"}}, 400},
        {"PROPPATCH", "", {}, 400},
        {"PROPPATCH", "<D:propertyupdate xmlns:D=\"DAV:\"/>", {}, 400},
        {"PROPPATCH",
         "<D:propertyupdate "
         "xmlns:D=\"DAV:\"><D:set><D:prop><q:x/></D:prop></D:set></D:propertyupdate>",
         {},
         400},
        {"LOCK", "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope/></D:lockinfo>", {}, 400},
        {"LOCK", "<nope", {}, 400},
        {"PROPFIND", "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind><q:x/>", {}, 400},
        {"PUT", "", {{"If", "(garbage"}}, 400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.method, "/dav/f", c.body, c.headers).status, c.status)
            << c.method << " " << c.body.substr(0, 80);
    }
    // The PUT among the cases has an empty body, so ignoring its bad If header would have emptied
    // the file.
    EXPECT_EQ(tree.read("f"), "x");
}

// `depth` elements in all, the outermost being <D:root> of DAV:.
std::string nested(const std::string& root, size_t depth, const std::string& inner = "a") {
    // Counting starts at 1 because the root is a level itself: depth 3 gives the root around two
    // inner elements, depth 1 the root alone. A prefix used in inner is not declared here, so the
    // caller has to bind it around the result.
    std::string open, close;
    for (size_t i = 1; i < depth; ++i) {
        open += "<" + inner + ">";
        close += "</" + inner + ">";
    }
    return "<D:" + root + " xmlns:D=\"DAV:\">" + open + close + "</D:" + root + ">";
}

// Comments, processing instructions and white space may surround the root element. A second
// element, text or a CDATA section after it makes the document invalid, whether or not the second
// element's prefix is declared.
TEST(DavXml, OnlyOneElementStandsAtTheTop) {
    struct Case {
        std::string body;
        bool ok;
    } cases[] = {
        {"<?xml version=\"1.0\"?><!-- c --><D:a xmlns:D=\"DAV:\"/><?pi x?>\n", true},
        {"<D:a xmlns:D=\"DAV:\"/><D:b xmlns:D=\"DAV:\"/>", false},
        {"<D:a xmlns:D=\"DAV:\"/><q:b/>", false},
        {"<D:a xmlns:D=\"DAV:\"/>text", false},
        {"<D:a xmlns:D=\"DAV:\"/><![CDATA[x]]>", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xml::parse(c.body).has_value(), c.ok) << c.body;
}

TEST(DavXml, NestingIsBoundedAtTheLimit) {
    EXPECT_TRUE(xml::parse(nested("propfind", xml::kMaxDepth)));
    // One level too many pins down the exact bound; 60,000 shows that extreme input also ends in
    // an error value and does not run the parser out of stack.
    for (size_t depth : {xml::kMaxDepth + 1, size_t(60'000)}) {
        auto doc = xml::parse(nested("propfind", depth));
        // Has to stop the test on failure, since error() may be read only when there is no
        // document.
        ASSERT_FALSE(doc) << depth;
        EXPECT_TRUE(doc.error().is(std::errc::invalid_argument));
    }
}

TEST_F(Dav, DeeplyNestedBodiesAreRefused) {
    tree.write("f", "x");
    // 60,000 levels: about 410 KiB, well below the body limit.
    for (const char* method : {"PROPFIND", "PROPPATCH", "LOCK"}) {
        // Each method gets the root element it expects, so that the root's name is not what causes
        // the 400. The std::string conversion makes this a comparison of text; two C strings would
        // be compared by address.
        std::string root = method == std::string("PROPFIND")    ? "propfind"
                           : method == std::string("PROPPATCH") ? "propertyupdate"
                                                                : "lockinfo";
        EXPECT_EQ(call(method, "/dav/f", nested(root, 60'000)).status, 400) << method;
    }
    // A dead property nested to the limit is kept and listed.
    std::string value = nested("propertyupdate", xml::kMaxDepth - 4, "Z:v");
    // Cuts off the helper's root element, first its start tag and then its end tag, leaving just
    // the nested Z:v elements. Their prefix is bound by the PROPPATCH body.
    value = value.substr(value.find('>') + 1);
    value = value.substr(0, value.rfind("</D:"));
    auto r = call("PROPPATCH", "/dav/f",
                  "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop><Z:p>" +
                      value + "</Z:p></D:prop></D:set></D:propertyupdate>");
    EXPECT_EQ(r.status, 207) << r.body;
    // Asks for the property through a default namespace instead of the prefix Z: a property is
    // identified by namespace and local name, not by the prefix it was set with.
    r = call("PROPFIND", "/dav/f",
             "<D:propfind xmlns:D=\"DAV:\"><D:prop><p xmlns=\"urn:z\"/></D:prop></D:propfind>",
             {{"Depth", "0"}});
    EXPECT_EQ(r.status, 207);
    // Comparing just the beginning leaves open how the innermost, empty element is written out.
    EXPECT_NE(r.body.find(value.substr(0, 40)), std::string::npos) << r.body;
}

TEST_F(Dav, DeadPropertiesPersistAndPatchesAreAtomic) {
    tree.write("f", "x");
    // Instructions take effect in document order: gone is set and then removed by the same patch,
    // so it reports 200 here and is 404 when read back. The other values cover markup inside a
    // property, a name without a namespace, and a character beyond 16 bits.
    auto r = call("PROPPATCH", "/dav/f", R"(<?xml version="1.0" encoding="utf-8"?>
<D:propertyupdate xmlns:D="DAV:" xmlns:t="urn:test" xmlns:v="urn:value">
 <D:set><D:prop><t:color>red</t:color><t:rich xml:lang="en"><v:a>1</v:a>&lt;b&gt;</t:rich>
   <t:gone>x</t:gone><plain xmlns="">p</plain><t:high>&#x10348;</t:high></D:prop></D:set>
 <D:remove><D:prop><t:gone/></D:prop></D:remove>
</D:propertyupdate>)");
    EXPECT_EQ(r.status, 207);
    auto patched = parseMultistatus(r.body);
    ASSERT_EQ(patched.size(), 1u);
    EXPECT_EQ(patched[0].second.status.at("color"), 200);
    EXPECT_EQ(patched[0].second.status.at("gone"), 200);

    // Reads the same five properties afresh over HTTP each time, so it shows what was stored and
    // not what the patch claimed.
    auto check = [&] {
        auto found = parseMultistatus(call("PROPFIND", "/dav/f", R"(<D:propfind xmlns:D="DAV:">
<D:prop xmlns:t="urn:test"><t:color/><t:rich/><t:gone/><plain xmlns=""/><t:high/></D:prop></D:propfind>)",
                                           {{"Depth", "0"}})
                                          .body);
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? testing::DavResponse{} : found[0].second;
    };
    auto props = check();
    EXPECT_EQ(props.value["color"], "red");
    // The value comes back as XML text, with the inner element's prefix kept and the escaped
    // brackets still escaped.
    EXPECT_EQ(props.value["rich"], "<v:a>1</v:a>&lt;b&gt;");
    EXPECT_NE(props.value.size(), 0u);
    EXPECT_EQ(props.value["plain"], "p");
    // The UTF-8 form of U+10348, which the request wrote as a character reference.
    EXPECT_EQ(props.value["high"], "\xF0\x90\x8D\x88");
    EXPECT_EQ(props.status["gone"], 404);
    // Kept by the filesystem, across a new server too.
    EXPECT_GT(::getxattr((tree.root / "f").c_str(), "user.dav:{urn:test}color", nullptr, 0), 0);
    // The new server starts without anything the old one held in memory apart from the locks, so
    // the value must come from the file's attribute.
    start(scopedfs::NewOsFs(tree.root.string()));
    EXPECT_EQ(check().value["color"], "red");

    // A protected property fails the whole patch: nothing changes.
    r = call("PROPPATCH", "/dav/f", R"(<D:propertyupdate xmlns:D="DAV:" xmlns:t="urn:test">
 <D:remove><D:prop><t:color/></D:prop></D:remove>
 <D:set><D:prop><D:getetag>x</D:getetag></D:prop></D:set></D:propertyupdate>)");
    EXPECT_EQ(r.status, 207);
    auto refused = parseMultistatus(r.body);
    ASSERT_EQ(refused.size(), 1u);
    // The property at fault reports 403, and the removal that would have succeeded reports 424,
    // failed dependency. The removal stands first in the body, so working through the instructions
    // without checking or undoing them would lose color.
    EXPECT_EQ(refused[0].second.status.at("getetag"), 403);
    EXPECT_EQ(refused[0].second.status.at("color"), 424);
    EXPECT_EQ(check().value["color"], "red");

    // allprop lists dead properties with their values; PUT keeps them.
    EXPECT_EQ(call("PUT", "/dav/f", "new content").status, 204);
    auto all = parseMultistatus(call("PROPFIND", "/dav/f", "", {{"Depth", "0"}}).body);
    ASSERT_EQ(all.size(), 1u);
    // A PUT puts new content in the place of the old file, so the attributes have to be carried
    // over to it.
    EXPECT_EQ(all[0].second.value["color"], "red");
    EXPECT_EQ(all[0].second.value["getcontentlength"], "11");
}

TEST_F(Dav, LockRules) {
    tree.write("f", "x");
    std::string token = lock("/dav/f", "exclusive", "0");
    ASSERT_FALSE(token.empty());
    // Valid until the first PUT that succeeds. In the table below that is the tagged case, and the
    // cases after it do not use the tag.
    std::string etag = call("HEAD", "/dav/f").header("ETag");
    std::string res = "<http://" + host() + "/dav/f>";
    // Conditions inside one list must all hold, while one list that holds is enough for the
    // header. Not DAV:no-lock is true for every resource, so adding it makes the header hold
    // whatever the token; the lock still demands its own token, hence 423 for the broken one and
    // 204 for the right one.
    struct Case {
        const char* what;
        std::string ifHeader;
        int status;
    } cases[] = {
        {"no token", "", 423},
        // The If header is evaluated first: a list that fails is 412.
        {"another token", "(<opaquelocktoken:00000000-0000-0000-0000-000000000000>)", 412},
        {"no-lock and the right etag", "(<DAV:no-lock> [" + etag + "])", 412},
        // It holds, but names no token of the lock.
        {"a broken token or not no-lock", "(<" + token + "x>) (Not <DAV:no-lock>)", 423},
        {"token and a wrong etag", "(<" + token + "> [\"wrong\"])", 412},
        {"tagged token and etag", res + " (<" + token + "> [" + etag + "])", 204},
        {"token or not no-lock", "(<" + token + ">) (Not <DAV:no-lock>)", 204},
        {"token", "(<" + token + ">)", 204},
    };
    for (const auto& c : cases) {
        std::vector<Header> headers;
        // With no If header at all the lock itself refuses the request (423), rather than a failed
        // condition (412).
        if (!c.ifHeader.empty())
            headers.emplace_back("If", c.ifHeader);
        // The body is the name of the case, so the file's content tells which PUT was the last to
        // go through.
        EXPECT_EQ(call("PUT", "/dav/f", c.what, headers).status, c.status) << c.what;
    }
    EXPECT_EQ(tree.read("f"), "token");
    // Another lock on it, and other changes without the token.
    lock("/dav/f", "exclusive", "0", 423);
    // An exclusive lock keeps out shared ones as well.
    lock("/dav/f", "shared", "0", 423);
    EXPECT_EQ(call("DELETE", "/dav/f").status, 423);
    // MOVE takes the source away and so needs its token, unlike the COPY further down, which just
    // reads it.
    EXPECT_EQ(call("MOVE", "/dav/f", "", {{"Destination", "/dav/g"}}).status, 423);
    EXPECT_EQ(
        call(
            "PROPPATCH", "/dav/f",
            R"(<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><x xmlns="urn:x">1</x></D:prop></D:set></D:propertyupdate>)")
            .status,
        423);
    // A copy of a locked file is not locked.
    EXPECT_EQ(call("COPY", "/dav/f", "", {{"Destination", "/dav/copy"}}).status, 201);
    EXPECT_EQ(call("PUT", "/dav/copy", "free").status, 204);

    auto discovery = parseMultistatus(
        call("PROPFIND", "/dav/f",
             R"(<D:propfind xmlns:D="DAV:"><D:prop><D:lockdiscovery/></D:prop></D:propfind>)",
             {{"Depth", "0"}})
            .body);
    ASSERT_EQ(discovery.size(), 1u);
    EXPECT_NE(discovery[0].second.value["lockdiscovery"].find(token), std::string::npos);
    EXPECT_NE(discovery[0].second.value["lockdiscovery"].find("<D:href>me</D:href>"),
              std::string::npos);

    // A LOCK without a body refreshes the lock named in the If header; the answer shows the new
    // timeout.
    auto refresh =
        call("LOCK", "/dav/f", "", {{"If", "(<" + token + ">)"}, {"Timeout", "Second-99"}});
    EXPECT_EQ(refresh.status, 200);
    EXPECT_NE(refresh.body.find("Second-99"), std::string::npos);
    EXPECT_EQ(call("LOCK", "/dav/f", "", {{"If", "(<opaquelocktoken:nope>)"}}).status, 412);

    // A token that names no lock on the resource answers 409, a missing Lock-Token header 400.
    EXPECT_EQ(call("UNLOCK", "/dav/f", "", {{"Lock-Token", "<opaquelocktoken:nope>"}}).status, 409);
    EXPECT_EQ(call("UNLOCK", "/dav/f").status, 400);
    EXPECT_EQ(call("UNLOCK", "/dav/f", "", {{"Lock-Token", "<" + token + ">"}}).status, 204);
    // Once unlocked, the old token no longer matches, so the condition fails with 412 although
    // nothing protects the file any more. The same PUT without the header goes through.
    EXPECT_EQ(call("PUT", "/dav/f", "free", {{"If", "(<" + token + ">)"}}).status, 412);
    EXPECT_EQ(call("PUT", "/dav/f", "free").status, 204);
}

TEST_F(Dav, SharedAndCollectionLocks) {
    tree.write("c/member", "m");
    std::string a = lock("/dav/c/member", "shared", "0");
    std::string b = lock("/dav/c/member", "shared", "0");
    // Shared locks coexist, but each holder gets a token of its own.
    EXPECT_NE(a, b);
    lock("/dav/c/member", "exclusive", "0", 423);
    // One holder's token is enough to write, even though the other shared lock is still there.
    EXPECT_EQ(call("PUT", "/dav/c/member", "1", {{"If", "(<" + b + ">)"}}).status, 204);
    // Deleting the collection removes a locked member.
    EXPECT_EQ(call("DELETE", "/dav/c").status, 423);
    // Both shared locks have to go before the exclusive lock on the collection can be granted
    // below.
    EXPECT_EQ(call("UNLOCK", "/dav/c/member", "", {{"Lock-Token", "<" + a + ">"}}).status, 204);
    EXPECT_EQ(call("UNLOCK", "/dav/c/member", "", {{"Lock-Token", "<" + b + ">"}}).status, 204);

    // With infinite depth the lock covers the members too, including names that do not exist yet:
    // creating new or sub needs the token as well.
    std::string coll = lock("/dav/c", "exclusive", "infinity");
    ASSERT_FALSE(coll.empty());
    lock("/dav/c/member", "shared", "0", 423);
    EXPECT_EQ(call("PUT", "/dav/c/new", "n").status, 423);
    EXPECT_EQ(call("MKCOL", "/dav/c/sub").status, 423);
    EXPECT_EQ(call("PUT", "/dav/c/new", "n", {{"If", "(<" + coll + ">)"}}).status, 201);
    // A refresh through a member of the locked collection.
    EXPECT_EQ(call("LOCK", "/dav/c/member", "", {{"If", "(<" + coll + ">)"}}).status, 200);
    EXPECT_EQ(call("DELETE", "/dav/c", "", {{"If", "(<" + coll + ">)"}}).status, 204);
    // The lock went with the collection.
    EXPECT_EQ(call("MKCOL", "/dav/c").status, 201);
    // Sent without a token: had the lock stayed behind on the path, the recreated collection would
    // refuse this with 423.
    EXPECT_EQ(call("PUT", "/dav/c/again", "n").status, 201);
}

TEST_F(Dav, LockOnAnUnmappedUrlMakesAnEmptyFile) {
    // Locking a free name answers 201 and creates the file, which reserves the name: the PUT that
    // follows without the token is refused.
    std::string token = lock("/dav/new.txt", "exclusive", "0", 201);
    EXPECT_TRUE(tree.exists("new.txt"));
    EXPECT_EQ(tree.read("new.txt"), "");
    EXPECT_EQ(call("PUT", "/dav/new.txt", "x").status, 423);
    EXPECT_EQ(call("PUT", "/dav/new.txt", "x", {{"If", "(<" + token + ">)"}}).status, 204);
    // As with PUT, a missing parent is a conflict, and no directories are made on the way.
    lock("/dav/missing/new.txt", "exclusive", "0", 409);
}

TEST_F(Dav, EveryFailureDuringAPutLeavesTheOldFile) {
    tree.write("dir/doc.txt", "old content");
    // Count the operations of a successful replacement, then fail each in turn.
    auto counting =
        std::make_shared<scopedfs::FaultyFs>(scopedfs::NewOsFs(tree.root.string()), 1000000);
    // The failing step, 1,000,000, lies far beyond what a request performs, so this run succeeds
    // and its count gives the range for the loop.
    start(counting);
    EXPECT_EQ(call("PUT", "/dav/dir/doc.txt", "old content").status, 204);
    int operations = counting->operations();
    // Guards against an empty or trivial loop, which would pass without testing anything.
    ASSERT_GT(operations, 3);
    // Every round gets a new server and a new failing filesystem, so its count starts over and the
    // failure falls on exactly the step failAt.
    for (int failAt = 1; failAt <= operations; ++failAt) {
        start(std::make_shared<scopedfs::FaultyFs>(
            scopedfs::NewOsFs(tree.root.string()), failAt,
            std::make_error_code(std::errc::no_space_on_device)));
        auto r = call("PUT", "/dav/dir/doc.txt", "new content");
        std::string now = tree.read("dir/doc.txt");
        if (r.status == 204) {
            EXPECT_EQ(now, "new content") << failAt;  // a failure that did not matter
            // Puts the old content back so that the next round starts from the same state.
            tree.write("dir/doc.txt", "old content");
        } else {
            EXPECT_EQ(now, "old content") << failAt;
        }
        // Holds after success and failure alike: no temporary may remain beside the file.
        EXPECT_EQ(tree.list("dir"), std::vector<std::string>{"doc.txt"}) << failAt;
    }
}

// COPY and MOVE over an existing target, of a file and of a tree, with every
// filesystem step failing in turn on a full disk: the target keeps its old
// content unless the request succeeded, and nothing else is left behind.
TEST_F(Dav, EveryFailureDuringACopyOrMoveOverATargetKeepsIt) {
    // Besides file over file and tree over tree, the last two cases replace a tree by a file and a
    // file by a tree.
    struct Case {
        const char* method;
        const char* from;  // "src" is a file "src.txt" or a tree "src/"
        const char* to;
    } cases[] = {
        {"COPY", "src.txt", "dst.txt"}, {"MOVE", "src.txt", "dst.txt"}, {"COPY", "src", "dst"},
        {"MOVE", "src", "dst"},         {"COPY", "src.txt", "dst"},     {"MOVE", "src", "dst.txt"},
    };
    // Removes the name first, as the previous round may have left a tree where a file belongs, or
    // the reverse.
    auto fill = [&](const std::string& name, const std::string& text) {
        stdfs::remove_all(tree.root / name);
        if (name.ends_with(".txt")) {
            tree.write(name, text);
        } else {
            tree.write(name + "/inner.txt", text);
            tree.write(name + "/sub/deeper.txt", text);
        }
    };
    auto holds = [&](const std::string& name, const std::string& text) {
        if (name.ends_with(".txt"))
            return tree.read(name) == text;
        return tree.read(name + "/inner.txt") == text &&
               tree.read(name + "/sub/deeper.txt") == text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.from + " " + c.to);
        std::string from = c.from, to = c.to;
        // Clears the whole top level, so that something left behind in one round cannot be blamed
        // on the next.
        auto reset = [&] {
            for (const auto& name : tree.list(""))
                stdfs::remove_all(tree.root / name);
            fill(from, "new content");
            fill(to, "old content");
        };
        std::vector<std::pair<std::string, std::string>> headers = {{"Destination", "/dav/" + to}};
        reset();
        auto counting =
            std::make_shared<scopedfs::FaultyFs>(scopedfs::NewOsFs(tree.root.string()), 1000000);
        start(counting);
        // The target exists, so success is 204. The test stops otherwise, since the count of a
        // failed request would not cover all steps.
        ASSERT_EQ(call(c.method, "/dav/" + from, "", headers).status, 204);
        int operations = counting->operations();
        bool sawFull = false;
        for (int failAt = 1; failAt <= operations; ++failAt) {
            reset();
            start(std::make_shared<scopedfs::FaultyFs>(
                scopedfs::NewOsFs(tree.root.string()), failAt,
                std::make_error_code(std::errc::no_space_on_device)));
            auto r = call(c.method, "/dav/" + from, "", headers);
            sawFull = sawFull || r.status == 507;
            // A MOVE that succeeded is the one outcome in which the source is gone; every other
            // one, a failed MOVE included, must leave it whole.
            bool moved = r.status == 204 && std::string(c.method) == "MOVE";
            if (r.status == 204) {
                EXPECT_TRUE(holds(to, "new content")) << failAt;
            } else {
                EXPECT_TRUE(holds(to, "old content")) << failAt << " " << r.status;
            }
            if (!moved) {
                EXPECT_TRUE(holds(from, "new content")) << failAt;
            }
            // Lists exactly the names that may remain, so leftover temporaries fail the
            // comparison. min and max put the two names in order: dst before src.
            auto expected = moved
                                ? std::vector<std::string>{to}
                                : std::vector<std::string>{std::min(from, to), std::max(from, to)};
            EXPECT_EQ(tree.list(""), expected) << failAt;
        }
        if (std::string(c.method) == "COPY") {
            EXPECT_TRUE(sawFull);  // a failed write of the copy answers 507
        }
    }
}

// A leftover temporary (of a write that was stopped) is left out of listings.
TEST_F(Dav, ListingsLeaveTemporariesOut) {
    tree.write("doc.txt", "x");
    // One leftover is a file and the other a directory further down. Hiding the second has to hide
    // its contents as well, so inner.txt must not appear even with infinite depth.
    tree.write(".syncthing.corvelle-0123456789abcdef.tmp", "partial");
    tree.write("sub/.syncthing.corvelle-00000000000000aa.tmp/inner.txt", "partial");
    auto listing = parseMultistatus(call("PROPFIND", "/dav/", "", {{"Depth", "infinity"}}).body);
    std::vector<std::string> hrefs;
    for (const auto& [href, resp] : listing)
        hrefs.push_back(href);
    EXPECT_EQ(hrefs, (std::vector<std::string>{"/dav/", "/dav/doc.txt", "/dav/sub/"}));
    // The page that GET returns for a collection is a listing of its own and is checked
    // separately.
    auto page = call("GET", "/dav/").body;
    EXPECT_EQ(page.find("syncthing"), std::string::npos) << page;
}

TEST_F(Dav, AClientThatDisconnectsMidPutLeavesTheOldFile) {
    tree.write("doc.txt", "old content");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Announces 100,000 bytes but sends 12, so the server has to keep waiting for the rest with
    // the upload still open.
    std::string request =
        "PUT /dav/doc.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\npartial data";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Wait until the upload is under way (its content is open), then go.
    for (int i = 0; i < 500 && unnamedFilesIn(tree.root) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(unnamedFilesIn(tree.root), 1);
    // The upload in progress has no name in the tree.
    EXPECT_EQ(tree.list(""), std::vector<std::string>{"doc.txt"});
    ::close(fd);
    // The server notices the closed connection in its own time, so this polls for up to 500 times
    // 10 ms, about five seconds, instead of checking at once.
    for (int i = 0; i < 500 && unnamedFilesIn(tree.root) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(unnamedFilesIn(tree.root), 0);
    EXPECT_EQ(tree.list(""), std::vector<std::string>{"doc.txt"});
    // The 12 bytes that did arrive must not replace the file.
    EXPECT_EQ(tree.read("doc.txt"), "old content");
}

TEST_F(Dav, AnyFileNameGivesAWellFormedListing) {
    // File names are plain bytes to the filesystem: these include XML markup, invalid UTF-8,
    // control characters, a carriage return and an encoded surrogate, several of which XML cannot
    // carry as they are.
    const std::vector<std::string> names = {
        "plain",       "a&b<c>\"'", "caf\xC3\xA9",           "bad\xFF\xFE",
        "ctl\x01\x1F", "cr\r",      "\xED\xA0\x80surrogate", "\xF0\x9F\x98\x80"};
    for (const auto& n : names)
        tree.write(n, "x");
    auto r = call("PROPFIND", "/dav/", "", {{"Depth", "1"}});
    EXPECT_EQ(r.status, 207);
    auto listing = parseMultistatus(r.body);  // fails on malformed XML
    // One more than the files, for the collection itself.
    ASSERT_EQ(listing.size(), names.size() + 1);
    std::set<std::string> shown;
    for (const auto& [href, resp] : listing) {
        shown.insert(resp.value.count("displayname") ? resp.value.at("displayname") : "");
        // The href names the file exactly.
        auto decoded = corvelle::url::decodePath(href);
        ASSERT_TRUE(decoded);
        if (*decoded != "/dav/") {
            // Removing the five characters of /dav/ leaves the name in the tree. The displayname
            // may have replaced bytes, so the href is what a client must use to reach the file.
            EXPECT_TRUE(tree.exists(decoded->substr(5))) << href;
        }
    }
    EXPECT_TRUE(shown.contains("a&amp;b&lt;c&gt;\"'"));  // as XML text
    EXPECT_TRUE(shown.contains("caf\xC3\xA9"));
    // The two invalid bytes FF and FE each become one replacement character, U+FFFD.
    EXPECT_TRUE(shown.contains("bad\xEF\xBF\xBD\xEF\xBF\xBD"));
    EXPECT_TRUE(shown.contains("\xF0\x9F\x98\x80"));
}

TEST_F(Dav, HostilePathsStayInsideTheTree) {
    stdfs::create_directories(tree.root / "inner");
    tree.write("inner/passwd", "inside");
    // The URL path is cleaned below the prefix: /dav/../../ is the top of the tree.
    auto answer = raw("GET", "/dav/../../../inner/passwd");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\ninside")) << answer;
    // Escaped dots are treated like plain ones, so this looks for etc/passwd in the tree, where it
    // does not exist at this point.
    EXPECT_TRUE(raw("GET", "/dav/%2e%2e/%2e%2e/etc/passwd").starts_with("HTTP/1.1 404"));
    // The zero byte must not cut the name short, or the request would return inner/passwd.
    EXPECT_TRUE(raw("GET", "/dav/inner/passwd%00.txt").starts_with("HTTP/1.1 404"));
    // Resolves to the top of the tree, which cannot be deleted.
    auto root = raw("DELETE", "/dav/..");
    EXPECT_TRUE(root.starts_with("HTTP/1.1 403")) << root;
    EXPECT_TRUE(tree.exists("inner/passwd"));
    // From here on the tree does hold an etc, but as a link to a directory outside. It is treated
    // as missing: reading through it gives 404, and writing below it 409, as for a parent that
    // does not exist.
    stdfs::create_symlink("/etc", tree.root / "etc");
    EXPECT_EQ(call("GET", "/dav/etc/passwd").status, 404);
    auto listing = parseMultistatus(call("PROPFIND", "/dav/", "", {{"Depth", "1"}}).body);
    for (const auto& [href, resp] : listing)
        EXPECT_NE(href, "/dav/etc/") << "a link out of the tree is listed";
    EXPECT_EQ(call("PUT", "/dav/etc/x", "x").status, 409);
}

}  // namespace
}  // namespace corvelle::fm::webdav
