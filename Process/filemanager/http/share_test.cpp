// Share links over HTTP: management, the public routes, counting and expiry.
#include "Process/filemanager/http/share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Process/filemanager/http/test_api.h"

namespace corvelle::fm::http {
namespace {

using storage::writeBytes;
using testing::Response;

int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* kAndroid =
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Mobile Safari/537.36";
const char* kDesktop =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36 Android-looking-suffix";

class Share : public testing::Api {
  protected:
    void SetUp() override {
        Api::SetUp();
        root = env->server.Root;
        std::filesystem::create_directories(root + "/docs/sub");
        writeBytes(root + "/docs/a.txt", "shared text");
        writeBytes(root + "/docs/sub/b.txt", "bee");
        auto carol = *storeOf().Users->Get(root, std::string_view("carol"));
        carol.Perm.Share = true;
        ASSERT_TRUE(storeOf().Users->Update(carol));
        auto bob = *storeOf().Users->Get(root, std::string_view("bob"));
        bob.Perm.Share = true;
        ASSERT_TRUE(storeOf().Users->Update(bob));
        carolToken = login("carol", "carolpw");
    }
    nlohmann::json create(const std::string& path, const std::string& query = "") {
        auto r = call("POST", "/api/share" + path + query, carolToken);
        EXPECT_EQ(r.status, 200) << r.body;
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        EXPECT_TRUE(j.is_object()) << r.body;
        return j;
    }
    Response download(const nlohmann::json& link, const char* agent = kDesktop,
                      const std::string& suffix = "") {
        return call("GET",
                    "/api/public/dl/" + link["hash"].get<std::string>() + suffix +
                        "?pass=" + link["pass"].get<std::string>(),
                    "", "", {{"User-Agent", agent}});
    }

    std::string root;
    std::string carolToken;
};

TEST_F(Share, CreateListAndReuse) {
    std::string admin = login("admin", "adminpw");
    EXPECT_EQ(call("GET", "/api/share/docs/a.txt", admin).status, 403);  // no Share permission
    EXPECT_EQ(call("GET", "/api/share/docs/a.txt").status, 401);
    EXPECT_EQ(call("GET", "/api/share/docs/a.txt", carolToken).body, "[]");

    auto link = create("/docs/a.txt");
    std::string hash = link["hash"];
    EXPECT_EQ(hash.size(), 8u);
    EXPECT_EQ(
        hash.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(link["pass"].get<std::string>().size(), 4u);
    EXPECT_EQ(link["expire"], 0);
    EXPECT_EQ(link["path"], "/docs/a.txt");
    EXPECT_EQ(link["download_count"], 0);
    std::vector<std::string> keys;
    auto listed =
        nlohmann::ordered_json::parse(call("GET", "/api/share/docs/a.txt", carolToken).body);
    ASSERT_EQ(listed.size(), 1u);
    for (auto& [k, v] : listed[0].items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"hash", "path", "userID", "expire", "pass",
                                              "download_count"}));
    // A second permanent link is not made: the first one's address comes back as text.
    auto again = call("POST", "/api/share/docs/a.txt", carolToken);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "/share/" + hash);

    auto days = create("/docs/a.txt", "?expires=2&unit=days");
    EXPECT_NEAR(days["expire"].get<double>(), double(now() + 2 * 86400), 2);
    auto weeks = create("/docs/a.txt", "?expires=3&unit=weeks");
    EXPECT_NEAR(weeks["expire"].get<double>(), double(now() + 3 * 3600), 2);
    auto minutes = create("/docs/a.txt", "?expires=5&unit=minutes");
    EXPECT_NEAR(minutes["expire"].get<double>(), double(now() + 300), 2);
    EXPECT_EQ(call("POST", "/api/share/docs/a.txt?expires=abc", carolToken).status, 500);
    EXPECT_EQ(call("POST", "/api/share/docs/a.txt?expires=99999999999999999&unit=days", carolToken)
                  .status,
              500);
    EXPECT_EQ(call("POST", "/api/share/docs/%2e%2e/docs/a.txt", carolToken).status, 400);
    auto list = nlohmann::json::parse(call("GET", "/api/share/docs/a.txt", carolToken).body);
    EXPECT_EQ(list.size(), 4u);
    // Another user sees only their own links.
    EXPECT_EQ(call("GET", "/api/share/docs/a.txt", login("bob", "bobpw")).body, "[]");
}

TEST_F(Share, ExpiredLinksDisappear) {
    auto gone = create("/docs/a.txt", "?expires=-1&unit=seconds");
    auto kept = create("/docs/a.txt", "?expires=1&unit=days");
    auto list = nlohmann::json::parse(call("GET", "/api/share/docs/a.txt", carolToken).body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["hash"], kept["hash"]);
    EXPECT_EQ(download(gone).status, 404);
    EXPECT_EQ(call("GET", "/api/public/share/" + gone["hash"].get<std::string>()).status, 404);
}

TEST_F(Share, PublicDescriptionNeedsThePassword) {
    auto link = create("/docs/a.txt");
    std::string hash = link["hash"], pass = link["pass"];
    for (const std::string& query : {std::string(""), std::string("?pass=nope")}) {
        auto wrong = call("GET", "/api/public/share/" + hash + query);
        EXPECT_EQ(wrong.status, 200);
        EXPECT_EQ(wrong.body, R"({"error_code":"1","msg":"password error"})");
    }
    auto right = call("GET", "/api/public/share/" + hash + "?pass=" + pass);
    ASSERT_EQ(right.status, 200);
    auto info = nlohmann::json::parse(right.body);
    EXPECT_EQ(info["name"], "a.txt");
    EXPECT_EQ(info["size"], 11);
    // A name after the hash finds the same link.
    EXPECT_EQ(call("GET", "/api/public/share/" + hash + "/a.txt?pass=" + pass).body, right.body);
    EXPECT_EQ(call("GET", "/api/public/share/unknown1?pass=x").status, 404);
    EXPECT_EQ(call("GET", "/api/public/share").status, 404);
    // The item gone, or refused by the owner's rules: 404 and 403.
    auto sub = create("/docs/sub/b.txt");
    std::filesystem::remove(root + "/docs/sub/b.txt");
    EXPECT_EQ(call("GET", "/api/public/share/" + sub["hash"].get<std::string>() +
                              "?pass=" + sub["pass"].get<std::string>())
                  .status,
              404);
    auto carol = *storeOf().Users->Get(root, std::string_view("carol"));
    carol.Rules = std::vector<rules::Rule>{{.Regex = false, .Allow = false, .Path = "/docs"}};
    ASSERT_TRUE(storeOf().Users->Update(carol));
    EXPECT_EQ(call("GET", "/api/public/share/" + hash + "?pass=" + pass).status, 403);
    EXPECT_EQ(download(link).status, 403);
}

TEST_F(Share, DownloadsAreCountedThenRedirected) {
    auto link = create("/docs/a.txt");
    std::string hash = link["hash"];
    // A wrong password counts nothing.
    EXPECT_EQ(call("GET", "/api/public/dl/" + hash + "?pass=zzzz").status, 403);
    auto first = download(link);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "shared text");
    EXPECT_EQ(first.header("Content-Disposition"), "attachment; filename*=utf-8''a.txt");
    auto second = download(link);
    EXPECT_EQ(second.status, 302);
    EXPECT_EQ(second.header("Location"), "/share/" + hash);
    EXPECT_EQ(second.body, "302 Found\n");
    EXPECT_EQ(download(link).status, 404);

    // Android: two downloads, a name after the hash, then the redirect.
    auto android = create("/docs/a.txt", "?expires=1&unit=days");
    EXPECT_EQ(download(android, kAndroid, "/a.txt").body, "shared text");
    EXPECT_EQ(storeOf().Share->GetByHash(android["hash"].get<std::string>())->DownloadCount, 1);
    EXPECT_EQ(download(android, kAndroid).status, 200);
    EXPECT_EQ(download(android, kAndroid).status, 302);
}

TEST_F(Share, PasswordGuessesAreHeldBack) {
    auto link = create("/docs/a.txt");
    auto other = create("/docs/sub/b.txt");
    std::string hash = link["hash"];
    std::string pass = link["pass"];
    // Wrong guesses on either public route count for the link.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call("GET", "/api/public/share/" + hash + "?pass=no" + std::to_string(i)).status,
                  200);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call("GET", "/api/public/dl/" + hash + "?pass=no" + std::to_string(i)).status,
                  403);
    for (const std::string route : {"/api/public/share/", "/api/public/dl/"}) {
        auto held = call("GET", route + hash + "?pass=" + pass);
        EXPECT_EQ(held.status, 429) << route;
        EXPECT_GE(std::atoi(held.header("Retry-After").c_str()), 1) << route;
    }
    EXPECT_EQ(storeOf().Share->GetByHash(hash)->DownloadCount, 0);
    // Another link is not held back.
    EXPECT_EQ(download(other).status, 200);
}

TEST_F(Share, DirectoryLinksDownloadArchives) {
    auto link = create("/docs/sub");
    auto r = call("GET", "/api/public/dl/" + link["hash"].get<std::string>() +
                             "?algo=tar&pass=" + link["pass"].get<std::string>());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename*=utf-8''sub.tar");
    EXPECT_NE(r.body.find("docs/sub/b.txt"), std::string::npos);
    EXPECT_NE(r.body.find("bee"), std::string::npos);
}

TEST_F(Share, OneTimeLinkServesOneOfSimultaneousDownloads) {
    writeBytes(root + "/docs/big.bin", std::string(4 << 20, 'z'));
    auto link = create("/docs/big.bin");
    std::atomic<int> served{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            corvelle::http::Client own;
            auto r = own.perform({.url = server->url() + "/api/public/dl/" +
                                         link["hash"].get<std::string>() +
                                         "?pass=" + link["pass"].get<std::string>()});
            if (r && r->status == 200 && r->body.size() == (4u << 20)) {
                ++served;
            } else if (r && (r->status == 302 || r->status == 404)) {
                ++refused;
            } else {
                ++other;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(served.load(), 1);
    EXPECT_EQ(refused.load(), 5);
    EXPECT_EQ(other.load(), 0);
}

TEST_F(Share, DeletingLinks) {
    auto link = create("/docs/a.txt");
    std::string hash = link["hash"];
    EXPECT_EQ(call("DELETE", "/api/share/", carolToken).status, 400);
    EXPECT_EQ(call("DELETE", "/api/share/nosuchhh", carolToken).status, 500);
    // Someone else's link stays.
    EXPECT_EQ(call("DELETE", "/api/share/" + hash, login("bob", "bobpw")).status, 403);
    EXPECT_TRUE(storeOf().Share->GetByHash(hash));
    auto deleted = call("DELETE", "/api/share/" + hash + "/", carolToken);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, "200 OK\n");
    EXPECT_EQ(download(link).status, 404);
    // An owner who is gone leaves a dead link.
    auto orphan = create("/docs/a.txt");
    ASSERT_TRUE(storeOf().Users->Delete(std::string_view("carol")));
    EXPECT_EQ(download(orphan).status, 404);
}

TEST(UserAgent, AndroidIsTheOperatingSystem) {
    EXPECT_TRUE(isAndroid(kAndroid));
    EXPECT_TRUE(isAndroid("Dalvik/2.1.0 (Linux; U; ANDROID 11; SM-G991B Build/RP1A)"));
    EXPECT_FALSE(isAndroid(kDesktop));
    EXPECT_FALSE(isAndroid("AndroidDownloader"));
    EXPECT_FALSE(isAndroid(""));
}

}  // namespace
}  // namespace corvelle::fm::http
