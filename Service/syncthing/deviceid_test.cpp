#include "Service/syncthing/deviceid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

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

// Key pairs of every kind made by the openssl tool in a scratch directory:
// <name>.crt, <name>.key (PEM) and <name>.der (the key's DER), plus
// <name>.digest, the SHA-256 of the certificate's DER as sha256sum prints it.
class KeyPairs : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char dir[] = "/tmp/corvelle-cert-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::string script = "set -e; cd " + dir_ + R"(
pair() { n=$1; shift; openssl req -x509 -newkey "$@" -nodes -days 1 -subj /CN=syncthing -keyout "$n.key" -out "$n.crt" 2>/dev/null; }
pair ec256 ec -pkeyopt ec_paramgen_curve:P-256
pair ec384 ec -pkeyopt ec_paramgen_curve:P-384
pair rsa rsa:2048
pair other-rsa rsa:2048
pair ed ed25519
pair other-ed ed25519
# The engine writes its P-384 key as "EC PRIVATE KEY".
openssl ec -in ec384.key -out ec384.key.tmp 2>/dev/null && mv ec384.key.tmp ec384.key
openssl rsa -traditional -in other-rsa.key -out other-rsa.key.tmp 2>/dev/null && mv other-rsa.key.tmp other-rsa.key
cp ec256.crt nopoint.crt
openssl ec -no_public -in ec256.key -out nopoint.key 2>/dev/null
# A key that needs a passphrase is refused, never asked for one.
openssl pkcs8 -topk8 -in ed.key -out sealed.pem -passout pass:secret 2>/dev/null
for k in *.key; do sed '1d;$d' "$k" | base64 -d > "${k%.key}.der"; done
for c in *.crt; do openssl x509 -in "$c" -outform DER | sha256sum | cut -c1-64 > "${c%.crt}.digest"; done
)";
        ASSERT_EQ(std::system(script.c_str()), 0);
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }

    static std::string path(const std::string& name) { return dir_ + "/" + name; }
    static std::string read(const std::string& name) {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::string certDer(const std::string& pair) {
        std::system(("openssl x509 -in " + path(pair + ".crt") + " -outform DER -out " +
                     path(pair + ".crt.der"))
                        .c_str());
        return read(pair + ".crt.der");
    }
    static std::string keyType(const std::string& pair) {
        auto pem = read(pair + ".key");
        auto begin = pem.find("-----BEGIN ") + 11;
        return pem.substr(begin, pem.find("-----", begin) - begin);
    }
    static std::string hex(const DeviceID& id) {
        std::string out;
        char buf[3];
        for (uint8_t b : id) {
            std::snprintf(buf, sizeof buf, "%02x", b);
            out += buf;
        }
        return out;
    }

    static inline std::string dir_;
};

TEST_F(KeyPairs, IdIsTheDigestOfTheCertificateAndTheKeyMustBelongToIt) {
    struct Case {
        std::string cert, key;
        std::optional<bool> told;  // what the encodings alone tell
        bool belongs;
    } cases[] = {
        {"ec256", "ec256", true, true},          // PKCS #8 EC
        {"ec384", "ec384", true, true},          // SEC 1, as the engine writes it
        {"rsa", "rsa", true, true},              // PKCS #8 RSA
        {"other-rsa", "other-rsa", true, true},  // PKCS #1
        {"ed", "ed", std::nullopt, true},
        {"nopoint", "nopoint", std::nullopt, true},
        {"ec256", "ec384", false, false},  // another curve
        {"ec384", "ec256", false, false},
        {"rsa", "other-rsa", false, false},
        {"other-rsa", "rsa", false, false},
        {"ec256", "rsa", false, false},
        {"ed", "other-ed", std::nullopt, false},
        {"ec384", "nopoint", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + " with the key of " + c.key);
        EXPECT_EQ(keyMatchesCertificate(certDer(c.cert), keyType(c.key), read(c.key + ".der")),
                  c.told);
        auto id = deviceIdFromFiles(path(c.cert + ".crt"), path(c.key + ".key"));
        if (c.belongs) {
            ASSERT_TRUE(id) << id.error().message();
            EXPECT_EQ(hex(*id) + "\n", read(c.cert + ".digest"));
        } else {
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error().message(), "tls: private key does not match public key");
        }
    }
}

TEST_F(KeyPairs, FilesWithoutACertificateOrAKeyFail) {
    struct Case {
        std::string cert, key, error;
    } cases[] = {
        {"missing.crt", "ec256.key", "open "},
        {"ec256.crt", "missing.key", "open "},
        {"ec256.key", "ec256.key", "tls: failed to find any PEM data in certificate input"},
        {"ec256.crt", "ec256.crt", "tls: failed to find any PEM data in key input"},
        {"ed.crt", "sealed.pem", "tls: failed to find any PEM data in key input"},
    };
    for (const auto& c : cases) {
        auto id = deviceIdFromFiles(path(c.cert), path(c.key));
        ASSERT_FALSE(id) << c.cert << " " << c.key;
        EXPECT_TRUE(id.error().message().starts_with(c.error)) << id.error().message();
    }
}

TEST_F(KeyPairs, DamagedEncodingsAreLeftToTheLibrary) {
    std::string cert = certDer("ec256");
    std::string key = read("ec256.der");
    std::string type = keyType("ec256");
    for (size_t cut : {size_t(0), size_t(1), size_t(10), cert.size() / 2, cert.size() - 1})
        EXPECT_EQ(keyMatchesCertificate(cert.substr(0, cut), type, key), std::nullopt) << cut;
    for (size_t cut : {size_t(0), size_t(3), key.size() / 2, key.size() - 1})
        EXPECT_EQ(keyMatchesCertificate(cert, type, key.substr(0, cut)), std::nullopt) << cut;
    EXPECT_EQ(keyMatchesCertificate(cert + "x", type, key), std::nullopt);
    EXPECT_EQ(keyMatchesCertificate(cert, "DSA PRIVATE KEY", key), std::nullopt);
}

}  // namespace
}  // namespace corvelle::service
