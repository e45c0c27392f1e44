#include "Service/syncthing/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/paths.h"

namespace corvelle::service {
namespace {

namespace fs = std::filesystem;

DeviceID idOf(uint8_t b) {
    DeviceID id{};
    id.fill(b);
    return id;
}

cloud::SyncService peer(int64_t started, std::string subdomain, uint8_t idByte,
                        std::string machine) {
    cloud::SyncService p;
    p.Started = started;
    p.Subdomain = std::move(subdomain);
    p.Name = "peer " + p.Subdomain;
    p.MachineCode = std::move(machine);
    p.SyncthingPeerId = deviceIdString(idOf(idByte));
    return p;
}

cloud::Service service(int64_t type, std::string subdomain, std::vector<cloud::SyncService> peers) {
    cloud::Service s;
    s.ServiceTypeId = type;
    s.Subdomain = std::move(subdomain);
    s.Name = "name of " + s.Subdomain;
    s.SyncServices = std::move(peers);
    return s;
}

class Folders : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvelle-folders-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dataDir = tmpl;
        auto c = JsonConfig::parse(R"({"folders":[],"devices":[],"gui":{},"options":{}})");
        ASSERT_TRUE(c);
        config = std::move(*c);
    }
    void TearDown() override { fs::remove_all(dataDir); }

    Result<> run(const std::vector<cloud::Service>& list) {
        std::vector<const cloud::Service*> ptrs;
        for (const auto& s : list)
            ptrs.push_back(&s);
        return setSyncthingFoldersAndDevices(*config, {"self-mc", idOf(9), dataDir, ".cloud.test"},
                                             ptrs);
    }

    std::string dataDir;
    std::unique_ptr<JsonConfig> config;
};

TEST_F(Folders, FileServiceWithoutPeersIsSharedWithNoOtherDevice) {
    ASSERT_TRUE(run({service(7, "docs", {})}));
    auto folders = config->folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].id, "docs");
    EXPECT_EQ(folders[0].label, "name of docs");
    EXPECT_EQ(folders[0].path, dataDir + "/docs.cloud.test");
    EXPECT_EQ(folders[0].devices, std::vector<DeviceID>{idOf(9)});
    auto devices = config->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "self-mc");

    std::string dir = dataDir + "/docs.cloud.test";
    EXPECT_TRUE(fs::is_directory(dir + "/.stfolder"));
    auto ignore = readFile(dir + "/.stignore");
    ASSERT_TRUE(ignore);
    EXPECT_EQ(ignore->size(), 39u);
    EXPECT_EQ(*ignore, "(?d).DS_Store\n(?d)Desktop.ini\n(?d)Icon\r");
}

TEST_F(Folders, SyncServiceTakesIdAndLabelFromTheLastQualifyingPeer) {
    ASSERT_TRUE(run({service(5, "mine",
                             {peer(2, "first", 1, "m1"), peer(1, "paused", 2, "m2"),
                              peer(3, "last", 3, "m3"), peer(0, "off", 4, "m4")})}));
    auto folders = config->folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].id, "last");
    EXPECT_EQ(folders[0].label, "peer last");
    EXPECT_EQ(folders[0].path, dataDir + "/mine.cloud.test");
    EXPECT_EQ(folders[0].devices, (std::vector<DeviceID>{idOf(9), idOf(1), idOf(3)}));
    auto devices = config->devices();
    ASSERT_EQ(devices.size(), 3u);  // self, m1, m3
    EXPECT_EQ(devices[2].name, "m3");
}

TEST_F(Folders, SyncServiceWithoutQualifyingPeersGetsNoFolder) {
    ASSERT_TRUE(run({service(10, "lonely", {peer(0, "a", 1, "m1"), peer(1, "b", 2, "m2")}),
                     service(7, "files", {peer(2, "c", 3, "m3")})}));
    auto folders = config->folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].id, "files");
    EXPECT_EQ(config->devices().size(), 2u);
    EXPECT_FALSE(fs::exists(dataDir + "/lonely.cloud.test"));
}

TEST_F(Folders, MalformedPeerIdAbortsTheWholeOperation) {
    auto bad = peer(2, "x", 1, "m1");
    bad.SyncthingPeerId = "NOT-A-DEVICE-ID";
    auto r = run({service(7, "before", {}), service(7, "broken", {bad}), service(7, "after", {})});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("device ID invalid"), std::string::npos);
    auto folders = config->folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].id, "before");
}

TEST_F(Folders, OlderFolderIsMovedUnlessTheNewOneExists) {
    fs::create_directories(dataDir + "/moved");
    writeFile(dataDir + "/moved/file.txt", "keep me");
    fs::create_directories(dataDir + "/both");
    fs::create_directories(dataDir + "/both.cloud.test");
    ASSERT_TRUE(run({service(7, "moved", {}), service(7, "both", {})}));
    EXPECT_FALSE(fs::exists(dataDir + "/moved"));
    EXPECT_EQ(*readFile(dataDir + "/moved.cloud.test/file.txt"), "keep me");
    EXPECT_TRUE(fs::exists(dataDir + "/both"));
    EXPECT_TRUE(fs::exists(dataDir + "/both.cloud.test/.stignore"));
}

TEST_F(Folders, EditedIgnoreFileIsRewrittenAndDiskFailuresDoNotStopTheRun) {
    fs::create_directories(dataDir + "/docs.cloud.test");
    writeFile(dataDir + "/docs.cloud.test/.stignore", "my own patterns, much longer than before\n");
    // A file where the folder should be: the folder cannot be created.
    writeFile(dataDir + "/blocked.cloud.test", "in the way");
    ASSERT_TRUE(run({service(7, "docs", {}), service(7, "blocked", {}), service(7, "fine", {})}));
    EXPECT_EQ(*readFile(dataDir + "/docs.cloud.test/.stignore"), std::string(kStIgnore));
    EXPECT_EQ(config->folders().size(), 3u);  // the blocked one stays configured
    EXPECT_TRUE(fs::exists(dataDir + "/fine.cloud.test/.stfolder"));
}

TEST_F(Folders, SubdomainsThatWouldLeaveTheDataDirectoryAreSkipped) {
    ASSERT_TRUE(run({service(7, "../escape", {}), service(7, "ok", {})}));
    auto folders = config->folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].id, "ok");
    EXPECT_FALSE(fs::exists(fs::path(dataDir).parent_path() / "escape.cloud.test"));
}

}  // namespace
}  // namespace corvelle::service
