/*
 * Exercises both forms of the configuration through the same cycle: parse a document, clear its
 * folders and devices, set new managed values, then inspect the result. The XML half reads values
 * back through the getters and searches the text after a second parse, while the JSON half parses
 * the output again and looks at individual keys. Shared helpers supply the device IDs and network
 * options. Malformed documents must come back as failed results in both forms.
 */
#include "Service/syncthing/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvelle::service {
namespace {

// Repeats one byte through the whole ID, so different arguments give different devices and the
// same argument gives the same one.
DeviceID idOf(uint8_t b) {
    DeviceID id{};
    id.fill(b);
    return id;
}

// The nested folder and device under defaults reuse the names of the top-level entries, so code
// that matched them at any depth would be noticed.
const char* kXml = R"(<configuration version="36">
    <folder id="old" label="Old" path="/x/old" type="sendreceive"><filesystemType>basic</filesystemType></folder>
    <device id="AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA" name="old"><address>dynamic</address></device>
    <gui enabled="true" tls="false">
        <address>127.0.0.1:8384</address>
        <apikey>KEY123</apikey>
        <theme>dark</theme>
    </gui>
    <ldap></ldap>
    <options>
        <listenAddress>default</listenAddress>
        <globalAnnounceServer>default</globalAnnounceServer>
        <natEnabled>false</natEnabled>
        <autoUpgradeIntervalH>12</autoUpgradeIntervalH>
        <stunServer>default</stunServer>
        <unknownFutureOption attr="1">kept</unknownFutureOption>
    </options>
    <defaults><folder id="" path="~"><device id="AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA"></device></folder></defaults>
</configuration>
)";

// Each value differs from the XML sample, for example interval 0 against 12, so a setter that did
// nothing would fail the comparisons. The lists are compared as vectors, so order counts too.
const NetworkOptions kOptions = {
    {"tcp://0.0.0.0:22000", "quic://0.0.0.0:22000", "relay://r:22067/?id=R"},
    {"https://d:8443/?id=D"},
    {"d:3478"},
    0};

TEST(XmlConfig, ManagedPartsChangeAndEverythingElseIsCarriedThrough) {
    auto config = XmlConfig::parse(kXml);
    ASSERT_TRUE(config) << config.error().message();
    auto& c = **config;
    EXPECT_EQ(c.guiAddress(), "127.0.0.1:8384");
    EXPECT_EQ(c.apiKey(), "KEY123");
    // Set before the clearing, so the later option checks also show that clearing leaves the
    // options alone.
    c.setOptions(kOptions);
    c.clearFoldersAndDevices();
    EXPECT_TRUE(c.folders().empty());
    EXPECT_TRUE(c.devices().empty());
    c.setDevice({idOf(1), "self"});
    c.setDevice({idOf(2), "peer"});
    c.setDevice({idOf(1), "self again"});  // same ID: replaced in place
    c.setFolder({"f1", "One", "/data/f1", {idOf(1), idOf(2)}});
    // The device list shrinks from two to one, which tells a full replacement from a merge with
    // the earlier entry.
    c.setFolder({"f1", "One later", "/data/f1b", {idOf(1)}});

    auto devices = c.devices();
    // Stops the test on a wrong count, since indexing a shorter vector below would be undefined.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "self again");
    EXPECT_EQ(devices[1].name, "peer");
    auto folders = c.folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].label, "One later");
    EXPECT_EQ(folders[0].devices.size(), 1u);
    auto o = c.options();
    EXPECT_EQ(o.listenAddresses, kOptions.listenAddresses);
    EXPECT_EQ(o.globalAnnounceServers, kOptions.globalAnnounceServers);
    EXPECT_EQ(o.stunServers, kOptions.stunServers);
    EXPECT_EQ(o.autoUpgradeIntervalH, 0);

    // Round trip through text keeps what we do not manage.
    auto again = XmlConfig::parse(c.text());
    ASSERT_TRUE(again);
    std::string text = (*again)->text();
    // The last three strings are not in the sample; they come from setFolder. "<ldap" is left open
    // so that either spelling of an empty element matches.
    for (const char* kept :
         {"<theme>dark</theme>", "<natEnabled>false</natEnabled>",
          "<unknownFutureOption attr=\"1\">kept</unknownFutureOption>", "<defaults>", "<ldap",
          "version=\"36\"", "<maxConflicts>-1</maxConflicts>", "ignorePerms=\"true\"",
          "<minDiskFree unit=\"%\">1</minDiskFree>"}) {
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    }
    // This path occurs only in the folder that was cleared.
    EXPECT_EQ(text.find("/x/old"), std::string::npos);
    // The defaults' own device entry is not a configured device.
    EXPECT_EQ((*again)->devices().size(), 2u);
}

TEST(XmlConfig, BrokenFilesAreErrors) {
    // In turn: mismatched tags, a well-formed document with the wrong root, and no document.
    EXPECT_FALSE(XmlConfig::parse("<configuration><folder></configuration>"));
    EXPECT_FALSE(XmlConfig::parse("<notconfig/>"));
    EXPECT_FALSE(XmlConfig::parse(""));
    auto missing = XmlConfig::load("/nonexistent/config.xml");
    ASSERT_FALSE(missing);
    // The system's error code must survive, so a caller can tell an absent file from a malformed
    // one.
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST(JsonConfig, ManagedPartsChangeAndEverythingElseIsCarriedThrough) {
    auto config = JsonConfig::parse(R"({"version":36,"folders":[{"id":"old"}],"devices":[],
        "gui":{"address":"127.0.0.1:9999","apiKey":"K","theme":"dark"},
        "options":{"listenAddresses":["default"],"natEnabled":false,"autoUpgradeIntervalH":12},
        "remoteIgnoredDevices":[],"defaults":{"folder":{"id":""}},"future":{"x":[1,2]}})");
    ASSERT_TRUE(config);
    auto& c = **config;
    EXPECT_EQ(c.guiAddress(), "127.0.0.1:9999");
    EXPECT_EQ(c.apiKey(), "K");
    c.clearFoldersAndDevices();
    c.setOptions(kOptions);
    c.setDevice({idOf(3), "m3"});
    c.setFolder({"sub", "Label", "/d/sub.suffix", {idOf(3)}});
    // Comparing parsed values keeps the checks independent of key order and spacing.
    auto j = nlohmann::json::parse(c.text());
    EXPECT_EQ(j["future"], nlohmann::json::parse(R"({"x":[1,2]})"));
    EXPECT_EQ(j["options"]["natEnabled"], false);
    EXPECT_EQ(j["options"]["autoUpgradeIntervalH"], 0);
    EXPECT_EQ(j["gui"]["theme"], "dark");
    ASSERT_EQ(j["folders"].size(), 1u);
    EXPECT_EQ(j["folders"][0]["maxConflicts"], -1);
    // IDs appear in text form: 52 base-32 characters plus 4 check characters, in eight dashed
    // groups of seven.
    EXPECT_EQ(j["folders"][0]["devices"][0]["deviceID"], deviceIdString(idOf(3)));
    EXPECT_EQ(j["devices"][0]["addresses"], nlohmann::json::parse(R"(["dynamic"])"));
    EXPECT_EQ(j["devices"][0]["name"], "m3");
}

TEST(JsonConfig, GarbageIsAnError) {
    // The last three are valid JSON of the wrong shape: an array at the top, an object for folders
    // and an array for gui.
    for (const char* text : {"", "not json", "[]", R"({"folders":{}})", R"({"gui":[]})"}) {
        EXPECT_FALSE(JsonConfig::parse(text)) << text;
    }
}

}  // namespace
}  // namespace corvelle::service
