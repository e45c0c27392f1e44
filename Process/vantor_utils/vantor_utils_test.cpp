/*
 * Checks address lookup, sync reload and cloud calls against local HTTP servers. The first test
 * goes through the port file that the code under test reads, the second points the cloud client at
 * a fake cloud. Configure changes process-wide state, so each test calls it before the functions
 * that depend on it.
 */
#include "Process/vantor_utils/vantor_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "common/paths.h"
#include "common/test_server.h"

namespace corvelle::vantor_utils {
namespace {

// The port file lives beside the running executable: this test binary.
class PortFile : public ::testing::Test {
  protected:
    void SetUp() override { path = joinPath(*installDir(), "port"); }
    // Runs after a failed assertion too, so no stale port is left behind.
    void TearDown() override { ::unlink(path.c_str()); }
    std::string path;
};

// One test: the port file beside the executable is shared by every test
// process of this binary, and CTest runs them in parallel.
TEST_F(PortFile, AddressFromTheFileAndReloadOfTheLocalService) {
    ::unlink(path.c_str());
    auto none = GetServiceApiAddr();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
    ASSERT_TRUE(writeFile(path, "4321"));
    auto addr = GetServiceApiAddr();
    ASSERT_TRUE(addr);
    EXPECT_EQ(*addr, "http://127.0.0.1:4321");

    // Atomic because the server's handler can run on a different thread from the test.
    std::atomic<int> reloads{0};
    http::testing::TestServer service([&](http::ServerRequest req, http::Reply reply) {
        if (req.path == "/syncthing/reload" && req.method == "GET")
            ++reloads;
        reply(http::ServerResponse::text(200, ""));
    });
    ASSERT_TRUE(writeFile(path, std::to_string(service.port())));
    // The ".invalid" domain is reserved and does not resolve, so the remote half fails while the
    // local reload must still be counted.
    Configure("http://127.0.0.1:1", ".invalid");
    ReloadSyncthing("peer", {{"token", "x"}});
    EXPECT_EQ(reloads.load(), 1);
}

TEST(CloudCalls, GoToTheConfiguredCloud) {
    http::testing::TestServer cloud([](http::ServerRequest req, http::Reply reply) {
        // Only the detail path is known here, so the pause call below gets the 404, which must
        // surface as the error "Not Found".
        if (req.path == "/resource/mc/service/3/detail") {
            reply(http::ServerResponse::text(
                200, R"({"id":3,"os":"uos","sub_services":[{"id":1,"service_type_id":8}]})"));
        } else {
            reply(http::ServerResponse::text(404, "404 page not found\n"));
        }
    });
    Configure(cloud.url(), ".example");
    auto detail = GetServiceDetail("mc", 3);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->Os, "uos");
    ASSERT_TRUE(detail->SubServices);
    EXPECT_EQ((*detail->SubServices)[0].ServiceTypeId, ServiceWebDAV);
    auto paused = PauseOrResumeService("mc", 3, true, {});
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().message(), "Not Found");
}

}  // namespace
}  // namespace corvelle::vantor_utils
