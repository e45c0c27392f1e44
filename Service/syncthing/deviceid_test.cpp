#include "Service/syncthing/deviceid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace corvelle::service {
namespace {

// A device ID as the engine itself printed it for a certificate with this digest.
constexpr uint8_t kDigest[32] = {0x1f, 0xc9, 0x78, 0xc7, 0xc2, 0xcd, 0xa9, 0x1f, 0x94, 0xdf, 0x9c,
                                 0xfd, 0xa9, 0x92, 0xe2, 0x8d, 0x24, 0xf6, 0x72, 0xc0, 0xd3, 0x5f,
                                 0xb8, 0xd4, 0xcf, 0xe2, 0x5b, 0x1f, 0xa3, 0x13, 0x3f, 0x66};
constexpr const char* kText = "D7EXRR6-CZWUR7Z-FG7TT62-TEXCRUM-SPM4WA2-NP3RVGZ-P4JNR7I-YTH5TAH";

DeviceID digest() {
    DeviceID id;
    std::copy(std::begin(kDigest), std::end(kDigest), id.begin());
    return id;
}

TEST(DeviceId, TextFormMatchesTheEngine) {
    EXPECT_EQ(deviceIdString(digest()), kText);
    auto back = parseDeviceId(kText);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, digest());
}

TEST(DeviceId, LenientSpellingsParse) {
    for (std::string text :
         {std::string("d7exrr6-czwur7z-fg7tt62-texcrum-spm4wa2-np3rvgz-p4jnr7i-yth5tah"),
          std::string("D7EXRR6CZWUR7ZFG7TT62TEXCRUMSPM4WA2NP3RVGZP4JNR7IYTH5TAH"),
          std::string("D7EXRR6 CZWUR7Z FG7TT62 TEXCRUM SPM4WA2 NP3RVGZ P4JNR7I YTH5TAH"),
          // 52 characters without check characters
          std::string("D7EXRR6CZWUR7FG7TT62TEXCRUSPM4WA2NP3RVGP4JNR7IYTH5TA")}) {
        auto id = parseDeviceId(text);
        ASSERT_TRUE(id) << text << ": " << id.error().message();
        EXPECT_EQ(*id, digest()) << text;
    }
}

TEST(DeviceId, MalformedIdsAreRejected) {
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", "incorrect length"},
        {"D7EXRR6-CZWUR7Z", "incorrect length"},
        // one check character changed
        {"D7EXRR6-CZWUR7A-FG7TT62-TEXCRUM-SPM4WA2-NP3RVGZ-P4JNR7I-YTH5TAH", "check character"},
        // one data character changed
        {"D7EXRR7-CZWUR7Z-FG7TT62-TEXCRUM-SPM4WA2-NP3RVGZ-P4JNR7I-YTH5TAH", "check character"},
        {"D7EXRR!-CZWUR7Z-FG7TT62-TEXCRUM-SPM4WA2-NP3RVGZ-P4JNR7I-YTH5TAH", "invalid character"},
    };
    for (const auto& c : cases) {
        auto id = parseDeviceId(c.text);
        ASSERT_FALSE(id) << c.text;
        EXPECT_NE(id.error().message().find(c.error), std::string::npos) << id.error().message();
    }
}

TEST(DeviceId, FromCertificateFiles) {
    char dir[] = "/tmp/corvelle-cert-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=syncthing -keyout " +
        d + "/key.pem -out " + d + "/cert.pem 2>/dev/null && openssl x509 -in " + d +
        "/cert.pem -outform DER | sha256sum | cut -c1-64 > " + d + "/digest";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto id = deviceIdFromFiles(d + "/cert.pem", d + "/key.pem");
    ASSERT_TRUE(id) << id.error().message();
    std::ifstream in(d + "/digest");
    std::string hex;
    in >> hex;
    char buf[3] = {0};
    for (size_t i = 0; i < 32; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", (*id)[i]);
        EXPECT_EQ(hex.substr(i * 2, 2), buf);
    }
    EXPECT_FALSE(deviceIdFromFiles(d + "/missing.pem", d + "/key.pem"));
    EXPECT_FALSE(deviceIdFromFiles(d + "/key.pem", d + "/key.pem"));
    std::system(("rm -rf " + d).c_str());
}

}  // namespace
}  // namespace corvelle::service
