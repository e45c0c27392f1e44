/*
 * Covers the record coding directly and the client through real HTTP. The CloudRecords tests hand
 * JSON text to the decoders and writers, while the CloudClientTest tests send requests through
 * http::Client to a TestServer whose handler is FakeCloud. A fixture test stores an answer under
 * the exact path it expects, makes the call, then checks the result and, where the request
 * matters, what `seen` recorded. A path with no stored answer gets a 404, so an error test
 * compares the message to tell its own status from a wrong path.
 */
#include "common/cloud.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/test_server.h"

namespace corvelle::cloud {
namespace {

TEST(CloudRecords, DecodeIgnoresUnknownKeysAndZeroesMissingOnes) {
    auto s = decodeServiceText(
        R"({"id":7,"name":"Docs","unknown":{"x":1},"sync_services":[{"id":9,"started":2,
            "machine_code":"m2","extra":true}],"sub_services":null})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Id, 7);
    EXPECT_EQ(s->Name, "Docs");
    EXPECT_EQ(s->UserId, 0);
    ASSERT_TRUE(s->SyncServices);
    ASSERT_EQ(s->SyncServices->size(), 1u);
    EXPECT_EQ((*s->SyncServices)[0].MachineCode, "m2");
    // A JSON null leaves the optional unset, while the one-element array above sets
    // `SyncServices`.
    EXPECT_FALSE(s->SubServices);
}

TEST(CloudRecords, DecodeErrors) {
    // Wrapped in brackets, these bodies become the elements of a list, so one bad record must fail
    // the whole list. The last one is 9223372036854775808, one above the largest int64_t, and has
    // to be an error and not wrap round.
    for (const char* body :
         {"", "garbage", R"({"id":"7"})", R"({"id":1.5})", R"({"sync_services":{}})", "[1]",
          R"({"name":5})", R"({"id":9223372036854775808})"}) {
        // The empty body turns into "[]", which is a valid empty list; `&& *body` is false for it,
        // so that entry passes whatever the decoder returns.
        EXPECT_FALSE(decodeServiceList(std::string("[") + body + "]") && *body) << body;
    }
    EXPECT_FALSE(decodeServiceText(""));
    EXPECT_FALSE(decodeServiceText("{\"id\":\"x\"}"));
}

TEST(CloudRecords, NullListIsNotAnEmptyList) {
    // Success and null are separate layers: the outer Result holds a value, and the optional
    // inside it is unset. A caller has to test both before touching the vector.
    auto null = decodeServiceList("null");
    ASSERT_TRUE(null);
    EXPECT_FALSE(*null);
    auto empty = decodeServiceList("[]");
    ASSERT_TRUE(empty);
    ASSERT_TRUE(*empty);
    EXPECT_TRUE((*empty)->empty());
}

TEST(CloudRecords, ServiceModelKeepsItsKeysInOrderWithHtmlSafeEscapes) {
    Service s;
    s.Id = 1;
    s.Name = "<b>&";
    s.Os = "uos";
    // Positional initialisers follow the field order of SyncService. The 10 (ServiceTypeId), 99
    // (ExpiredAt) and "os" (Os) are set so that the expected text proves they are dropped, as is
    // the outer `Os`.
    s.SyncServices = std::vector<SyncService>{{3, 2, "sub", 10, "peer", 99, "mc", "ID", "os"}};
    EXPECT_EQ(json::write(serviceModelJson(s)),
              R"({"id":1,"user_id":0,"service_type_id":0,"name":"\u003cb\u003e\u0026",)"
              R"("created_at":0,"expired_at":0,"subdomain":"","public_addr":"","resource_id":0,)"
              R"("started":0,"started_at":0,"sync_services":[{"id":3,"started":2,)"
              R"("subdomain":"sub","name":"peer","machine_code":"mc","syncthing_peer_id":"ID"}]})");
}

TEST(CloudRecords, UpgradeRule) {
    // Both conditions must hold: 5 and 10 are sync types and 7 is not, and 31 characters is one
    // short of the old subdomain form.
    EXPECT_TRUE(needsSyncUpgrade(5, std::string(32, 'a')));
    EXPECT_TRUE(needsSyncUpgrade(10, std::string(32, 'a')));
    EXPECT_FALSE(needsSyncUpgrade(7, std::string(32, 'a')));
    EXPECT_FALSE(needsSyncUpgrade(5, std::string(31, 'a')));
}

// Records every request and answers from a table keyed by path.
struct FakeCloud {
    // Held by the handler while it records a request and looks up its answer, so that handlers
    // running at the same time cannot corrupt `seen`.
    std::mutex mutex;
    std::vector<http::ServerRequest> seen;
    std::map<std::string, http::ServerResponse> answers;

    // The returned handler keeps a pointer to this object, so the FakeCloud must stay in place for
    // as long as the server can call it.
    http::Handler handler() {
        return [this](http::ServerRequest req, http::Reply reply) {
            std::lock_guard lock(mutex);
            seen.push_back(req);
            auto it = answers.find(req.path);
            if (it == answers.end()) {
                reply(http::ServerResponse::text(404, "404 page not found\n"));
            } else {
                reply(it->second);
            }
        };
    }
    static http::ServerResponse answer(int status, std::string body) {
        http::ServerResponse r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
};

class CloudClientTest : public ::testing::Test {
  protected:
    // The order of these members matters. The server's handler points into `fake` and `client`
    // refers to `http`, and since members are destroyed in reverse order, each user goes before
    // what it uses.
    FakeCloud fake;
    http::testing::TestServer server{fake.handler()};
    http::Client http;
    Client client{server.url(), http};
};

TEST_F(CloudClientTest, ListServicesStatusErrorsCarryTheReasonPhrase) {
    fake.answers["/resource/mc/services"] = FakeCloud::answer(500, "[]");
    auto r = client.listServices("mc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Internal Server Error");
    // 299 is a success-class code, but listServices takes 200 alone. It has no standard reason
    // phrase either, which leaves the message empty.
    fake.answers["/resource/mc/services"] = FakeCloud::answer(299, "[]");
    r = client.listServices("mc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "");
    auto unknown = client.listServices("other");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Not Found");
}

TEST_F(CloudClientTest, BodiesAndHeadersOfMachineCalls) {
    fake.answers["/resources/create"] = FakeCloud::answer(200, "");
    // The `&` stays raw in the path, as the machine code is inserted without escaping. The 201
    // makes updateResource return false although the request arrived, which the recorded body
    // below confirms.
    fake.answers["/resource/m&c/update"] = FakeCloud::answer(201, "");
    EXPECT_TRUE(client.createResource("m<c", "uos"));
    EXPECT_FALSE(client.updateResource("m&c", "uos", "ABC"));
    ASSERT_EQ(fake.seen.size(), 2u);
    EXPECT_EQ(fake.seen[0].method, "POST");
    EXPECT_EQ(fake.seen[0].body, R"({"machine_code":"m\u003cc","os":"uos"})");
    EXPECT_EQ(fake.seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(fake.seen[1].body, R"({"os":"uos","syncthing_peer_id":"ABC"})");
}

TEST_F(CloudClientTest, UpgradeSyncReturnsTheBodyWhateverTheStatus) {
    fake.answers["/resource/mc/service/5/upgrade-sync"] = FakeCloud::answer(500, "newsub");
    auto r = client.upgradeSyncService("mc", 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "newsub");
}

TEST_F(CloudClientTest, StartSendsOneCookie) {
    // A negative id is formatted into the path as it stands, and the `=` inside the cookie value
    // is sent unquoted.
    fake.answers["/resource/mc/service/-3/user/start"] =
        FakeCloud::answer(200, R"({"id":-3,"service_type_id":7})");
    auto r = client.postStartService("mc", -3, "token", "v=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ServiceTypeId, 7);
    EXPECT_EQ(fake.seen.back().header("Cookie"), "token=v=1");
}

TEST_F(CloudClientTest, DetailAndUpgradeToBasicAcceptAnyStatusWhenTheBodyDecodes) {
    fake.answers["/resource/mc/service/1/detail"] = FakeCloud::answer(404, R"({"id":1})");
    // `old_user_data` is a JSON string that itself holds JSON text. One level of escaping is
    // removed, so the caller gets {"u":1} as text and not as a parsed object.
    fake.answers["/resource/mc/service/1/upgrade-to-basic"] =
        FakeCloud::answer(500, R"({"old_user_data":"{\"u\":1}"})");
    auto d = client.GetServiceDetail("mc", 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Id, 1);
    auto u = client.UpgradeToBasic("mc", 1);
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, R"({"u":1})");
    // The reverse case: a 200 does not help when the body cannot be decoded.
    fake.answers["/resource/mc/service/1/detail"] = FakeCloud::answer(200, "not json");
    EXPECT_FALSE(client.GetServiceDetail("mc", 1));
}

TEST_F(CloudClientTest, UserCallsForwardCookies) {
    fake.answers["/resource/peer/service/4/user/update"] = FakeCloud::answer(200, "");
    fake.answers["/resource/mc/service/4/user/pause"] = FakeCloud::answer(403, "");
    ASSERT_TRUE(client.UpdateService("peer", 4, "New", {{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(fake.seen.back().body, R"({"name":"New"})");
    EXPECT_EQ(fake.seen.back().header("Cookie"), "a=1; b=2");
    auto paused = client.PauseOrResumeService("mc", 4, true, {});
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().message(), "Forbidden");
}

TEST_F(CloudClientTest, OversizedOrDeeplyNestedAnswersAreCleanErrors) {
    // Within the bound: one record carrying 3 MiB.
    fake.answers["/resource/mc/services"] =
        FakeCloud::answer(200, R"([{"id":1,"name":")" + std::string(3 << 20, 'n') + R"("}])");
    // 3 << 20 is 3,145,728 bytes, under the 4 MiB limit of 4,194,304; the 5 << 20 below, 5,242,880
    // bytes, is over it.
    auto list = client.listServices("mc");
    ASSERT_TRUE(list);
    EXPECT_EQ((**list)[0].Name.size(), 3u << 20);

    fake.answers["/resource/mc/services"] =
        FakeCloud::answer(200, R"([{"id":1,"name":")" + std::string(5 << 20, 'n') + R"("}])");
    list = client.listServices("mc");
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().message().find("answer too large"), std::string::npos)
        << list.error().message();

    // 2 MB of nesting, well below the size bound.
    std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    fake.answers["/resource/mc/services"] = FakeCloud::answer(200, deep);
    // Here the nesting sits under a known key of an otherwise valid record, so the depth limit
    // must also hold below the top level.
    fake.answers["/resource/mc/service/1/detail"] =
        FakeCloud::answer(200, R"({"id":1,"sync_services":)" + deep + "}");
    fake.answers["/resource/mc/service/1/upgrade-to-basic"] =
        FakeCloud::answer(200, R"({"old_user_data":)" + deep + "}");
    list = client.listServices("mc");
    ASSERT_FALSE(list);
    // The whole message can be compared because this error comes from decoding; the size error
    // above comes from the transport, which puts the method and URL in front.
    EXPECT_EQ(list.error().message(), "JSON nested deeper than 64 levels");
    auto detail = client.GetServiceDetail("mc", 1);
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error().message(), "JSON nested deeper than 64 levels");
    auto upgrade = client.UpgradeToBasic("mc", 1);
    ASSERT_FALSE(upgrade);
    EXPECT_EQ(upgrade.error().message(), "JSON nested deeper than 64 levels");
}

TEST(CloudClientTransport, RefusedConnectionIsTheClientsError) {
    http::Client http;
    Client client("http://127.0.0.1:1", http);
    auto r = client.listServices("mc");
    ASSERT_FALSE(r);
    // The transport's text passes through the cloud client unchanged at its start, with GET
    // written as "Get" and the full URL in quotes.
    EXPECT_NE(r.error().message().find("Get \"http://127.0.0.1:1/resource/mc/services\""),
              std::string::npos);
}

}  // namespace
}  // namespace corvelle::cloud
