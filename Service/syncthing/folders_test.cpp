#include "Service/syncthing/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "common/log.h"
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
        logPath = dataDir + ".log";
        logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(logFd, 0);
        log::standard().setOutput(logFd);
        log::standard().setForm(log::Logger::Form::Text);
    }
    void TearDown() override {
        log::standard().setOutput(2);
        log::standard().setForm(log::Logger::Form::Auto);
        ::close(logFd);
        fs::remove(logPath);
        fs::remove_all(dataDir);
    }

    void run(const std::vector<cloud::Service>& list) {
        std::vector<const cloud::Service*> ptrs;
        for (const auto& s : list)
            ptrs.push_back(&s);
        setSyncthingFoldersAndDevices(*config, {"self-mc", idOf(9), dataDir, ".cloud.test"}, ptrs);
    }

    // A folder the engine's configuration already holds.
    void known(std::string id, std::string path) {
        config->setFolder({std::move(id), "", std::move(path), {idOf(9)}});
    }

    std::string logText() { return readFile(logPath).value_or(""); }

    std::string dataDir;
    std::unique_ptr<JsonConfig> config;
    std::string logPath;
    int logFd = -1;
};

TEST_F(Folders, FileServiceWithoutPeersIsSharedWithNoOtherDevice) {
    run({service(7, "docs", {})});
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
    run({service(5, "mine",
                 {peer(2, "first", 1, "m1"), peer(1, "paused", 2, "m2"), peer(3, "last", 3, "m3"),
                  peer(0, "off", 4, "m4")})});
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
    run({service(10, "lonely", {peer(0, "a", 1, "m1"), peer(1, "b", 2, "m2")}),
         service(7, "files", {peer(2, "c", 3, "m3")})});
    auto folders = config->folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].id, "files");
    EXPECT_EQ(config->devices().size(), 2u);
    EXPECT_FALSE(fs::exists(dataDir + "/lonely.cloud.test"));
}

class UnusablePeerId : public Folders, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnusablePeerId, LeavesThatPeerOutAndConfiguresEverythingElse) {
    auto bad = peer(2, "bad-sub", 1, "bad-machine");
    bad.SyncthingPeerId = GetParam();
    run({service(7, "before", {}), service(7, "broken", {bad, peer(2, "good", 2, "m2")}),
         service(10, "mine", {peer(2, "ok", 3, "m3"), bad}), service(7, "after", {})});
    auto folders = config->folders();
    ASSERT_EQ(folders.size(), 4u);
    EXPECT_EQ(folders[0].id, "before");
    EXPECT_EQ(folders[1].id, "broken");
    EXPECT_EQ(folders[1].devices, (std::vector<DeviceID>{idOf(9), idOf(2)}));
    // A sync folder keeps the ID the last qualifying peer gives it, usable
    // device ID or not, so the ID does not change once the peer's is known.
    EXPECT_EQ(folders[2].id, "bad-sub");
    EXPECT_EQ(folders[2].devices, (std::vector<DeviceID>{idOf(9), idOf(3)}));
    EXPECT_EQ(folders[3].id, "after");
    EXPECT_TRUE(fs::is_directory(dataDir + "/broken.cloud.test/.stfolder"));
    std::vector<std::string> names;
    for (const auto& d : config->devices())
        names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"self-mc", "m2", "m3"}));
    auto text = logText();
    EXPECT_NE(text.find("level=warning msg=\"setServices parse device id from string error\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("machine_code=bad-machine"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnusablePeerId,
    ::testing::Values("NOT-A-DEVICE-ID", "",
                      // The last check character changed.
                      "D7EXRR6-CZWUR7Z-FG7TT62-TEXCRUM-SPM4WA2-NP3RVGZ-P4JNR7I-YTH5TAA"));

// Known to the engine, a folder whose directory or marker is gone stays as it
// is: made anew and empty, the engine would delete every file on every peer.
TEST_F(Folders, OnlyFoldersNewToTheEngineGetTheirDirectoryAndMarkerMade) {
    std::string gone = dataDir + "/gone.cloud.test";
    std::string renamed = dataDir + "/renamed.cloud.test";
    std::string unmounted = dataDir + "/unmounted.cloud.test";
    std::string intact = dataDir + "/intact.cloud.test";
    known("gone", gone);
    known("old-folder-id", renamed + "/");  // known by its path only
    known("unmounted", unmounted);
    known("intact", intact);
    fs::create_directories(unmounted);  // an empty mount point
    fs::create_directories(intact + "/.stfolder");

    run({service(7, "gone", {}), service(7, "renamed", {}), service(7, "unmounted", {}),
         service(7, "intact", {}), service(7, "fresh", {})});

    std::vector<std::string> ids;
    for (const auto& f : config->folders())
        ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"gone", "renamed", "unmounted", "intact", "fresh"}));
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(renamed));
    EXPECT_TRUE(fs::is_empty(unmounted));
    EXPECT_EQ(*readFile(intact + "/.stignore"), std::string(kStIgnore));
    EXPECT_TRUE(fs::is_directory(dataDir + "/fresh.cloud.test/.stfolder"));
    EXPECT_TRUE(fs::exists(dataDir + "/fresh.cloud.test/.stignore"));

    auto text = logText();
    for (const auto& path : {gone, renamed}) {
        EXPECT_NE(text.find("level=error msg=\"setServices sync folder missing, left missing\""
                            " error=\"stat " +
                            path + ": no such file or directory\" path=" + path + "\n"),
                  std::string::npos)
            << text;
    }
    EXPECT_NE(text.find("msg=\"setServices sync folder marker missing, left missing\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("path=" + unmounted), std::string::npos) << text;
}

TEST_F(Folders, FolderMadeOnceIsNotMadeAgainAfterItVanished) {
    run({service(7, "docs", {})});
    std::string dir = dataDir + "/docs.cloud.test";
    ASSERT_TRUE(fs::is_directory(dir + "/.stfolder"));
    fs::remove_all(dir);
    run({service(7, "docs", {})});  // the next start or reload, on what the first left
    EXPECT_FALSE(fs::exists(dir));
    ASSERT_EQ(config->folders().size(), 1u);
}

TEST_F(Folders, OlderFolderIsMovedUnlessTheNewOneExists) {
    fs::create_directories(dataDir + "/moved");
    writeFile(dataDir + "/moved/file.txt", "keep me");
    fs::create_directories(dataDir + "/both");
    fs::create_directories(dataDir + "/both.cloud.test");
    run({service(7, "moved", {}), service(7, "both", {})});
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
    run({service(7, "docs", {}), service(7, "blocked", {}), service(7, "fine", {})});
    EXPECT_EQ(*readFile(dataDir + "/docs.cloud.test/.stignore"), std::string(kStIgnore));
    EXPECT_EQ(config->folders().size(), 3u);  // the blocked one stays configured
    EXPECT_TRUE(fs::exists(dataDir + "/fine.cloud.test/.stfolder"));
}

TEST_F(Folders, SubdomainsThatWouldLeaveTheDataDirectoryAreSkipped) {
    run({service(7, "../escape", {}), service(7, "ok", {})});
    auto folders = config->folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].id, "ok");
    EXPECT_FALSE(fs::exists(fs::path(dataDir).parent_path() / "escape.cloud.test"));
}

}  // namespace
}  // namespace corvelle::service
