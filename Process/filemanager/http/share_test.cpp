// Share links over HTTP: management, the public routes, counting and expiry.
#include "Process/filemanager/http/share.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Process/filemanager/http/test_api.h"

namespace corvelle::fm::http {
namespace {

using storage::writeBytes;
using testing::Response;

// Unix time in whole seconds, the unit of a link's "expire". Callers compare with a tolerance of
// 2, since the clock may move on between the server's reading and this one.
int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Names Android as the operating system inside the parentheses, which gives a link two downloads
// instead of one.
const char* kAndroid =
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Mobile Safari/537.36";
// "Android" stands only in the tail, after the parentheses. A check that searched the whole text
// would take this for a phone and grant a second download, which the counting tests below would
// notice.
const char* kDesktop =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36 Android-looking-suffix";

// Fixture for the share routes: carol owns the links, bob is a second user who may also share, and
// the admin account is left without the Share permission. Links are made signed in through
// create() and fetched signed out through download().
class Share : public testing::Api {
  protected:
    // Api::SetUp must come first, because env and the stored users are there only after it.
    // Carol's permission is stored before she signs in, so her token is issued to a user who may
    // already share.
    void SetUp() override {
        Api::SetUp();
        root = env->server.Root;
        std::filesystem::create_directories(root + "/docs/sub");
        // Later checks depend on this text: it is 11 bytes long, and its first six bytes are
        // "shared".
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
    // Makes a link as carol and returns its JSON. A second permanent link of the same path is
    // answered with plain text, not an object, so a test that wants another link of that path
    // passes "expires". Parsing runs without exceptions: a body that is not JSON fails the
    // is_object check instead of throwing.
    nlohmann::json create(const std::string& path, const std::string& query = "") {
        auto r = call("POST", "/api/share" + path + query, carolToken);
        EXPECT_EQ(r.status, 200) << r.body;
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        EXPECT_TRUE(j.is_object()) << r.body;
        return j;
    }
    // Fetches the link signed out, with the password taken from the link's own JSON. The suffix
    // goes between the hash and the query, for a trailing "/name". Redirects come back as they
    // are, so tests can see the 302 itself.
    Response download(const nlohmann::json& link, const char* agent = kDesktop,
                      const std::string& suffix = "") {
        return call("GET",
                    "/api/public/dl/" + link["hash"].get<std::string>() + suffix +
                        "?pass=" + link["pass"].get<std::string>(),
                    "", "", {{"User-Agent", agent}});
    }

    // The server's root on disk. Paths in links are relative to it: "/docs/a.txt" is the file root
    // + "/docs/a.txt".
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
    // These characters need no escaping in a URL, which is why the tests can paste a hash straight
    // into a path.
    EXPECT_EQ(
        hash.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(link["pass"].get<std::string>().size(), 4u);
    // Zero stands for a link that does not expire; the timed links below carry a Unix time
    // instead.
    EXPECT_EQ(link["expire"], 0);
    EXPECT_EQ(link["path"], "/docs/a.txt");
    EXPECT_EQ(link["download_count"], 0);
    // The key order is part of the check. An ordered_json keeps the order of the text, while a
    // plain json object would sort the keys and hide a change.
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

    // The unit is turned into seconds and added to the current time: 2 days are 172800 seconds, 5
    // minutes are 300.
    auto days = create("/docs/a.txt", "?expires=2&unit=days");
    EXPECT_NEAR(days["expire"].get<double>(), double(now() + 2 * 86400), 2);
    // "weeks" is counted as hours, so 3 gives 10800 seconds from now and not three weeks.
    auto weeks = create("/docs/a.txt", "?expires=3&unit=weeks");
    EXPECT_NEAR(weeks["expire"].get<double>(), double(now() + 3 * 3600), 2);
    auto minutes = create("/docs/a.txt", "?expires=5&unit=minutes");
    EXPECT_NEAR(minutes["expire"].get<double>(), double(now() + 300), 2);
    EXPECT_EQ(call("POST", "/api/share/docs/a.txt?expires=abc", carolToken).status, 500);
    // The number itself fits in 64 bits, but times 86400 it is about 8.6e21, beyond the 64-bit
    // limit of about 9.2e18. It has to fail rather than wrap round to some other expiry.
    EXPECT_EQ(call("POST", "/api/share/docs/a.txt?expires=99999999999999999&unit=days", carolToken)
                  .status,
              500);
    // The escaped dots decode to "..". Cleaned, the path would be the existing /docs/a.txt, so the
    // 400 comes from the dot element and not from a missing file.
    EXPECT_EQ(call("POST", "/api/share/docs/%2e%2e/docs/a.txt", carolToken).status, 400);
    auto list = nlohmann::json::parse(call("GET", "/api/share/docs/a.txt", carolToken).body);
    // The permanent link and the three timed ones. The repeated permanent request and the three
    // failed ones added nothing.
    EXPECT_EQ(list.size(), 4u);
    // Another user sees only their own links.
    EXPECT_EQ(call("GET", "/api/share/docs/a.txt", login("bob", "bobpw")).body, "[]");
}

TEST_F(Share, ExpiredLinksDisappear) {
    // A negative time is accepted and makes a link that has already expired, so the test need not
    // wait for one to run out.
    auto gone = create("/docs/a.txt", "?expires=-1&unit=seconds");
    auto kept = create("/docs/a.txt", "?expires=1&unit=days");
    auto list = nlohmann::json::parse(call("GET", "/api/share/docs/a.txt", carolToken).body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["hash"], kept["hash"]);
    // An expired link is answered like an unknown one, not with the redirect of a link whose
    // downloads are used up.
    EXPECT_EQ(download(gone).status, 404);
    EXPECT_EQ(call("GET", "/api/public/share/" + gone["hash"].get<std::string>()).status, 404);
}

TEST_F(Share, PublicDescriptionNeedsThePassword) {
    auto link = create("/docs/a.txt");
    std::string hash = link["hash"], pass = link["pass"];
    // A missing password and a wrong one get the same answer. The status is 200 in both cases, so
    // a client has to look at the body to tell an error from a description; the download route
    // answers 403 instead.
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
    // The link is made while the file exists and is not removed with it. The item is looked up
    // again on the request, which then finds nothing.
    std::filesystem::remove(root + "/docs/sub/b.txt");
    EXPECT_EQ(call("GET", "/api/public/share/" + sub["hash"].get<std::string>() +
                              "?pass=" + sub["pass"].get<std::string>())
                  .status,
              404);
    auto carol = *storeOf().Users->Get(root, std::string_view("carol"));
    // The rule is stored after the link was made and still applies to it: access is checked
    // against the owner's present rules, not those at the time of sharing.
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
    // A one-download link goes through three answers: 200 for the download, 302 for the first
    // request over the limit, which also takes the link away, and 404 from then on.
    auto second = download(link);
    EXPECT_EQ(second.status, 302);
    EXPECT_EQ(second.header("Location"), "/share/" + hash);
    EXPECT_EQ(second.body, "302 Found\n");
    EXPECT_EQ(download(link).status, 404);

    // Android: two downloads, a name after the hash, then the redirect.
    auto android = create("/docs/a.txt", "?expires=1&unit=days");
    EXPECT_EQ(download(android, kAndroid, "/a.txt").body, "shared text");
    // Read from the store after one of two downloads. The next request brings the count to the
    // limit and is still served; the one after it is redirected.
    EXPECT_EQ(storeOf().Share->GetByHash(android["hash"].get<std::string>())->DownloadCount, 1);
    EXPECT_EQ(download(android, kAndroid).status, 200);
    EXPECT_EQ(download(android, kAndroid).status, 302);
}

// Five wrong guesses, three on one route and two on the other, hold the link back. The fifth still
// gets its ordinary 403, so the hold starts after it. Only three different passwords are tried, so
// repeating a guess counts too.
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
        // The right password is refused as well while the hold lasts; otherwise guessing could go
        // on and a hit would still show.
        auto held = call("GET", route + hash + "?pass=" + pass);
        EXPECT_EQ(held.status, 429) << route;
        // A missing header reads as an empty text, which atoi turns into 0, so this also fails
        // when the header is absent.
        EXPECT_GE(std::atoi(held.header("Retry-After").c_str()), 1) << route;
    }
    EXPECT_EQ(storeOf().Share->GetByHash(hash)->DownloadCount, 0);
    // Another link is not held back.
    EXPECT_EQ(download(other).status, 200);
}

// The archive is named after the shared folder. Tar is asked for because it does not compress:
// entry names and contents can be found as plain bytes in the body.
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
    // 4 MiB, so that a transfer takes long enough for the other requests to arrive while it is
    // still running.
    writeBytes(root + "/docs/big.bin", std::string(4 << 20, 'z'));
    auto link = create("/docs/big.bin");
    std::atomic<int> served{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            corvelle::http::Client own;
            // The threads share only the link's JSON and the atomic counters. Both keys exist, so
            // operator[] merely looks them up and inserts nothing while other threads read.
            auto r = own.perform({.url = server->url() + "/api/public/dl/" +
                                         link["hash"].get<std::string>() +
                                         "?pass=" + link["pass"].get<std::string>()});
            // The full length is required, so a download that was cut short lands in "other" and
            // fails the test.
            if (r && r->status == 200 && r->body.size() == (4u << 20)) {
                ++served;
            } else if (r && (r->status == 302 || r->status == 404)) {
                // Which refusal a request gets depends on timing: the redirect while the used-up
                // link is still there, 404 once it is gone. So the two are counted together.
                ++refused;
            } else {
                ++other;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(served.load(), 1);
    // Six requests less the one served. A failed connection would be counted as "other", not here.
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
    // A slash after the hash is tolerated.
    auto deleted = call("DELETE", "/api/share/" + hash + "/", carolToken);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, "200 OK\n");
    EXPECT_EQ(download(link).status, 404);
    // An owner who is gone leaves a dead link.
    auto orphan = create("/docs/a.txt");
    // Deleting the user does not go through the share routes. The public route needs the owner as
    // the request's user, so without one the link leads nowhere.
    ASSERT_TRUE(storeOf().Users->Delete(std::string_view("carol")));
    EXPECT_EQ(download(orphan).status, 404);
}

// Follows one link through its whole life. The order matters: the ticket checks must come before
// the last download, because that request removes the link and turns later answers into 404.
TEST_F(Share, ViewingIsTheDownloadAndItsTicketServesRanges) {
    auto link = create("/docs/a.txt");
    std::string hash = link["hash"], pass = link["pass"];
    // Sent with the desktop agent, which allows one download, so a successful call uses the link
    // up.
    auto open = [&](const std::string& p) {
        return call("POST", "/api/public/view/" + hash + "?pass=" + p, "", "",
                    {{"User-Agent", kDesktop}});
    };
    // An empty p stands for the right password, so this helper cannot send an empty one.
    auto view = [&](const std::string& ticket, const std::string& p = "",
                    std::vector<corvelle::http::Header> headers = {}) {
        return call(
            "GET",
            "/api/public/view/" + hash + "?pass=" + (p.empty() ? pass : p) + "&ticket=" + ticket,
            "", "", std::move(headers));
    };
    EXPECT_EQ(open("zzzz").status, 403);
    EXPECT_EQ(storeOf().Share->GetByHash(hash)->DownloadCount, 0);

    auto opened = open(pass);
    ASSERT_EQ(opened.status, 200) << opened.body;
    auto answer = nlohmann::json::parse(opened.body);
    std::string ticket = answer["ticket"];
    EXPECT_NEAR(answer["expires"].get<double>(), double(now() + kViewTicketSeconds), 2);
    EXPECT_EQ(storeOf().Share->GetByHash(hash)->DownloadCount, 1);

    // A player's range requests and a save from the viewer count nothing more.
    for (int i = 0; i < 3; ++i) {
        // Both ends of a range are included: 0-5 is six bytes, "shared".
        auto part = view(ticket, "", {{"Range", "bytes=0-5"}});
        EXPECT_EQ(part.status, 206);
        EXPECT_EQ(part.body, "shared");
    }
    auto whole = view(ticket);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "shared text");
    EXPECT_EQ(whole.header("Content-Disposition"), "inline");
    auto saved = call("GET", "/api/public/view/" + hash + "?pass=" + pass + "&ticket=" + ticket +
                                 "&download=true");
    EXPECT_EQ(saved.header("Content-Disposition"), "attachment; filename*=utf-8''a.txt");
    EXPECT_EQ(saved.body, "shared text");
    // Still the 1 from opening the view, after three ranges, a full read and a save.
    EXPECT_EQ(storeOf().Share->GetByHash(hash)->DownloadCount, 1);

    // Without the password, or without a ticket of this very link, nothing.
    auto other = create("/docs/sub/b.txt");
    std::string otherTicket =
        nlohmann::json::parse(call("POST", "/api/public/view/" + other["hash"].get<std::string>() +
                                               "?pass=" + other["pass"].get<std::string>())
                                  .body)["ticket"];
    std::string tampered = ticket;
    // The swap is sure to change the text: an 'A' becomes 'B' and anything else becomes 'A'.
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
    for (const std::string& bad :
         {std::string(""), std::string("garbage"), otherTicket, tampered, carolToken}) {
        EXPECT_EQ(view(bad).status, 403) << bad;
    }
    // A valid ticket does not replace the password; both are checked.
    EXPECT_EQ(view(ticket, "zzzz").status, 403);

    // The view was the link's one download.
    EXPECT_EQ(download(link).status, 302);
    // The redirected download above removed the link, so the ticket stops working although its six
    // hours are not over.
    EXPECT_EQ(view(ticket).status, 404);
    EXPECT_EQ(open(pass).status, 404);
}

TEST_F(Share, ViewTicketsAreRefusedOnceUsedUpOrForFolders) {
    auto link = create("/docs/a.txt");
    std::string hash = link["hash"], pass = link["pass"];
    EXPECT_EQ(download(link).status, 200);
    // The one download was taken: viewing is refused and the link deleted.
    EXPECT_EQ(call("POST", "/api/public/view/" + hash + "?pass=" + pass).status, 410);
    EXPECT_FALSE(storeOf().Share->GetByHash(hash));
    // Android: two, whether viewed or downloaded.
    auto android = create("/docs/a.txt", "?expires=1&unit=days");
    // Views and downloads draw on the same count: one view and one download make two, and the next
    // view gets 410.
    auto viewAndroid = [&] {
        return call("POST",
                    "/api/public/view/" + android["hash"].get<std::string>() +
                        "?pass=" + android["pass"].get<std::string>(),
                    "", "", {{"User-Agent", kAndroid}});
    };
    EXPECT_EQ(viewAndroid().status, 200);
    EXPECT_EQ(download(android, kAndroid).status, 200);
    EXPECT_EQ(viewAndroid().status, 410);

    auto folder = create("/docs/sub");
    EXPECT_EQ(call("POST", "/api/public/view/" + folder["hash"].get<std::string>() +
                               "?pass=" + folder["pass"].get<std::string>())
                  .status,
              400);
    // The folder is refused before anything is counted, so its download is still available.
    EXPECT_EQ(storeOf().Share->GetByHash(folder["hash"].get<std::string>())->DownloadCount, 0);
}

// Every file holds the same HTML with a script, so the type can come only from the name.
// "clip.MP4" checks that the case of the extension does not matter, and an SVG is sent as text
// because it can carry scripts. The empty policy of the PDF stands for a header that is not sent.
TEST_F(Share, ViewedContentCannotRunInTheSite) {
    struct Case {
        std::string name;
        std::string type;
        std::string csp;
    } cases[] = {
        {"page.html", "text/plain; charset=utf-8", "sandbox"},
        {"drawing.svg", "text/plain; charset=utf-8", "sandbox"},
        {"app.js", "text/plain; charset=utf-8", "sandbox"},
        {"no-extension", "text/plain; charset=utf-8", "sandbox"},
        {"notes.txt", "text/plain; charset=utf-8", "sandbox"},
        {"clip.MP4", "video/mp4", "sandbox"},
        {"clip.webm", "video/webm", "sandbox"},
        {"photo.jpg", "image/jpeg", "sandbox"},
        {"paper.pdf", "application/pdf", ""},
    };
    for (const auto& c : cases) {
        writeBytes(root + "/docs/" + c.name, "<html><script>alert(1)</script></html>");
        auto link = create("/docs/" + c.name);
        std::string hash = link["hash"], pass = link["pass"];
        auto opened = call("POST", "/api/public/view/" + hash + "?pass=" + pass);
        // Stops the test here, since without a ticket the parsing below would throw.
        ASSERT_EQ(opened.status, 200) << c.name;
        std::string ticket = nlohmann::json::parse(opened.body)["ticket"];
        auto r = call("GET", "/api/public/view/" + hash + "?pass=" + pass + "&ticket=" + ticket);
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.name;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
        EXPECT_EQ(r.header("Content-Security-Policy"), c.csp) << c.name;
        EXPECT_EQ(r.header("Cross-Origin-Resource-Policy"), "same-origin") << c.name;
    }
}

TEST_F(Share, FolderListingsShowNamesUnderTheDownloadsChecks) {
    std::filesystem::create_directories(root + "/docs/sub/deep");
    writeBytes(root + "/docs/sub/deep/c.txt", "sea");
    auto link = create("/docs/sub");
    std::string hash = link["hash"], pass = link["pass"];
    auto list = [&](const std::string& inner, const std::string& p = "") {
        return call("GET", "/api/public/list/" + hash + inner + "?pass=" + (p.empty() ? pass : p));
    };
    // Gives the visible names in sorted order, with "/" after folders, so tests do not depend on
    // the order of the listing. It also checks that no entry gives away a path of the owner.
    auto names = [&](const std::string& inner) {
        std::vector<std::string> out;
        auto r = list(inner);
        EXPECT_EQ(r.status, 200) << inner << " " << r.body;
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (!j.is_object())
            return out;
        for (const auto& item : j["items"]) {
            EXPECT_FALSE(item.contains("path")) << item.dump();
            out.push_back(item["name"].get<std::string>() + (item["isDir"] ? "/" : ""));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(""), (std::vector<std::string>{"b.txt", "deep/"}));
    EXPECT_EQ(names("/deep"), (std::vector<std::string>{"c.txt"}));
    // Dot elements stay inside the shared folder.
    EXPECT_EQ(names("/deep/../.."), (std::vector<std::string>{"b.txt", "deep/"}));
    // The escaped dots arrive as "../.." and are cleaned the same way, ending at the shared folder
    // instead of above it.
    EXPECT_EQ(names("/%2e%2e/%2e%2e"), (std::vector<std::string>{"b.txt", "deep/"}));
    EXPECT_EQ(list("/b.txt").status, 400);
    EXPECT_EQ(list("/missing").status, 404);
    EXPECT_EQ(list("", "zzzz").status, 403);
    // Below a shared file there is nothing.
    auto file = create("/docs/a.txt");
    EXPECT_EQ(call("GET", "/api/public/list/" + file["hash"].get<std::string>() +
                              "/x?pass=" + file["pass"].get<std::string>())
                  .status,
              404);

    // The owner's rules: a folder refused by a rule that matches only the
    // folder refuses everything below it, as the archive leaves it out.
    auto carol = *storeOf().Users->Get(root, std::string_view("carol"));
    carol.Rules = std::vector<rules::Rule>{
        {.Regex = true, .Allow = false, .Regexp = rules::Regexp("^/docs/sub/deep$")},
        {.Regex = false, .Allow = false, .Path = "/docs/sub/b.txt"}};
    ASSERT_TRUE(storeOf().Users->Update(carol));
    // One rule hides "deep" and the other "b.txt". What is left is an empty list with status 200,
    // not an error.
    EXPECT_EQ(names(""), std::vector<std::string>{});
    EXPECT_EQ(list("/deep").status, 403);
    EXPECT_EQ(storeOf().Share->GetByHash(hash)->DownloadCount, 0);
    auto archive = call("GET", "/api/public/dl/" + hash + "?algo=tar&pass=" + pass);
    EXPECT_EQ(archive.status, 200);
    // No rule matches the path of c.txt itself; it is missing because its folder was refused.
    EXPECT_EQ(archive.body.find("c.txt"), std::string::npos);
    // The archive was the download: the link is used up.
    EXPECT_EQ(list("").status, 404);
}

// The match ignores case, and the name must stand where the system is given: a product called
// "AndroidDownloader", the desktop agent's tail and an empty text do not count.
TEST(UserAgent, AndroidIsTheOperatingSystem) {
    EXPECT_TRUE(isAndroid(kAndroid));
    EXPECT_TRUE(isAndroid("Dalvik/2.1.0 (Linux; U; ANDROID 11; SM-G991B Build/RP1A)"));
    EXPECT_FALSE(isAndroid(kDesktop));
    EXPECT_FALSE(isAndroid("AndroidDownloader"));
    EXPECT_FALSE(isAndroid(""));
}

}  // namespace
}  // namespace corvelle::fm::http
