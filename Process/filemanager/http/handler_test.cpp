// The route table driven over HTTP, on a real database.
#include "Process/filemanager/http/handler.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "Process/filemanager/http/dav_options.h"
#include "Process/filemanager/http/test_api.h"
#include "Process/filemanager/http/token.h"
#include "common/http_client.h"

namespace corvelle::fm::http {
namespace {

using corvelle::http::Response;
using testing::Api;

// The claims and the raw payload text are both checked, since the order of the members is part of
// what is expected.
TEST_F(Api, LoginIssuesTheSpecifiedToken) {
    // The path exists for POST, so another method gets 405 and does not fall through to the front
    // end.
    EXPECT_EQ(call("GET", "/api/login").status, 405);
    auto wrong = call("POST", "/api/login", "", R"({"username":"admin","password":"nope"})");
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.body, "403 Forbidden\n");
    // An unknown name gets the same status as a wrong password, so the status does not reveal
    // which accounts exist.
    EXPECT_EQ(call("POST", "/api/login", "", R"({"username":"ghost","password":"x"})").status, 403);
    EXPECT_EQ(call("POST", "/api/login", "", "not json").status, 403);

    auto r = call("POST", "/api/login", "", R"({"username":"admin","password":"adminpw"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "cty");
    auto claims = verifyToken(r.body, key, std::time(nullptr));
    ASSERT_TRUE(claims) << claims.error().message();
    EXPECT_EQ((*claims)["iss"], "Quorrel");
    // The lifetime is 7200 seconds, which is two hours from the time of issue.
    EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>(), 7200);
    EXPECT_FALSE(claims->contains("aud") || claims->contains("sub") || claims->contains("nbf"));
    // The payload lies between the first and the last dot. In "aa.bbb.cc" the dots are at 2 and 6,
    // so 6 - 2 - 1 = 3 characters are taken from position 3.
    auto payload =
        *unbase64url(r.body.substr(r.body.find('.') + 1, r.body.rfind('.') - r.body.find('.') - 1));
    EXPECT_TRUE(payload.starts_with(
        R"({"user":{"id":1,"locale":"en","viewMode":"list","perm":{"admin":true,)"))
        << payload;
    EXPECT_NE(
        payload.find(
            R"("service_id":7,"service_name":"My files","serve_path":["srv","docs.cloud"],"service_type":7,"lockPassword":false},"exp":)"),
        std::string::npos)
        << payload;
}

TEST_F(Api, TokensAreCheckedOnEveryProtectedRoute) {
    std::string admin = login("admin", "adminpw");
    EXPECT_EQ(call("GET", "/api/users", admin).status, 200);
    auto none = call("GET", "/api/users");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, "401 Unauthorized\n");
    json::Ordered claims;
    claims["user"] = {{"id", 1}};
    // Still valid for 100 seconds, so the foreign key is the one reason for the refusal that
    // follows.
    claims["exp"] = std::time(nullptr) + 100;
    EXPECT_EQ(call("GET", "/api/users", signToken(claims, "another key")).status, 401);
    // An expiry equal to the current second already counts as expired. The clock can only have
    // moved on by the time the server looks, so the result does not depend on timing.
    claims["exp"] = std::time(nullptr);
    EXPECT_EQ(call("GET", "/api/users", signToken(claims, key)).status, 401);
    // A cookie works for reads only.
    EXPECT_EQ(call("GET", "/api/users/1", "", "", {{"Cookie", "auth=" + admin}}).status, 200);
    // This refusal also matters further down: user 3 must still exist for carol to sign in.
    EXPECT_EQ(call("DELETE", "/api/users/3", "", "", {{"Cookie", "auth=" + admin}}).status, 401);
    // Renewal gives a fresh token.
    auto renewed = call("POST", "/api/renew", admin);
    EXPECT_EQ(renewed.status, 200);
    EXPECT_TRUE(verifyToken(renewed.body, key, std::time(nullptr)));
    // A deleted user's token answers 500.
    std::string carol = login("carol", "carolpw");
    EXPECT_EQ(call("DELETE", "/api/users/3", admin).status, 200);
    // Carol's token was issued before the deletion and its signature still holds, so the request
    // gets as far as loading the user and fails there.
    EXPECT_EQ(call("GET", "/api/users/3", carol).status, 500);
}

// Bob is user 2 and no administrator: his own record is open to him, while other records and the
// administrator's routes are not.
TEST_F(Api, SelfOrAdmin) {
    std::string bob = login("bob", "bobpw");
    EXPECT_EQ(call("GET", "/api/users/2", bob).status, 200);
    EXPECT_EQ(call("GET", "/api/users/1", bob).status, 403);
    EXPECT_EQ(call("PUT", "/api/users/1", bob, "{}").status, 403);
    // The number exceeds 18446744073709551615, the largest 64-bit value, so reading the id fails
    // before it can be compared with bob's. That gives 500 and not 403.
    EXPECT_EQ(call("GET", "/api/users/99999999999999999999", bob).status, 500);
    EXPECT_EQ(call("GET", "/api/users", bob).status, 403);
    EXPECT_EQ(call("GET", "/api/settings", bob).status, 403);
}

TEST_F(Api, UserListingAndCreation) {
    std::string admin = login("admin", "adminpw");
    auto list = nlohmann::json::parse(call("GET", "/api/users", admin).body);
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < list.size(); ++i) {
        // Ids start at 1 and follow the list's order, so index 0 holds user 1.
        EXPECT_EQ(list[i]["id"], i + 1);
        // The password member is present but blank, so stored hashes do not leave the server.
        EXPECT_EQ(list[i]["password"], "");
    }
    std::string dana =
        R"({"what":"user","which":[],"data":{"username":"dana","password":"pw","scope":".","perm":{"admin":false}}})";
    // Creating takes no field list: "which" must be empty or absent, and even "all" is refused.
    EXPECT_EQ(call("POST", "/api/users", admin,
                   R"({"what":"user","which":["all"],"data":{"username":"x","password":"pw"}})")
                  .status,
              400);
    auto empty = call("POST", "/api/users", admin,
                      R"({"what":"user","which":[],"data":{"username":"x","password":""}})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(call("POST", "/api/users", admin, R"({"what":"share","data":{}})").status, 400);
    EXPECT_EQ(call("POST", "/api/users", admin, "").status, 400);
    EXPECT_EQ(call("POST", "/api/users", admin, R"({"what":"user"})").status, 400);
    // The rule's expression has an unclosed group and cannot be compiled, so it is refused here
    // and not stored to fail at a later match.
    EXPECT_EQ(
        call(
            "POST", "/api/users", admin,
            R"({"what":"user","data":{"username":"y","password":"p","rules":[{"regex":true,"allow":true,"regexp":{"raw":"(unclosed"}}]}})")
            .status,
        400);
    auto created = call("POST", "/api/users", admin, dana);
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, "201 Created\n");
    // The next id after the three listed users. Had one of the refused requests above stored a
    // user, that user would have taken 4.
    EXPECT_EQ(created.header("Location"), "/settings/users/4");
    EXPECT_EQ(call("POST", "/api/users", admin, dana).status, 500);  // name taken
    // 2 << 20 is 2097152 letters, twice the limit of 1 << 20 bytes, so the body is refused for its
    // size before its missing password can matter.
    std::string huge =
        R"({"what":"user","data":{"username":")" + std::string(2 << 20, 'a') + R"("}})";
    EXPECT_EQ(call("POST", "/api/users", admin, huge).status, 413);
    // The missing user is the target here and not the caller, hence 404 where the token of a
    // deleted user gets 500.
    EXPECT_EQ(call("DELETE", "/api/users/77", admin).status, 404);
    EXPECT_EQ(call("GET", "/api/users/77", admin).status, 404);
}

TEST_F(Api, UserChangesFollowTheWhichList) {
    std::string admin = login("admin", "adminpw");
    std::string bob = login("bob", "bobpw");
    // Reads the store directly, because the API blanks the password and the hash could not be
    // compared through it. The user must exist, since the result is dereferenced unchecked.
    auto stored = [&](uint64_t id) { return *storeOf().Users->Get(env->server.Root, id); };
    std::string hashBefore = stored(2).Password;

    // The id in the body has to agree with the one in the path; 3 against 2 is refused even though
    // bob may change his own locale.
    EXPECT_EQ(
        call("PUT", "/api/users/2", bob, R"({"what":"user","which":["locale"],"data":{"id":3}})")
            .status,
        400);
    // The data may hold fields that "which" does not name. The scope sent here is no reason for a
    // refusal, although bob may not change it.
    EXPECT_EQ(
        call(
            "PUT", "/api/users/2", bob,
            R"({"what":"user","which":["locale","viewMode"],"data":{"id":2,"username":"bob","locale":"zh-cn","viewMode":"mosaic","scope":"/elsewhere"}})")
            .status,
        200);
    auto b = stored(2);
    EXPECT_EQ(b.Locale, "zh-cn");
    EXPECT_EQ(b.ViewMode, "mosaic");
    EXPECT_EQ(b.Password, hashBefore);
    EXPECT_EQ(call("PUT", "/api/users/2", bob,
                   R"({"what":"user","which":["perm"],"data":{"id":2,"perm":{"admin":true}}})")
                  .status,
              403);
    EXPECT_FALSE(stored(2).Perm.Admin);
    // Bob's account has its password locked, so even his own change is refused. Carol's has no
    // lock and shows the opposite case at the end.
    EXPECT_EQ(call("PUT", "/api/users/2", bob,
                   R"({"what":"user","which":["password"],"data":{"id":2,"password":"new"}})")
                  .status,
              403);
    // "all" would cover the protected fields too, so a user without administrator rights may not
    // use it on their own record.
    EXPECT_EQ(call("PUT", "/api/users/2", bob,
                   R"({"what":"user","which":["all"],"data":{"id":2,"username":"bob"}})")
                  .status,
              403);
    // Sent as administrator, so that no permission check answers first: an unknown field name
    // gives 500.
    EXPECT_EQ(call("PUT", "/api/users/2", admin,
                   R"({"what":"user","which":["nickname"],"data":{"id":2}})")
                  .status,
              500);

    // "all" with an empty password keeps the stored hash.
    EXPECT_EQ(
        call(
            "PUT", "/api/users/2", admin,
            R"({"what":"user","which":["all"],"data":{"id":2,"username":"bobby","password":"","scope":".","locale":"en"}})")
            .status,
        200);
    // The new name shows that the update was stored, so the unchanged hash below is not merely the
    // result of an ignored request.
    EXPECT_EQ(stored(2).Username, "bobby");
    EXPECT_EQ(stored(2).Password, hashBefore);
    // A user without the lock changes their own password.
    std::string carol = login("carol", "carolpw");
    EXPECT_EQ(call("PUT", "/api/users/3", carol,
                   R"({"what":"user","which":["password"],"data":{"id":3,"password":"fresh"}})")
                  .status,
              200);
    login("carol", "fresh");
}

// Field names in "which" are accepted in more than one spelling, so the permission check must see
// "Perm" and "perm" as the same field.
TEST_F(Api, UsersCannotWidenTheirOwnPowersInAnySpelling) {
    std::string carol = login("carol", "carolpw");
    auto stored = [&] { return *storeOf().Users->Get(env->server.Root, 3); };
    // The whole record is kept as text, so a change to any serialized field shows, not just to the
    // one a case names.
    auto before = users::ToJson(stored()).dump();
    struct Case {
        const char* entry;
        const char* data;
    };
    // "entry" goes into the "which" list and "data" into the record; only the spelling of "entry"
    // varies between the paired cases.
    const Case cases[] = {
        {"perm", R"("perm":{"admin":true,"execute":true})"},
        {"Perm", R"("perm":{"admin":true,"execute":true})"},
        {"scope", R"("scope":"/")"},
        {"Scope", R"("scope":"/")"},
        {"Username", R"("username":"root")"},
        {"commands", R"("commands":[".*"])"},
        {"Commands", R"("commands":[".*"])"},
        {"rules", R"("rules":[])"},
        {"Rules", R"("rules":[])"},
        {"lockPassword", R"("lockPassword":true)"},
        {"LockPassword", R"("lockPassword":true)"},
    };
    for (const auto& c : cases) {
        // For the "scope" case this gives
        // {"what":"user","which":["scope"],"data":{"id":3,"username":"carol","scope":"/"}}. The
        // "Username" case carries the name twice, "carol" and then "root".
        std::string body = std::string(R"({"what":"user","which":[")") + c.entry +
                           R"("],"data":{"id":3,"username":"carol",)" + c.data + "}}";
        EXPECT_EQ(call("PUT", "/api/users/3", carol, body).status, 403) << c.entry;
        // Compared after each case, since a 403 alone would not show that nothing had been stored
        // before the refusal.
        EXPECT_EQ(users::ToJson(stored()).dump(), before) << c.entry;
    }
    // Any spelling of the password is hashed and follows the lock.
    EXPECT_EQ(call("PUT", "/api/users/3", carol,
                   R"({"what":"user","which":["Password"],"data":{"id":3,"password":"again"}})")
                  .status,
              200);
    // If hashing went by the exact word "password", this spelling would put the plain text into
    // the record.
    EXPECT_NE(stored().Password, "again");
    login("carol", "again");
    std::string bob = login("bob", "bobpw");
    EXPECT_EQ(call("PUT", "/api/users/2", bob,
                   R"({"what":"user","which":["Password"],"data":{"id":2,"password":"x"}})")
                  .status,
              403);
    // The old password still works, so the refused change left bob's hash alone.
    login("bob", "bobpw");
}

TEST_F(Api, RepeatedReadsFollowEveryChange) {
    // Reads answered from memory must show each change at once.
    std::string admin = login("admin", "adminpw");
    std::string carol = login("carol", "carolpw");
    // Returns an empty string on failure, so that an answer such as "403 Forbidden" fails the
    // comparison and does not throw in the JSON parser.
    auto locale = [&](const std::string& token, const std::string& id) {
        auto r = call("GET", "/api/users/" + id, token);
        EXPECT_EQ(r.status, 200) << id;
        return r.status == 200 ? nlohmann::json::parse(r.body)["locale"].get<std::string>()
                               : std::string();
    };
    // The first round can fill the caches and the second can be answered from them. Both callers
    // take part, because each has a user record of their own to load.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(locale(admin, "3"), "en");
        EXPECT_EQ(locale(carol, "3"), "en");
    }
    ASSERT_EQ(call("PUT", "/api/users/3", carol,
                   R"({"what":"user","which":["locale"],"data":{"id":3,"locale":"fr"}})")
                  .status,
              200);
    EXPECT_EQ(locale(carol, "3"), "fr");
    // Carol made the change, yet the administrator's next read has to show it too.
    EXPECT_EQ(locale(admin, "3"), "fr");
    ASSERT_EQ(call("PUT", "/api/users/1", admin,
                   R"({"what":"user","which":["perm"],"data":{"id":1,"perm":{"admin":false}}})")
                  .status,
              200);
    // The token still says "admin":true from the sign-in. The refusal shows that rights are taken
    // from the stored user and not from the claims.
    EXPECT_EQ(call("GET", "/api/users/3", admin).status, 403);
    EXPECT_EQ(call("GET", "/api/settings", admin).status, 403);
    // Deleted through the store and not through the API, so the cached record has to be dropped
    // below the level of the routes.
    ASSERT_TRUE(storeOf().Users->Delete(3));
    EXPECT_EQ(call("GET", "/api/users/3", carol).status, 500);
}

TEST_F(Api, SettingsRoundTrip) {
    std::string admin = login("admin", "adminpw");
    auto got = call("GET", "/api/settings", admin);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.header("Content-Type"), "application/json; charset=utf-8");
    // ordered_json keeps the members as they were sent; the plain json type would sort them and
    // hide a changed order.
    auto j = nlohmann::ordered_json::parse(got.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"createUserDir", "defaults", "rules", "shell",
                                              "commands"}));
    // The settings record also holds the signing key, which must not appear anywhere in the
    // answer.
    EXPECT_EQ(got.body.find(key), std::string::npos);

    // Leaves out the rules and sends empty defaults: the rules come back as an empty list and not
    // null, and the empty values as "en" and "mosaic".
    auto put = call(
        "PUT", "/api/settings", admin,
        R"({"createUserDir":true,"defaults":{"locale":"","viewMode":""},"shell":["sh","-c"]})");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, "200 OK\n");
    auto after = nlohmann::json::parse(call("GET", "/api/settings", admin).body);
    EXPECT_EQ(after["createUserDir"], true);
    EXPECT_EQ(after["rules"], nlohmann::json::array());
    EXPECT_EQ(after["defaults"]["locale"], "en");
    EXPECT_EQ(after["defaults"]["viewMode"], "mosaic");
    EXPECT_EQ(call("PUT", "/api/settings", admin, "{bad").status, 400);
    // A lone "(" is no valid expression, so the whole change is refused.
    EXPECT_EQ(
        call("PUT", "/api/settings", admin, R"({"rules":[{"regex":true,"regexp":{"raw":"("}}]})")
            .status,
        400);
    // The signing key survives a settings change: the old token still works.
    EXPECT_EQ(call("GET", "/api/settings", admin).status, 200);
}

}  // namespace
}  // namespace corvelle::fm::http

namespace corvelle::fm::http {
namespace {

// The connection has to survive an exception from a handler. Nothing turns it into an error
// status: the client gets 200 and the bytes written so far.
TEST_F(Api, AHandlerThatThrowsEndsWithWhatWasWritten) {
    auto throwing =
        handle([](ResponseWriter&, Request&, Data&) -> Status { throw std::runtime_error("boom"); },
               "", env);
    auto partial = handle(
        [](ResponseWriter& w, Request&, Data&) -> Status {
            (void)w.write("half");
            throw std::runtime_error("boom");
        },
        "", env);
    testing::RunningServer first(throwing), second(partial);
    auto a = client.perform({.url = first.url() + "/x"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "");
    auto b = client.perform({.url = second.url() + "/x"});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, "half");
}

}  // namespace
}  // namespace corvelle::fm::http

namespace corvelle::fm::http {
namespace {

// The route table of a file service with its WebDAV server mounted (a
// stand-in that names itself).
class WithDav : public Api {
  protected:
    // The base class has already started a server whose routes were built without WebDAV, so the
    // table is built again once the handler is set.
    void SetUp() override {
        Api::SetUp();
        // A failed ASSERT in the base SetUp just returns from that function, so without this check
        // the code below would run on a half-built fixture.
        if (HasFatalFailure())
            return;
        env->webdav = [](ResponseWriter& w, Request&) {
            w.header().set("Content-Type", "text/plain");
            (void)w.write("dav");
        };
        server.reset();
        auto handler = NewHandler(env);
        ASSERT_TRUE(handler);
        server = std::make_unique<testing::RunningServer>(handler->handler, handler->quick);
    }
};

TEST_F(WithDav, OptionsOnTheRootAnswersAsTheWebdavServerWithoutSignIn) {
    // The second path shows that the query is not part of the path compared with "/".
    for (const char* path : {"/", "/?x=1"}) {
        auto r = call("OPTIONS", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("DAV"), "1, 2") << path;
        EXPECT_EQ(r.header("MS-Author-Via"), "DAV") << path;
        EXPECT_EQ(r.header("Allow"), kDavAllow) << path;
        EXPECT_EQ(r.header("Content-Length"), "0") << path;
        EXPECT_EQ(r.body, "") << path;
    }
    // Only OPTIONS, and only the root: the rest is still the front end's.
    EXPECT_EQ(call("OPTIONS", "/files/x").status, 404);
    EXPECT_EQ(call("POST", "/").status, 404);
    EXPECT_EQ(call("PROPFIND", "/").status, 404);
    // Below "/sync" the mounted handler answers OPTIONS itself, as its body shows; the fallback is
    // not reached.
    EXPECT_EQ(call("OPTIONS", "/sync/").body, "dav");
}

// The plain fixture mounts no WebDAV handler, so the same request goes to the front end and
// carries no DAV header.
TEST_F(Api, OptionsOnTheRootIsRefusedWithoutAWebdavServer) {
    auto r = call("OPTIONS", "/");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("DAV"), "");
}

// A node whose record is renamed by every fetch, to show when the handlers
// fetch it again.
class RenamingNode final : public ServiceNode {
  public:
    // The name stays empty until the first reload, so a handler that skips the fetch is noticed.
    explicit RenamingNode(int64_t type) {
        record_.Id = 7;
        record_.ServiceTypeId = type;
    }
    cloud::Service record() const override { return record_; }
    // Counts before it names, so the first fetch gives "fetched 1".
    void reload() override { record_.Name = "fetched " + std::to_string(++fetches); }
    std::vector<std::string> servePath() const override { return {"srv", "box"}; }
    Result<> renamePeer(const std::string&, int64_t,
                        const std::vector<corvelle::http::Cookie>&) override {
        return {};
    }
    Result<> pauseOrResumePeer(int64_t, bool, const std::vector<corvelle::http::Cookie>&) override {
        return {};
    }
    void reloadPeers(int64_t, const std::vector<corvelle::http::Cookie>&) override {}

    int fetches = 0;

  private:
    cloud::Service record_;
};

TEST_F(Api, TheServiceRoutesAnswerFromTheNodeAndFetchTheRecordFirst) {
    auto node = std::make_shared<RenamingNode>(cloud::ServiceBasicTypeId);
    // Set before NewHandler runs, because the table takes the service type from this node.
    env->node = node;
    server.reset();
    auto handler = NewHandler(env);
    ASSERT_TRUE(handler);
    server = std::make_unique<testing::RunningServer>(handler->handler, handler->quick);
    std::string admin = login("admin", "adminpw");

    auto service = call("GET", "/api/service", admin);
    ASSERT_EQ(service.status, 200);
    // An empty name here would mean that the record was read before it was fetched.
    EXPECT_EQ(nlohmann::json::parse(service.body).value("name", ""), "fetched 1");
    EXPECT_EQ(call("GET", "/api/serve-path", admin).body, R"(["srv","box"])");
    EXPECT_EQ(call("GET", "/api/service", login("carol", "carolpw")).status, 403);
    // One fetch in all: building the table, the serve path and carol's refused request cause none.
    // The permission check therefore comes before the fetch.
    EXPECT_EQ(node->fetches, 1);
}

// The fixture's WebDAV handler is still set in the environment, so the service type alone must
// keep it from being mounted.
TEST_F(WithDav, ASyncServiceHasNoWebdavServer) {
    env->node = std::make_shared<RenamingNode>(cloud::ServiceSyncTypeId);
    server.reset();
    auto handler = NewHandler(env);
    ASSERT_TRUE(handler);
    server = std::make_unique<testing::RunningServer>(handler->handler, handler->quick);
    EXPECT_NE(call("OPTIONS", "/sync/").body, "dav");
    // With no handler mounted, the root's OPTIONS answer has to go as well, or clients would be
    // told of a server that is not there.
    EXPECT_EQ(call("OPTIONS", "/").status, 404);
}

// A default environment has a null node, which must come back as an error and not be dereferenced.
TEST(NewHandler, NeedsTheNodeThatRunsIt) {
    EXPECT_FALSE(NewHandler(std::make_shared<Environment>()));
}

}  // namespace
}  // namespace corvelle::fm::http
