#include "Process/filemanager/http/token.h"

#include <nettle/hmac.h>
#include <openssl/crypto.h>

namespace corvelle::fm::http {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Nettle rather than OpenSSL's EVP layer: one HMAC through EVP wakes the
// provider machinery, about 2 MiB of resident code for a server that only
// ever signs tokens.
std::string hmacSha256(std::string_view key, std::string_view data) {
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
    hmac_sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    std::string out(SHA256_DIGEST_SIZE, '\0');
    hmac_sha256_digest(&ctx, out.size(), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

}  // namespace

std::string base64url(std::string_view bytes) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            out += kAlphabet[(buffer >> (bits - 6)) & 63];
            bits -= 6;
        }
    }
    if (bits > 0)
        out += kAlphabet[(buffer << (6 - bits)) & 63];
    return out;
}

Result<std::string> unbase64url(std::string_view text) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        auto pos = kAlphabet.find(c);
        if (pos == std::string_view::npos)
            return fail("token: illegal base64 data");
        buffer = (buffer << 6) | static_cast<uint32_t>(pos);
        bits += 6;
        if (bits >= 8) {
            out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    if (bits >= 6 || (buffer & ((1u << bits) - 1)) != 0) {
        return fail("token: illegal base64 data");
    }
    return out;
}

std::string signToken(const json::Ordered& claims, std::string_view key) {
    std::string input =
        base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(json::write(claims));
    return input + "." + base64url(hmacSha256(key, input));
}

Result<nlohmann::json> verifyToken(std::string_view token, std::string_view key, int64_t now) {
    auto first = token.find('.');
    auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos ||
        token.find('.', second + 1) != std::string_view::npos) {
        return fail("token: not a compact JSON Web Token");
    }
    auto headerText = unbase64url(token.substr(0, first));
    if (!headerText)
        return fail(headerText.error());
    auto header = nlohmann::json::parse(*headerText, nullptr, false);
    if (!header.is_object() || !header.contains("alg") || header["alg"] != "HS256") {
        return fail("token: signing method is not HS256");
    }
    auto signature = unbase64url(token.substr(second + 1));
    if (!signature)
        return fail(signature.error());
    std::string expected = hmacSha256(key, token.substr(0, second));
    if (signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return fail("token: signature is invalid");
    }
    auto payloadText = unbase64url(token.substr(first + 1, second - first - 1));
    if (!payloadText)
        return fail(payloadText.error());
    auto claims = nlohmann::json::parse(*payloadText, nullptr, false);
    if (!claims.is_object())
        return fail("token: malformed claims");
    auto exp = claims.find("exp");
    if (exp == claims.end() || !exp->is_number())
        return fail("token: no expiry");
    if (exp->get<double>() <= static_cast<double>(now))
        return fail("token: token is expired");
    return claims;
}

}  // namespace corvelle::fm::http
