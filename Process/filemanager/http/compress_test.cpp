// Content-coding choice, and gzip of the API's JSON answers over HTTP.
#include "Process/filemanager/http/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "Process/filemanager/http/test_api.h"

namespace corvelle::fm::http {
namespace {

namespace fs = std::filesystem;
using testing::Api;

// With br offered before gzip, br wins whenever both are acceptable, whatever their q-values.
// Names have to match in full, so "brotli" and "gzipped" select nothing, and empty list items are
// skipped.
TEST(ChooseEncoding, FollowsTheServersOrderAndRefusals) {
    struct Case {
        std::string accept;
        std::string chosen;
    } cases[] = {
        {"", ""},
        {"identity", ""},
        {"gzip", "gzip"},
        {"GZip", "gzip"},
        {"x-gzip", "gzip"},
        {"gzip, deflate, br", "br"},
        {"gzip;q=1.0, br;q=0.1", "br"},  // any acceptable coding; ours is preferred
        {"br;q=0, gzip", "gzip"},
        {"br; q=0.000, gzip;q=0.", ""},
        {"br;q=0.001", "br"},
        {"*", "br"},
        {"*;q=0", ""},
        {"*, br;q=0", "gzip"},
        {"gzip;q=0, *", "br"},
        {"deflate, compress", ""},
        {" , ,gzip ,", "gzip"},
        {"brotli, gzipped", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseEncoding(c.accept, {"br", "gzip"}), c.chosen) << c.accept;
    // Only what is offered can be chosen, so br is passed over although the client lists it first.
    EXPECT_EQ(chooseEncoding("br, gzip", {"gzip"}), "gzip");
}

// Decodes data and checks that it is exactly one complete gzip stream, so a missing end or
// trailing bytes fail the test even when the text looks right.
std::string gunzip(const std::string& data) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib accept the gzip format only; a bare zlib stream
    // would fail.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc;
    // Z_OK means there is more to do. Input that is cut off makes inflate stop with Z_BUF_ERROR,
    // which the check below reports.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END) << "a cut-off or broken gzip stream";
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip stream";
    inflateEnd(&z);
    return out;
}

// Sets up a user whose scope is the server root, with a large folder, a folder whose listing stays
// under the threshold, and a JSON file to download.
class Compressed : public Api {
  protected:
    void SetUp() override {
        Api::SetUp();
        if (HasFatalFailure())
            return;
        root = env->server.Root;
        users::User u;
        u.Username = "dana";
        u.Password = *users::HashPwd("pw");
        u.Scope = ".";
        u.Locale = "en";
        u.ViewMode = "list";
        u.Perm.Download = true;
        ASSERT_TRUE(storeOf().Users->Save(u));
        token = login("dana", "pw");
        fs::create_directories(root / "many");
        for (int i = 0; i < 2000; ++i)
            std::ofstream(root / "many" / ("entry-" + std::to_string(i) + ".txt")) << i;
        fs::create_directories(root / "few");
        std::ofstream(root / "few" / "a.txt") << "a";
        // A JSON file of 200 KB: a download, never to be re-encoded.
        std::ofstream big(root / "data.json");
        big << "[";
        for (int i = 0; i < 20000; ++i)
            big << (i ? "," : "") << "\"item-" << i << "\"";
        // The stream closes when SetUp returns, so the file is complete before a test reads it.
        big << "]";
    }
    corvelle::http::Response get(const std::string& path,
                                 std::vector<corvelle::http::Header> headers = {}) {
        return call("GET", path, token, "", std::move(headers));
    }

    fs::path root;
    std::string token;
};

TEST_F(Compressed, LargeJsonAnswersAreGzippedAndDecodeToThePlainOnes) {
    for (const char* path : {"/api/resources/many/", "/api/search/many?query=entry-1"}) {
        auto plain = get(path);
        ASSERT_EQ(plain.status, 200) << path;
        // Ten times the threshold, 10240 bytes, leaves no doubt that compression has to start.
        ASSERT_GT(plain.body.size(), 10 * kCompressFrom) << path;
        EXPECT_EQ(plain.header("Content-Encoding"), "") << path;
        auto zipped = get(path, {{"Accept-Encoding", "gzip, deflate, br"}});
        ASSERT_EQ(zipped.status, 200) << path;
        EXPECT_EQ(zipped.header("Content-Encoding"), "gzip") << path;
        EXPECT_EQ(zipped.header("Vary"), "Accept-Encoding") << path;
        EXPECT_EQ(zipped.header("Content-Type"), "application/json; charset=utf-8") << path;
        EXPECT_LT(zipped.body.size(), plain.body.size() / 4) << path;
        // Two separate requests are compared byte for byte, so the search has to give its hits in
        // the same order both times.
        EXPECT_EQ(gunzip(zipped.body), plain.body) << path;
    }
}

// Asks for each listing twice with each Accept-Encoding value and expects the second answer to
// match the first in headers and text, whatever form the listing was first sent in.
TEST_F(Compressed, ListingsAnsweredAgainComeInTheSameForms) {
    fs::create_directories(root / "mid");
    for (int i = 0; i < 40; ++i)
        std::ofstream(root / "mid" / ("entry-" + std::to_string(i) + ".txt")) << i;
    for (const char* path :
         {"/api/resources/mid/", "/api/resources/few/", "/api/resources/many/"}) {
        for (const char* accept : {"", "gzip", "gzip;q=0, br", "x-gzip"}) {
            SCOPED_TRACE(std::string(path) + " Accept-Encoding: " + accept);
            std::vector<corvelle::http::Header> headers;
            // The empty value stands for a request with no Accept-Encoding header at all, not for
            // an empty header.
            if (*accept != '\0')
                headers.emplace_back("Accept-Encoding", accept);
            auto first = get(path, headers);
            // Nothing changes in the folder between the two requests, so this one can be answered
            // from the kept listing.
            auto again = get(path, headers);
            ASSERT_EQ(first.status, 200);
            ASSERT_EQ(again.status, 200);
            for (const char* name : {"Content-Type", "Content-Encoding", "Vary"})
                EXPECT_EQ(again.header(name), first.header(name)) << name;
            // A kept answer's size is known: it goes out whole, not in chunks.
            EXPECT_EQ(again.header("Content-Length"), std::to_string(again.body.size()));
            EXPECT_EQ(again.header("Transfer-Encoding"), "");
            // Compares the decoded text, since two gzip streams of the same text may differ in
            // their bytes.
            auto text = [](const corvelle::http::Response& r) {
                return r.header("Content-Encoding") == "gzip" ? gunzip(r.body) : r.body;
            };
            EXPECT_EQ(text(again), text(first));
            EXPECT_TRUE(text(first).starts_with("{\"items\""));
        }
    }
    // Three folders were listed with four Accept-Encoding values each, yet three entries remain:
    // one per folder, not one per coding.
    EXPECT_EQ(env->listings->size(), 3u);
}

TEST_F(Compressed, SmallAnswersRefusalsAndDownloadsGoUnencoded) {
    std::vector<corvelle::http::Header> gzip = {{"Accept-Encoding", "gzip"}};
    // Under the threshold.
    auto small = get("/api/resources/few/", gzip);
    EXPECT_EQ(small.status, 200);
    // Makes sure the listing really is below the threshold, so that the missing Content-Encoding
    // is due to its size.
    EXPECT_LT(small.body.size(), kCompressFrom);
    EXPECT_EQ(small.header("Content-Encoding"), "");
    EXPECT_TRUE(small.body.starts_with("{")) << small.body;
    // gzip refused.
    auto refused = get("/api/resources/many/", {{"Accept-Encoding", "gzip;q=0, br"}});
    // br is acceptable to this client, but the JSON routes offer gzip only, so the answer goes out
    // plain.
    EXPECT_EQ(refused.header("Content-Encoding"), "");
    EXPECT_TRUE(refused.body.starts_with("{"));
    // Raw downloads, whole or in ranges, are the file's bytes.
    std::string file;
    {
        std::ifstream in(root / "data.json", std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto raw = get("/api/raw/data.json", gzip);
    EXPECT_EQ(raw.status, 200);
    // The client takes gzip and the content is JSON, yet a download has to keep the file's bytes
    // and length.
    EXPECT_EQ(raw.header("Content-Encoding"), "");
    EXPECT_EQ(raw.header("Content-Length"), std::to_string(file.size()));
    EXPECT_EQ(raw.body, file);
    auto range =
        get("/api/raw/data.json", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-5000"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.header("Content-Encoding"), "");
    // Both ends of a byte range are included: 10 to 5000 is 5000 - 10 + 1 = 4991 bytes.
    EXPECT_EQ(range.body, file.substr(10, 4991));
    // An archive keeps its own format.
    auto archive = get("/api/raw/many/?algo=tar", gzip);
    EXPECT_EQ(archive.status, 200);
    EXPECT_EQ(archive.header("Content-Encoding"), "");
}

}  // namespace
}  // namespace corvelle::fm::http
