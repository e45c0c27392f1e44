/*
 * Signs and checks compact JSON Web Tokens with HMAC-SHA256. Signing encodes the claims, joins
 * them to a fixed header by a dot and appends the HMAC of that text. Both ways of checking run the
 * same steps in order, signature, claims, expiry, and return the first failure. One decodes the
 * claims anew and returns them whole; the other keeps just the values it needs in a small map that
 * threads share under a mutex.
 */
#include "Process/filemanager/http/token.h"

#include <nettle/hmac.h>
#include <openssl/crypto.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>

#include "common/json.h"

namespace corvelle::fm::http {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The header every token of ours carries, {"alg":"HS256","typ":"JWT"}.
constexpr std::string_view kHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// Maps a byte to its 6-bit value: 'A' gives 0, '-' 62 and '_' 63. Other bytes, '=' padding among
// them, stay at -1, which the decoder takes as an error.
constexpr std::array<int8_t, 256> kSextets = [] {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}();

// HMAC-SHA256 from Nettle rather than OpenSSL's EVP layer: one HMAC through
// EVP wakes the provider machinery, about 2 MiB of resident code for a server
// that only ever signs tokens. The keyed state is made once per thread and
// key and copied for each use, so the key is not hashed again per request.
std::string hmacSha256(std::string_view key, std::string_view data) {
    struct Keyed {
        std::string key;
        hmac_sha256_ctx ctx;
        bool ready = false;
    };
    thread_local Keyed keyed;
    // The ready flag tells an unused state from one set with an empty key, as the key strings are
    // equal in both cases.
    if (!keyed.ready || keyed.key != key) {
        hmac_sha256_set_key(&keyed.ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
        keyed.key = key;
        keyed.ready = true;
    }
    // Updating and finishing change the state, so they work on a copy.
    hmac_sha256_ctx ctx = keyed.ctx;
    hmac_sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    std::string out(SHA256_DIGEST_SIZE, '\0');
    hmac_sha256_digest(&ctx, out.size(), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

// A token split into its three parts, with a valid header and signature.
struct Signed {
    std::string_view payload;  // still encoded
};

Result<Signed> checkSignature(std::string_view token, std::string_view key) {
    // For "aa.bb.cc" first is 2 and second is 5: the payload is the 2 characters from 3, the
    // signature starts at 6. A missing or a third dot is refused.
    auto first = token.find('.');
    auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos ||
        token.find('.', second + 1) != std::string_view::npos) {
        return fail("token: not a compact JSON Web Token");
    }
    // Our own header is recognised by its encoded text. One with other key order or spacing is
    // parsed instead, and passes if its alg is HS256.
    if (token.substr(0, first) != kHeader) {
        auto headerText = unbase64url(token.substr(0, first));
        if (!headerText)
            return fail(headerText.error());
        auto header = json::parse(*headerText);
        if (!header || !header->is_object() || !header->contains("alg") ||
            (*header)["alg"] != "HS256") {
            return fail("token: signing method is not HS256");
        }
    }
    auto signature = unbase64url(token.substr(second + 1));
    if (!signature)
        return fail(signature.error());
    std::string expected = hmacSha256(key, token.substr(0, second));
    // The sizes must be compared first, as CRYPTO_memcmp reads expected.size() bytes from both
    // sides.
    if (signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return fail("token: signature is invalid");
    }
    return Signed{token.substr(first + 1, second - first - 1)};
}

Result<nlohmann::json> decodeClaims(std::string_view payload) {
    auto payloadText = unbase64url(payload);
    if (!payloadText)
        return fail(payloadText.error());
    auto claims = json::parse(*payloadText);
    if (!claims || !claims->is_object())
        return fail("token: malformed claims");
    return claims;
}

// What the checks need of the claims: their expiry and the user's ID.
struct Claims {
    std::optional<double> exp;
    std::optional<uint64_t> userId;

    // A value that is missing or of another type leaves its field empty. An empty exp is refused
    // later by checkExpiry; an empty userId is passed on to the caller.
    explicit Claims(const nlohmann::json& claims) {
        if (auto it = claims.find("exp"); it != claims.end() && it->is_number())
            exp = it->get<double>();
        auto user = claims.find("user");
        if (user != claims.end() && user->is_object()) {
            auto id = user->find("id");
            if (id != user->end() && id->is_number_unsigned())
                userId = id->get<uint64_t>();
        }
    }
};

Result<> checkExpiry(const std::optional<double>& exp, int64_t now) {
    if (!exp)
        return fail("token: no expiry");
    if (*exp <= static_cast<double>(now))
        return fail("token: token is expired");
    return {};
}

}  // namespace

std::string base64url(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        // The low bits of buffer still await output; older ones above them are masked off. "f"
        // (0x66) emits 25, 'Z', and leaves the bits 10, which are filled up on the right to 32,
        // 'g'.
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
    out.reserve(text.size() * 3 / 4);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int sextet = kSextets[static_cast<unsigned char>(c)];
        if (sextet < 0)
            return fail("token: illegal base64 data");
        buffer = (buffer << 6) | static_cast<uint32_t>(sextet);
        bits += 6;
        if (bits >= 8) {
            out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    // A length of 4n+1 leaves 6 bits, too few for a byte. Otherwise 0, 2 or 4 bits remain and must
    // be zero: "Zg" gives "f", but "Zh" leaves 0001 and is refused, so each byte string has one
    // spelling.
    if (bits >= 6 || (buffer & ((1u << bits) - 1)) != 0) {
        return fail("token: illegal base64 data");
    }
    return out;
}

// Adds no claims of its own: without an "exp" the token is signed, yet the checks below refuse it.
std::string signToken(const json::Ordered& claims, std::string_view key) {
    std::string input = std::string(kHeader) + "." + base64url(json::write(claims));
    return input + "." + base64url(hmacSha256(key, input));
}

Result<nlohmann::json> verifyToken(std::string_view token, std::string_view key, int64_t now) {
    auto checked = checkSignature(token, key);
    if (!checked)
        return fail(checked.error());
    auto claims = decodeClaims(checked->payload);
    if (!claims)
        return fail(claims.error());
    CORVELLE_TRY(checkExpiry(Claims(*claims).exp, now));
    return claims;
}

Result<std::optional<uint64_t>> verifyTokenUser(std::string_view token, std::string_view key,
                                                int64_t now) {
    auto checked = checkSignature(token, key);
    if (!checked)
        return fail(checked.error());
    // The claims of the tokens seen lately, by their encoded form: a signed
    // payload always decodes the same.
    static std::mutex mutex;
    static std::map<std::string, Claims, std::less<>> recent;
    std::optional<Claims> known;
    {
        // The entry is copied out, since another thread may clear the map once the lock is
        // released.
        std::lock_guard lock(mutex);
        if (auto it = recent.find(checked->payload); it != recent.end())
            known = it->second;
    }
    if (!known) {
        // Decoding runs without the lock. If two threads decode the same payload, the second
        // emplace changes nothing, and both hold equal values.
        auto claims = decodeClaims(checked->payload);
        if (!claims)
            return fail(claims.error());
        known.emplace(*claims);
        std::lock_guard lock(mutex);
        if (recent.size() >= 64)
            recent.clear();
        recent.emplace(std::string(checked->payload), *known);
    }
    // Expiry is compared on each call, for remembered claims too, so a token found in the map
    // still lapses on time.
    CORVELLE_TRY(checkExpiry(known->exp, now));
    return known->userId;
}

}  // namespace corvelle::fm::http
