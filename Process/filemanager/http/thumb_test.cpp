// Thumbnails over HTTP: made, cached, changed with the file, refused as raw
// downloads are, and through share links.
#include "Process/filemanager/http/thumb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Process/filemanager/http/test_api.h"
#include "Process/filemanager/thumbs/test_picture.h"
#include "Process/filemanager/thumbs/thumbs.h"

namespace corvelle::fm::http {
namespace {

namespace fs = std::filesystem;
using storage::writeBytes;
using testing::Response;
using thumbs::testing::png;

// Gives carol a folder with good, broken, hidden and forbidden pictures, and the server a
// thumbnail cache. The pictures differ in what should refuse them, so each test can tell one check
// from another.
class Thumb : public testing::Api {
  protected:
    void SetUp() override {
        Api::SetUp();
        if (HasFatalFailure())
            return;
        // The cache lies beside the files directory and not in it, so no user's scope contains it.
        cache = dir / "svc.thumbs";
        // Set after the handler was built; it is found because serveThumbnail looks it up in the
        // shared environment on every request.
        env->thumbs = std::make_shared<thumbs::Thumbnails>(thumbs::Options{.dir = cache.string()});
        root = env->server.Root;
        fs::create_directories(root + "/pics/private");
        fs::create_directories(root + "/secret");
        writeBytes(root + "/pics/a.png", png(600, 300));
        writeBytes(root + "/pics/private/p.png", png(40, 40));
        writeBytes(root + "/pics/.DS_Store", png(40, 40));
        writeBytes(root + "/secret/s.png", png(40, 40));
        writeBytes(root + "/pics/notes.txt", "not a picture");
        std::string broken = png(64, 64);
        // A PNG begins with 8 bytes of signature, 25 of IHDR and 8 for the length and type of the
        // next chunk, together 41. It ends with a 4-byte checksum and the 12 bytes of IEND,
        // together 16. Overwriting only what lies between keeps the file recognisable as a
        // picture, so it fails in decoding with 422 and not with 415.
        for (size_t i = 41; i < broken.size() - 16; ++i)
            broken[i] = static_cast<char>(i * 7);
        writeBytes(root + "/pics/broken.png", broken);
        // Carol may download; the global rules hide /secret and /pics/private.
        auto carol = *storeOf().Users->Get(env->server.Root, std::string_view("carol"));
        carol.Perm.Download = true;
        // Needed by the tests that create share links with this account.
        carol.Perm.Share = true;
        ASSERT_TRUE(storeOf().Users->Update(carol));
        auto s = *storeOf().Settings->Get();
        s.Rules =
            std::vector<rules::Rule>{{.Regex = false, .Allow = false, .Path = "/secret"},
                                     {.Regex = false, .Allow = false, .Path = "/pics/private"}};
        ASSERT_TRUE(storeOf().Settings->Save(s));
        token = login("carol", "carolpw");
    }
    Response get(const std::string& path, std::vector<corvelle::http::Header> headers = {}) {
        return call("GET", path, token, "", std::move(headers));
    }
    // Counts the thumbnails stored so far. The directory may not exist before the first one is
    // stored, which counts as 0.
    size_t cached() {
        size_t n = 0;
        if (fs::exists(cache)) {
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache))
                ++n;
        }
        return n;
    }

    fs::path cache;
    std::string root;
    std::string token;
};

TEST_F(Thumb, MadeOnceThenCachedAndRevalidated) {
    auto first = get("/api/thumb/pics/a.png?size=128");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("Content-Type"), "image/webp");
    EXPECT_TRUE(first.body.starts_with("RIFF")) << first.body.substr(0, 16);
    EXPECT_EQ(first.header("Cache-Control"), "private, no-cache");
    std::string etag = first.header("ETag");
    // The key has 32 characters, and the two quotes around it make 34.
    EXPECT_EQ(etag.size(), 34u) << etag;
    EXPECT_EQ(cached(), 1u);

    // A second request is answered from the cache (marked here).
    for (const auto& e : fs::directory_iterator(cache))
        writeBytes(e.path().string(), "from the cache");
    // The marked text comes back as the body, so neither the source picture nor the encoder was
    // used for this answer.
    auto again = get("/api/thumb/pics/a.png?size=128");
    EXPECT_EQ(again.body, "from the cache");
    EXPECT_EQ(again.header("ETag"), etag);
    // Sizes between the edges made share a thumbnail.
    EXPECT_EQ(get("/api/thumb/pics/a.png?size=100").header("ETag"), etag);
    // Size 100 was served with the edge 128, so it has the same key and adds no second file.
    EXPECT_EQ(cached(), 1u);
    // Another edge is another thumbnail.
    auto large = get("/api/thumb/pics/a.png");
    EXPECT_EQ(large.status, 200);
    EXPECT_NE(large.header("ETag"), etag);
    // Without a size the edge is 256, so this picture has more pixels than the one of 128.
    EXPECT_GT(large.body.size(), first.body.size());
    EXPECT_EQ(cached(), 2u);

    // The tag is compared before the cache is read, so the marked file plays no part here.
    auto unchanged = get("/api/thumb/pics/a.png?size=128", {{"If-None-Match", etag}});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.body, "");
    EXPECT_EQ(unchanged.header("ETag"), etag);
    EXPECT_EQ(get("/api/thumb/pics/a.png?size=128", {{"If-None-Match", "\"other\""}}).status, 200);
}

TEST_F(Thumb, AChangedFileGetsANewThumbnail) {
    auto before = get("/api/thumb/pics/a.png?size=512");
    ASSERT_EQ(before.status, 200);
    // Same size class of file, other picture; the time stamp moves on too.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    writeBytes(root + "/pics/a.png", png(300, 600));
    // The old tag is sent along: a 200 shows that it no longer matches, where a key that ignored
    // the change would give 304.
    auto after = get("/api/thumb/pics/a.png?size=512", {{"If-None-Match", before.header("ETag")}});
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.header("ETag"), before.header("ETag"));
    EXPECT_NE(after.body, before.body);
}

// The expected status is taken from the raw download of the same path and not written down, so the
// two routes cannot drift apart unnoticed.
TEST_F(Thumb, RefusedExactlyAsRawDownloads) {
    std::string bob = login("bob", "bobpw");  // no download permission
    struct Case {
        std::string path;
        // A login token; the empty one stands for a request without a login.
        std::string user;
    } cases[] = {
        {"/pics/a.png", bob},
        {"/pics/a.png", ""},
        {"/secret/s.png", token},
        {"/pics/private/p.png", token},
        {"/pics/.DS_Store", token},
        {"/pics/%2e%2e/secret/s.png", token},
        {"/pics/%2e%2e/%2e%2e/%2e%2e/etc/passwd", token},
        {"/pics/missing.png", token},
    };
    for (const auto& c : cases) {
        int raw = call("GET", "/api/raw" + c.path, c.user).status;
        auto thumb = call("GET", "/api/thumb" + c.path, c.user);
        // Makes sure that the case is a refusal at all, since two equal answers of 200 would also
        // pass the next check.
        EXPECT_NE(raw, 200) << c.path;
        EXPECT_EQ(thumb.status, raw) << c.path;
        EXPECT_FALSE(thumb.body.starts_with("RIFF")) << c.path;
    }
    // Each refusal came before the making, so no thumbnail of a forbidden picture was left in the
    // cache.
    EXPECT_EQ(cached(), 0u);
}

TEST_F(Thumb, WhatIsNoPictureIsAnErrorStatus) {
    // The text file and the directory are no pictures, while broken.png is recognised as one and
    // cannot be decoded.
    struct Case {
        std::string path;
        int status;
    } cases[] = {
        {"/pics/notes.txt", 415},
        {"/pics/", 415},
        {"/pics/broken.png", 422},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get("/api/thumb" + c.path).status, c.status) << c.path;
    // The server goes on.
    EXPECT_EQ(get("/api/thumb/pics/a.png").status, 200);
}

TEST_F(Thumb, SharedPicturesUntilTheLinkIsUsedUp) {
    auto made = call("POST", "/api/share/pics/a.png?expires=1&unit=hours", token);
    ASSERT_EQ(made.status, 200) << made.body;
    auto link = nlohmann::json::parse(made.body);
    // The link's password is part of the answer to its creation and has to accompany each public
    // request.
    std::string hash = link["hash"], pass = link["pass"];
    auto shared = call("GET", "/api/public/thumb/" + hash + "?size=128&pass=" + pass);
    EXPECT_EQ(shared.status, 200);
    EXPECT_EQ(shared.header("Content-Type"), "image/webp");
    // The key is built from the scope's root, the path, the file's state and the edge, so the link
    // and its owner share one cached thumbnail.
    EXPECT_EQ(shared.header("ETag"), get("/api/thumb/pics/a.png?size=128").header("ETag"));
    EXPECT_EQ(call("GET", "/api/public/thumb/" + hash + "?pass=wrong").status, 403);
    // Thumbnails do not count as downloads; the one download does.
    EXPECT_EQ(call("GET", "/api/public/thumb/" + hash + "?pass=" + pass).status, 200);
    EXPECT_EQ(call("GET", "/api/public/dl/" + hash + "?pass=" + pass).status, 200);
    // The download has used up the link, and from then on it answers as if it did not exist, even
    // with the right password.
    EXPECT_EQ(call("GET", "/api/public/thumb/" + hash + "?pass=" + pass).status, 404);
}

TEST_F(Thumb, PicturesInASharedFolderUntilTheLinkIsUsedUp) {
    auto made = call("POST", "/api/share/pics?expires=1&unit=hours", token);
    ASSERT_EQ(made.status, 200) << made.body;
    auto link = nlohmann::json::parse(made.body);
    std::string hash = link["hash"], pass = link["pass"];
    // The inner path goes into the URL as written, so a case can send dots plain or encoded.
    auto thumb = [&](const std::string& inner, const std::string& p) {
        return call("GET", "/api/public/thumb/" + hash + inner + "?size=128&pass=" + p);
    };
    auto inside = thumb("/a.png", pass);
    ASSERT_EQ(inside.status, 200);
    EXPECT_EQ(inside.header("Content-Type"), "image/webp");
    EXPECT_EQ(inside.header("ETag"), get("/api/thumb/pics/a.png?size=128").header("ETag"));
    // The first case passes through the forbidden folder and out again: the path is resolved
    // before the rules are applied, so a.png is served. Paths that climb out of the shared folder
    // answer 404, not the 403 of a rule, and so do not reveal that the target exists.
    struct Case {
        std::string inner;
        int status;
    } cases[] = {
        {"/private/../a.png", 200}, {"/notes.txt", 415},           {"", 415},  // the folder itself
        {"/missing.png", 404},      {"/private/p.png", 403},                   // the global rules
        {"/.DS_Store", 403},                                                   // hidden everywhere
        {"/../secret/s.png", 404},  {"/%2e%2e/secret/s.png", 404},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thumb(c.inner, pass).status, c.status) << c.inner;
    // The password is checked for a file inside the folder just as for the link itself.
    EXPECT_EQ(thumb("/a.png", "wrong").status, 403);
    // None of these counted; the archive of the folder does.
    EXPECT_EQ(storeOf().Share->GetByHash(hash)->DownloadCount, 0);
    EXPECT_EQ(call("GET", "/api/public/dl/" + hash + "?pass=" + pass).status, 200);
    // The picture is still in the folder and its thumbnail is cached, yet the used-up link refuses
    // it: the link is checked before the cache is asked.
    EXPECT_EQ(thumb("/a.png", pass).status, 404);
}

}  // namespace
}  // namespace corvelle::fm::http
