#include "Launcher/service_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Launcher/launcher_test_support.h"

namespace corvelle::launcher {
namespace {

using testing::StandIn;
using Commands = std::vector<std::vector<std::string>>;

// Other routes answer 404 with an empty body, so a ping sent to the wrong path would fail here.
// The exact list of requests also shows that one ping is enough.
TEST(ServiceDiscovery, PongAnswersAtOnce) {
    StandIn service([](const std::string& p) { return testing::pongOr(p, 404, ""); });
    service.writePort();
    auto api = service.api();
    auto address = api.getServiceApiAddr();
    ASSERT_TRUE(address);
    EXPECT_EQ(*address, service.address());
    EXPECT_EQ(service.rec.paths, std::vector<std::string>{"GET /vantor/corvelle/service/ping"});
    EXPECT_TRUE(service.rec.commands.empty());
    EXPECT_EQ(service.rec.sleeps, 0);
}

// Each case breaks the match in one place: the answer is wrong, the pong has an extra character,
// or the pong is right but the port text spoils the URL.
TEST(ServiceDiscovery, SilentServiceIsStartedTwiceOneSecondApart) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string portSuffix;
    };
    const Case cases[] = {
        {"404 with an empty body", 404, "", ""},
        {"pong with a trailing newline", 200, std::string(pongResp) + "\n", ""},
        {"trailing newline in the port file", 200, std::string(pongResp), "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandIn service(
            [&](const std::string&) { return http::ServerResponse::text(c.status, c.body); });
        service.writePort(c.portSuffix);
        auto api = service.api("centos");
        auto address = api.getServiceApiAddr();
        ASSERT_FALSE(address);
        EXPECT_FALSE(address.error().portFileUnreadable);
        // Two commands but one sleep: a start follows each failed ping, while the pause comes only
        // before the second attempt.
        EXPECT_EQ(service.rec.commands, (Commands{{"systemctl", "restart", "Corvelle.service"},
                                                  {"systemctl", "restart", "Corvelle.service"}}));
        EXPECT_EQ(service.rec.sleeps, 1);
    }
}

// The kernel completes connections from the backlog without an accept, so connecting works and
// only the ping timeout can end the wait. With two 3 second pings the test takes about 6 seconds.
TEST(ServiceDiscovery, HungServiceCountsAsSilent) {
    // Listening, but never accepting or answering.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for a free one, which getsockname reads back for the port
    // file.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    StandIn service([](const std::string& p) { return testing::pongOr(p, 404, ""); });
    (void)writeFile(service.install + "/port", std::to_string(ntohs(addr.sin_port)));
    auto api = service.api();
    auto address = api.getServiceApiAddr();
    ::close(fd);
    ASSERT_FALSE(address);
    EXPECT_EQ(service.rec.commands.size(), 2u);
}

// writePort is left out on purpose. The recording hook returns where the default one would stop
// the process, so the returned error can be inspected.
TEST(ServiceDiscovery, MissingPortFileStopsTheLauncher) {
    StandIn service([](const std::string& p) { return testing::pongOr(p, 404, ""); });
    auto api = service.api();
    auto address = api.getServiceApiAddr();
    ASSERT_FALSE(address);
    EXPECT_TRUE(address.error().portFileUnreadable);
    EXPECT_EQ(service.rec.portFileErrors, 1);
    EXPECT_TRUE(service.rec.commands.empty());
}

TEST(ServiceDiscovery, StartCommandsPerOs) {
    EXPECT_EQ(
        startCommands("uos").at(0).args,
        (std::vector<std::string>{"nohup", "/opt/apps/com.vantor.corvelle/file/bin/Service"}));
    EXPECT_EQ(startCommands("uos").at(0).mode, StartCommand::Mode::Background);
    EXPECT_EQ(startCommands("supered").at(0).args.at(0), "systemctl");
    // Names match by exact case, and an unknown name gives an empty list instead of an error.
    EXPECT_TRUE(startCommands("Ubuntu").empty());
    EXPECT_TRUE(startCommands("").empty());

    // A Windows service that cannot be started ends the launcher with status 0.
    StandIn service([](const std::string&) { return http::ServerResponse::text(404, ""); });
    service.writePort();
    auto api = service.api("windows");
    (void)api.getServiceApiAddr();
    // The recorded exit does not stop the call, so a second attempt follows and the command is
    // recorded twice; checking the first entry is enough.
    EXPECT_EQ(service.rec.exitStatus, 0);
    EXPECT_EQ(service.rec.commands.at(0), (std::vector<std::string>{"net", "start", "Corvelle"}));
}

TEST(ServiceDiscovery, ServicesCount) {
    struct Case {
        std::string body;
        int want;  // -1: an error
    };
    // The array case counts top-level elements, so the nested object and array add one each. The
    // last case is a JSON string that merely contains brackets, and "[1," is cut off in the
    // middle.
    const Case cases[] = {{"[]", 0},     {"null", 0}, {"[1,{},\"x\",[]]", 3 + 1},
                          {"{}", -1},    {"", -1},    {"[1,", -1},
                          {"\"[]\"", -1}};
    for (const auto& c : cases) {
        // The count is fetched after a ping, so the ping route must answer properly before the
        // case's body is used.
        StandIn service([&](const std::string& p) { return testing::pongOr(p, 200, c.body); });
        service.writePort();
        auto api = service.api();
        auto count = api.getServicesCount();
        // 99 is wanted by no case, so an unexpected error shows up as a wrong count.
        if (c.want < 0)
            EXPECT_FALSE(count) << c.body;
        else
            EXPECT_EQ(count.value_or(99), static_cast<size_t>(c.want)) << c.body;
    }
}

// No port file is written, since opening needs no service address. The commands are reported as
// failed and the calls still return normally. An empty path opens the data directory itself, and
// the space in the URL stays within one argument.
TEST(ServiceDiscovery, OpenWithXdgOpen) {
    StandIn service([](const std::string& p) { return testing::pongOr(p, 404, ""); });
    auto api = service.api();
    api.openDataFolder("");
    api.openDataFolder("abc.example.net");
    api.openUrl("https://example.net/a b");
    EXPECT_EQ(service.rec.commands, (Commands{{"xdg-open", "/data"},
                                              {"xdg-open", "/data/abc.example.net"},
                                              {"xdg-open", "https://example.net/a b"}}));
}

}  // namespace
}  // namespace corvelle::launcher
