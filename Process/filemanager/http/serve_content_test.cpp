// Content serving: ranges and conditional requests, driven through an
// in-memory response writer.
#include "Process/filemanager/http/serve_content.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "Process/filemanager/storage/test_dir.h"

namespace corvelle::fm::http {
namespace {

// Leaves sendFile to the base class, which reads the file in pieces and passes them to write, so
// file data and part headers end up in body in sending order.
class MemoryWriter : public ResponseWriter {
  public:
    Headers& header() override { return headers; }
    // The first status wins, as in the server's own writer, so a later implicit 200 cannot hide an
    // error status.
    void writeHeader(int s) override {
        if (!wrote) {
            code = s;
            wrote = true;
        }
    }
    // Stores data whatever the request method, so a body wrongly sent for HEAD would show up.
    Result<> write(std::string_view data) override {
        writeHeader(200);
        body += data;
        return {};
    }
    bool wroteHeader() const override { return wrote; }
    int status() const override { return code; }
    void abort() override {}

    Headers headers;
    std::string body;
    int code = 200;
    bool wrote = false;
};

// Passed as the modification time in place of the file's real one, which keeps the results
// independent of when the test runs.
constexpr time_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const char* kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

class Serve : public ::testing::Test {
  protected:
    // Byte i of the content is the letter at i % 26, so an expected slice can be worked out by
    // hand: offset 10 is "k", and offset 97 is "t" because 97 - 78 = 19.
    void SetUp() override {
        fs = scopedfs::NewOsFs(dir.path());
        for (int i = 0; i < 100; ++i)
            content += static_cast<char>('a' + i % 26);
        ASSERT_TRUE(fs->open("/f.txt", O_WRONLY | O_CREAT, 0644)->write(content));
        ASSERT_TRUE(fs->open("/noext", O_WRONLY | O_CREAT, 0644)->write("<html><body>x"));
        ASSERT_TRUE(fs->open("/empty.bin", O_WRONLY | O_CREAT, 0644));
    }
    // Runs one request against a file made in SetUp and returns the recorded answer. An empty etag
    // leaves the Etag header unset. Error statuses such as 416 still count as served; only an I/O
    // failure trips the expectation.
    MemoryWriter serve(std::vector<std::pair<std::string, std::string>> headers,
                       std::string name = "f.txt", std::string method = "GET",
                       std::string etag = "") {
        MemoryWriter w;
        if (!etag.empty())
            w.headers.set("Etag", etag);
        Request r;
        r.method = method;
        for (auto& [k, v] : headers)
            r.headers.add(k, v);
        auto f = fs->open("/" + name, O_RDONLY);
        EXPECT_TRUE(f);
        // Taken from the open file, because serveContent relies on the size it is given.
        auto size = static_cast<uint64_t>(f->stat()->st_size);
        auto served = serveContent(w, r, name, kModified, size, *f);
        EXPECT_TRUE(served) << served.error().message();
        return w;
    }

    storage::TempDir dir;
    std::shared_ptr<scopedfs::FileSystem> fs;
    std::string content;
};

TEST(HttpDate, FormsAndRejects) {
    EXPECT_EQ(formatHttpDate(kModified), kModifiedText);
    EXPECT_EQ(parseHttpDate(kModifiedText), kModified);
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), kModified);
    // The day is padded with a space here; the %2d conversion skips it.
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), kModified);
    // Each entry breaks one rule. "UTC" and the trailing word fail the full-length comparison,
    // "Xyz" and "Foo" the name tables, and day 32 and hour 25 the range checks.
    for (const char* bad :
         {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC",
          "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sun, 06 Foo 1994 08:49:37 GMT",
          "Sun, 32 Nov 1994 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 25:49:37 GMT", "784111777"}) {
        EXPECT_FALSE(parseHttpDate(bad)) << bad;
    }
}

TEST_F(Serve, WholeFileWithHeaders) {
    auto w = serve({});
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, content);
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.get("Content-Length"), "100");
    EXPECT_EQ(w.headers.get("Last-Modified"), kModifiedText);
    EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
    // Unknown extension: sniffed; a type already set is kept.
    EXPECT_EQ(serve({}, "noext").headers.get("Content-Type"), "text/html; charset=utf-8");
    // Built by hand because serve() offers no way to set a Content-Type beforehand. The size 13 is
    // the length of the text written to noext.
    MemoryWriter preset;
    preset.headers.set("Content-Type", "image/x-mine");
    Request r;
    r.method = "GET";
    auto f = fs->open("/noext", O_RDONLY);
    ASSERT_TRUE(serveContent(preset, r, "noext", kModified, 13, *f));
    EXPECT_EQ(preset.headers.get("Content-Type"), "image/x-mine");
    // HEAD: the headers only.
    auto head = serve({}, "f.txt", "HEAD");
    EXPECT_EQ(head.code, 200);
    EXPECT_EQ(head.body, "");
    // HEAD reports the length that GET would send, although the body is empty.
    EXPECT_EQ(head.headers.get("Content-Length"), "100");
}

TEST_F(Serve, Ranges) {
    // For the 416 rows, body holds the error text with its line break.
    struct Case {
        const char* range;
        int status;
        std::string body;          // for 200 and 206 with one range
        const char* contentRange;  // expected Content-Range, "" for none
    };
    std::string c = content;
    std::vector<Case> cases = {
        {"bytes=0-99", 206, c, "bytes 0-99/100"},
        {"bytes=0-0", 206, c.substr(0, 1), "bytes 0-0/100"},
        {"bytes=10-19", 206, c.substr(10, 10), "bytes 10-19/100"},
        {"bytes=90-", 206, c.substr(90), "bytes 90-99/100"},
        {"bytes=-5", 206, c.substr(95), "bytes 95-99/100"},
        {"bytes=-500", 206, c, "bytes 0-99/100"},
        {"bytes=95-1000", 206, c.substr(95), "bytes 95-99/100"},
        {"bytes= 10-19 ", 206, c.substr(10, 10), "bytes 10-19/100"},
        {"bytes=100-", 416, "invalid range: failed to overlap\n", "bytes */100"},
        {"bytes=100-200,300-", 416, "invalid range: failed to overlap\n", "bytes */100"},
        {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */100"},
        {"bytes=200-300,0-4", 206, c.substr(0, 5), "bytes 0-4/100"},
        {"bytes=5-1", 416, "invalid range\n", ""},
        {"bytes=abc", 416, "invalid range\n", ""},
        {"bytes=1-2-3", 416, "invalid range\n", ""},
        {"bytes=--5", 416, "invalid range\n", ""},
        {"bytes=+1-2", 416, "invalid range\n", ""},
        {"bytes=99999999999999999999999-", 416, "invalid range\n", ""},
        {"bytes=", 200, c, ""},
        {"items=0-5", 200, c, ""},        // another unit is ignored
        {"bytes=0-99,0-99", 200, c, ""},  // more than the file: whole file
        {"bytes=0-60,40-99", 200, c, ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.range);
        auto w = serve({{"Range", t.range}});
        EXPECT_EQ(w.code, t.status);
        EXPECT_EQ(w.body, t.body);
        EXPECT_EQ(w.headers.get("Content-Range"), t.contentRange);
        // The 416 answers are left out because plainError removes Content-Length.
        if (t.status != 416) {
            EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(t.body.size()));
        }
    }
    // An empty file has no satisfiable range.
    auto empty = serve({{"Range", "bytes=0-"}}, "empty.bin");
    // With size 0 even offset 0 lies past the end.
    EXPECT_EQ(empty.code, 416);
    EXPECT_EQ(empty.headers.get("Content-Range"), "bytes */0");
}

// The three ranges ask for 5 + 5 + 3 = 13 bytes, well under 100, so they are not folded into a
// whole-file answer. The suffix -3 resolves to 97-99, and the space after the comma is accepted.
TEST_F(Serve, SeveralRangesMakeAMultipartBody) {
    auto w = serve({{"Range", "bytes=0-4, 10-14,-3"}});
    ASSERT_EQ(w.code, 206);
    std::string type = w.headers.get("Content-Type");
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
    // The boundary is random, so the expected body has to be built from the one announced in the
    // header.
    std::string b = type.substr(type.find('=') + 1);
    EXPECT_EQ(b.size(), 60u);
    std::string expected = "--" + b +
                           "\r\nContent-Range: bytes 0-4/100\r\nContent-Type: text/plain; "
                           "charset=utf-8\r\n\r\nabcde\r\n--" +
                           b +
                           "\r\nContent-Range: bytes 10-14/100\r\nContent-Type: text/plain; "
                           "charset=utf-8\r\n\r\nklmno\r\n--" +
                           b +
                           "\r\nContent-Range: bytes 97-99/100\r\nContent-Type: text/plain; "
                           "charset=utf-8\r\n\r\ntuv\r\n--" +
                           b + "--\r\n";
    // Comparing the whole body pins the framing: no line break before the first boundary, one
    // before each later boundary, and two dashes after the last.
    EXPECT_EQ(w.body, expected);
    // Checks the length added up in advance against the bytes really written.
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(expected.size()));
    // With several ranges the positions appear only inside the parts; get returns an empty string
    // for an absent header.
    EXPECT_EQ(w.headers.get("Content-Range"), "");
}

// The three dates lie one day before, exactly at and one day after the modification time, which
// covers both sides of each comparison and the equal case.
TEST_F(Serve, Conditionals) {
    const std::string before = "Sat, 05 Nov 1994 08:49:37 GMT";
    const std::string same = kModifiedText;
    const std::string after = "Mon, 07 Nov 1994 08:49:37 GMT";
    // An empty etag means that the answer has none, so a listed tag cannot match but "*" still
    // does.
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string etag;
        int status;
    };
    // The rows with two conditional headers show precedence: a differing If-None-Match gives 200
    // although the date alone would give 304, and a matching If-Match gives 200 although the date
    // alone would give 412. If-Range with a later date gives 200, since only an equal date keeps
    // the range.
    std::vector<Case> cases = {
        {{{"If-Modified-Since", same}}, "", 304},
        {{{"If-Modified-Since", after}}, "", 304},
        {{{"If-Modified-Since", before}}, "", 200},
        {{{"If-Modified-Since", "garbage"}}, "", 200},
        {{{"If-Unmodified-Since", before}}, "", 412},
        {{{"If-Unmodified-Since", same}}, "", 200},
        {{{"If-Unmodified-Since", "garbage"}}, "", 200},
        {{{"If-None-Match", "*"}}, "", 304},
        {{{"If-None-Match", "\"v1\""}}, "", 200},
        {{{"If-None-Match", "\"v0\", W/\"v1\""}}, "\"v1\"", 304},
        {{{"If-None-Match", "\"v2\""}, {"If-Modified-Since", after}}, "\"v1\"", 200},
        {{{"If-Match", "\"v1\""}}, "", 412},
        {{{"If-Match", "*"}}, "", 200},
        {{{"If-Match", "\"v1\""}}, "\"v1\"", 200},
        {{{"If-Match", "W/\"v1\""}}, "\"v1\"", 412},  // weak tags never match strongly
        {{{"If-Match", "\"v1"}}, "\"v1\"", 412},      // malformed
        {{{"If-Match", "\"v1\""}, {"If-Unmodified-Since", before}}, "\"v1\"", 200},
        {{{"If-Range", same}, {"Range", "bytes=0-4"}}, "", 206},
        {{{"If-Range", after}, {"Range", "bytes=0-4"}}, "", 200},
        {{{"If-Range", "\"v1\""}, {"Range", "bytes=0-4"}}, "\"v1\"", 206},
        {{{"If-Range", "\"v2\""}, {"Range", "bytes=0-4"}}, "\"v1\"", 200},
        {{{"If-Range", "garbage"}, {"Range", "bytes=0-4"}}, "", 200},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Names the failing row by its index, as the cases have no label.
        SCOPED_TRACE(i);
        auto w = serve(cases[i].headers, "f.txt", "GET", cases[i].etag);
        EXPECT_EQ(w.code, cases[i].status);
        // Neither status has a body. For 304 the length is deleted, and for 412 serveContent
        // returns before setting one.
        if (w.code == 304 || w.code == 412) {
            EXPECT_EQ(w.body, "");
            EXPECT_FALSE(w.headers.has("Content-Length"));
        }
        if (w.code == 304) {
            EXPECT_FALSE(w.headers.has("Content-Type"));
        }
    }
}

}  // namespace
}  // namespace corvelle::fm::http
