/*
 * Checks the order of the settings layers, the refusal of unknown keys and the handling of a
 * missing file. The expectations compare against compiledSettings where a default should survive,
 * so they hold whatever values the build was given.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvelle {
namespace {

TEST(DeploySettings, FileOverridesDefaultsAndEnvironmentOverridesFile) {
    auto base = compiledSettings();
    auto applied = applySettingsYaml(base, R"(
cloud_api_url: http://127.0.0.1:8080
cloud_web_url: http://127.0.0.1:8080/web/
relay_endpoints: [127.0.0.1:7443, "[::1]:7443"]
sync_relays: "r1=AAAA;r2=BBBB"
)");
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->cloudApiUrl, "http://127.0.0.1:8080");
    EXPECT_EQ(applied->cloudWebUrl, "http://127.0.0.1:8080/web/");
    EXPECT_EQ(applied->cloudDomainSuffix, base.cloudDomainSuffix);
    EXPECT_EQ(applied->relayEndpoints, (std::vector<std::string>{"127.0.0.1:7443", "[::1]:7443"}));
    EXPECT_EQ(applied->syncRelays, (std::vector<SyncRelay>{{"r1", "AAAA"}, {"r2", "BBBB"}}));

    // Set only around the call and removed before the checks, since the environment is shared by
    // all tests in the process.
    setenv("CORVELLE_CLOUD_API_URL", "http://env", 1);
    setenv("CORVELLE_CLOUD_WEB_URL", "http://env/web", 1);
    auto env = applySettingsEnv(*applied);
    unsetenv("CORVELLE_CLOUD_API_URL");
    unsetenv("CORVELLE_CLOUD_WEB_URL");
    EXPECT_EQ(env.cloudApiUrl, "http://env");
    EXPECT_EQ(env.cloudWebUrl, "http://env/web");
}

TEST(DeploySettings, UnknownKeyIsAnError) {
    auto applied = applySettingsYaml(compiledSettings(), "cloud_api_ulr: x\n");
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().message().find("cloud_api_ulr"), std::string::npos);
}

TEST(DeploySettings, MissingFileKeepsDefaultsAndMakesPathsAbsolute) {
    auto loaded = loadDeploySettings("/nonexistent-install-dir");
    ASSERT_TRUE(loaded);
    // rfind with position 0 tests for a leading "/". An empty compiled file name would stay empty
    // and fail here.
    EXPECT_EQ(loaded->relayCaFile.rfind("/", 0), 0u);
}

}  // namespace
}  // namespace corvelle
