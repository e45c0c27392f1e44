/*
 * Checks signing and verification against each other, against a published example and against
 * signatures made with OpenSSL's HMAC. The time is passed in as a plain number, so expiry is
 * tested to the second without a clock. Refused tokens are built by taking a good one apart and
 * replacing single parts, and the user lookup is run beside the full check to show that both
 * accept the same tokens.
 */
#include "Process/filemanager/http/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

namespace corvelle::fm::http {
namespace {

// Only exp matters to the checks; iat is never read, so its value of -6200 for an exp of 1000 does
// no harm.
json::Ordered claims(int64_t exp) {
    json::Ordered c;
    c["user"] = {{"id", 1}};
    c["exp"] = exp;
    c["iat"] = exp - 7200;
    c["iss"] = "Quorrel";
    return c;
}

TEST(Token, SignedTokenVerifiesUntilItsExpiry) {
    std::string token = signToken(claims(1000), "key");
    EXPECT_EQ(token.substr(0, token.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
    auto ok = verifyToken(token, "key", 999);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ((*ok)["user"]["id"], 1);
    // "exp" must be later than now: equal is expired.
    EXPECT_FALSE(verifyToken(token, "key", 1000));
}

// The HS256 example of RFC 7515, appendix A.1: a token signed elsewhere.
TEST(Token, VerifiesAKnownSignature) {
    // The key is binary and given in base64url, so it has to be decoded before use. The token's
    // header is not spelled like ours, which takes the check through the parsing of the header.
    auto key = unbase64url(
        "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
    ASSERT_TRUE(key);
    std::string token =
        "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
        "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cn"
        "VlfQ."
        "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    auto ok = verifyToken(token, *key, 1300819379);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ((*ok)["iss"], "joe");
    // Without its first byte the key yields another HMAC, so the same token at the same time is
    // refused.
    EXPECT_FALSE(verifyToken(token, key->substr(1), 1300819379));
}

TEST(Token, RefusedForms) {
    std::string good = signToken(claims(1000), "key");
    auto parts = [&](int i) {
        size_t a = good.find('.'), b = good.find('.', a + 1);
        return i == 0   ? good.substr(0, a)
               : i == 1 ? good.substr(a + 1, b - a - 1)
                        : good.substr(b + 1);
    };
    // The trailing dot leaves an empty third part: the form is still complete, and it is the
    // header check that refuses the token.
    std::string noneAlg = base64url(R"({"alg":"none","typ":"JWT"})") + "." + parts(1) + ".";
    std::string hs512 =
        base64url(R"({"alg":"HS512","typ":"JWT"})") + "." + parts(1) + "." + parts(2);
    // The signature still belongs to the old payload, so neither the new id nor the later exp gets
    // through.
    std::string tamperedPayload =
        parts(0) + "." + base64url(R"({"user":{"id":2},"exp":99999999999})") + "." + parts(2);
    struct Case {
        const char* name;
        std::string token;
        std::string key;
    } cases[] = {
        {"other key", good, "other"},
        {"alg none", noneAlg, "key"},
        {"other alg", hs512, "key"},
        {"tampered payload", tamperedPayload, "key"},
        {"two parts", parts(0) + "." + parts(1), "key"},
        {"four parts", good + ".x", "key"},
        {"not base64", "!!!." + parts(1) + "." + parts(2), "key"},
        {"empty", "", "key"},
    };
    // At time 0 neither exp, 1000 or 99999999999, has passed, so expiry cannot be what refuses a
    // case.
    for (const auto& c : cases)
        EXPECT_FALSE(verifyToken(c.token, c.key, 0)) << c.name;
}

TEST(Token, UserOfAValidToken) {
    auto withUser = [](nlohmann::json user, int64_t exp) {
        json::Ordered c;
        c["user"] = user;
        c["exp"] = exp;
        return signToken(c, "key");
    };
    std::string ours = withUser({{"id", 5}}, 1000);
    // A header of another form than ours, signed: read, and accepted.
    std::string input = base64url(R"({"typ":"JWT","alg":"HS256"})") +
                        ours.substr(ours.find('.'), ours.rfind('.') - ours.find('.'));
    // signToken writes just its own header, so this token is signed with OpenSSL directly. The
    // input is the new header plus the dot and payload of ours; HMAC stores the length it wrote in
    // macLength, and only that many bytes are encoded.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha256(), "key", 3, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
         mac, &macLength);
    std::string otherHeader =
        input + "." + base64url(std::string(reinterpret_cast<char*>(mac), macLength));
    // The order counts: the first case puts the claims into the map of verifyTokenUser, and the
    // next three meet them there. A later time or another key must still be refused. The token
    // with the other header has the same payload and so shares that entry.
    struct Case {
        const char* name;
        std::string token;
        std::string key;
        int64_t now;
        bool valid;
        std::optional<uint64_t> id;
    } cases[] = {
        {"id", ours, "key", 999, true, 5},
        {"same token again", ours, "key", 999, true, 5},
        {"expired since", ours, "key", 1000, false, std::nullopt},
        {"other key", ours, "other", 999, false, std::nullopt},
        {"header of another form", otherHeader, "key", 999, true, 5},
        {"header of another form, other key", otherHeader, "other", 999, false, std::nullopt},
        {"negative id", withUser({{"id", -5}}, 1000), "key", 999, true, std::nullopt},
        {"text id", withUser({{"id", "5"}}, 1000), "key", 999, true, std::nullopt},
        {"user not an object", withUser(5, 1000), "key", 999, true, std::nullopt},
        {"no expiry", signToken(json::Ordered{{"user", {{"id", 5}}}}, "key"), "key", 0, false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto user = verifyTokenUser(c.token, c.key, c.now);
        EXPECT_EQ(bool(user), c.valid) << c.name;
        EXPECT_EQ(bool(verifyToken(c.token, c.key, c.now)), c.valid) << c.name;
        // A refused token has no id to compare; reading the result is allowed only on success.
        if (user && c.valid) {
            EXPECT_EQ(*user, c.id) << c.name;
        }
    }
}

TEST(Token, Base64UrlRoundTrip) {
    // "f" to "foob" leave 2, 4, 0 and 2 bits over after the last full sextet, which covers each
    // way an encoding can end.
    for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00\x01"}) {
        auto back = unbase64url(base64url(s));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }
    EXPECT_FALSE(unbase64url("a"));  // a lone sextet is no byte
}

}  // namespace
}  // namespace corvelle::fm::http
