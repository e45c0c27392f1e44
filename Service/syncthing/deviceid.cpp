#include "Service/syncthing/deviceid.h"

#include <nettle/base64.h>
#include <nettle/sha2.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/paths.h"

namespace corvelle::service {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int codepoint(char c) {
    auto pos = kAlphabet.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// The engine's Luhn mod-32 variant: the factor starts at 1 with the first character.
char luhn32(std::string_view s) {
    int factor = 1, sum = 0;
    for (char c : s) {
        int addend = factor * codepoint(c);
        factor = factor == 2 ? 1 : 2;
        addend = addend / 32 + addend % 32;
        sum += addend;
    }
    return kAlphabet[static_cast<size_t>((32 - sum % 32) % 32)];
}

std::string base32(const DeviceID& id) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t b : id) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0)
        out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;  // 52 characters for 32 bytes
}

}  // namespace

std::string deviceIdString(const DeviceID& id) {
    std::string plain = base32(id);
    std::string checked;
    for (size_t i = 0; i < 4; ++i) {
        auto group = std::string_view(plain).substr(i * 13, 13);
        checked += group;
        checked += luhn32(group);
    }
    std::string out;
    for (size_t i = 0; i < checked.size(); i += 7) {
        if (!out.empty())
            out += '-';
        out += checked.substr(i, 7);
    }
    return out;
}

Result<DeviceID> parseDeviceId(std::string_view text) {
    std::string s;
    for (char c : text) {
        if (c == '-' || c == ' ')
            continue;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c == '0')
            c = 'O';
        if (c == '1')
            c = 'I';
        if (c == '8')
            c = 'B';
        s += c;
    }
    if (s.size() == 56) {
        std::string plain;
        for (size_t i = 0; i < 4; ++i) {
            auto group = std::string_view(s).substr(i * 14, 13);
            for (char c : group) {
                if (codepoint(c) < 0)
                    return fail("device ID invalid: invalid character");
            }
            if (luhn32(group) != s[i * 14 + 13]) {
                return fail("device ID invalid: check character incorrect");
            }
            plain += group;
        }
        s = plain;
    } else if (s.size() != 52) {
        return fail("device ID invalid: incorrect length");
    }
    DeviceID id{};
    uint32_t buffer = 0;
    int bits = 0;
    size_t n = 0;
    for (char c : s) {
        int v = codepoint(c);
        if (v < 0)
            return fail("device ID invalid: invalid character");
        buffer = (buffer << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            if (n < id.size())
                id[n++] = static_cast<uint8_t>((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    if ((buffer & ((1u << bits) - 1)) != 0)
        return fail("device ID invalid: trailing bits set");
    return id;
}

namespace {

// ---- PEM and DER, as far as telling a key pair apart needs ----

struct PemBlock {
    std::string type;
    std::string der;
};

// The PEM blocks of a file, in order; a block whose body is not base64 is
// skipped, as the engine's own reader does.
std::vector<PemBlock> pemBlocks(std::string_view text) {
    std::vector<PemBlock> blocks;
    constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
    while (true) {
        auto begin = text.find(kBegin);
        if (begin == std::string_view::npos)
            break;
        text.remove_prefix(begin + kBegin.size());
        auto typeEnd = text.find(kDashes);
        auto lineEnd = text.find('\n');
        if (typeEnd == std::string_view::npos || lineEnd == std::string_view::npos ||
            lineEnd < typeEnd)
            continue;
        std::string type(text.substr(0, typeEnd));
        text.remove_prefix(lineEnd + 1);
        auto end = text.find(kEnd);
        if (end == std::string_view::npos)
            break;
        std::string_view body = text.substr(0, end);
        text.remove_prefix(end + kEnd.size());
        if (body.find(':') != std::string_view::npos)
            continue;  // headers (an encrypted key): not ours to read
        std::string der(BASE64_DECODE_LENGTH(body.size()), '\0');
        base64_decode_ctx ctx;
        base64_decode_init(&ctx);
        size_t length = der.size();
        if (base64_decode_update(&ctx, &length, reinterpret_cast<uint8_t*>(der.data()), body.size(),
                                 body.data()) != 1 ||
            base64_decode_final(&ctx) != 1)
            continue;
        der.resize(length);
        blocks.push_back({std::move(type), std::move(der)});
    }
    return blocks;
}

constexpr uint8_t kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06,
                  kSequence = 0x30, kExplicit0 = 0xa0, kExplicit1 = 0xa1;

// One DER element: its tag and content. Multi-byte tags and indefinite
// lengths are not DER of the kind certificates and keys use.
struct Element {
    uint8_t tag = 0;
    std::string_view content;
};

std::optional<Element> next(std::string_view& in) {
    if (in.size() < 2 || (in[0] & 0x1f) == 0x1f)
        return std::nullopt;
    Element e{static_cast<uint8_t>(in[0]), {}};
    size_t length = static_cast<uint8_t>(in[1]);
    size_t head = 2;
    if (length & 0x80) {
        size_t bytes = length & 0x7f;
        if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes)
            return std::nullopt;
        length = 0;
        for (size_t i = 0; i < bytes; ++i)
            length = (length << 8) | static_cast<uint8_t>(in[2 + i]);
        head += bytes;
    }
    if (in.size() - head < length)
        return std::nullopt;
    e.content = in.substr(head, length);
    in.remove_prefix(head + length);
    return e;
}

std::optional<Element> expect(std::string_view& in, uint8_t tag) {
    auto e = next(in);
    if (!e || e->tag != tag)
        return std::nullopt;
    return e;
}

// The two halves of a public key as the certificate and the key both state
// them: the algorithm with its parameters (the curve), and the key itself.
struct PublicKey {
    std::string_view algorithm;   // object identifier content
    std::string_view parameters;  // the curve's identifier for EC, else empty
    std::string_view key;         // EC: the point; RSA: modulus and exponent, as encoded
    bool operator==(const PublicKey&) const = default;
};

constexpr std::string_view kRsaOid =
    "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";                          // 1.2.840.113549.1.1.1
constexpr std::string_view kEcOid = "\x2a\x86\x48\xce\x3d\x02\x01";  // 1.2.840.10045.2.1

// RSAPublicKey and the start of RSAPrivateKey hold modulus and exponent
// alike; both are compared by their encoded bytes, which DER makes unique.
std::optional<std::string_view> rsaModulusAndExponent(std::string_view sequence, bool privateKey) {
    if (privateKey) {
        auto version = expect(sequence, kInteger);
        if (!version)
            return std::nullopt;
    }
    const char* start = sequence.data();
    if (!expect(sequence, kInteger) || !expect(sequence, kInteger))
        return std::nullopt;
    return std::string_view(start, static_cast<size_t>(sequence.data() - start));
}

// An AlgorithmIdentifier's content: the key kind and, for an EC key, the
// curve (the `parameters` of PublicKey); kinds other than RSA and EC are none.
std::optional<std::pair<std::string_view, std::string_view>> keyAlgorithm(std::string_view a) {
    auto oid = expect(a, kOid);
    if (!oid)
        return std::nullopt;
    if (oid->content == kRsaOid)
        return std::pair(oid->content, std::string_view());
    if (oid->content != kEcOid)
        return std::nullopt;
    auto curve = expect(a, kOid);
    if (!curve)
        return std::nullopt;
    return std::pair(oid->content, curve->content);
}

std::optional<PublicKey> certificateKey(std::string_view der) {
    auto cert = expect(der, kSequence);
    if (!cert || !der.empty())
        return std::nullopt;
    std::string_view c = cert->content;
    auto tbs = expect(c, kSequence);
    if (!tbs || !expect(c, kSequence) || !expect(c, kBitString) || !c.empty())
        return std::nullopt;
    std::string_view t = tbs->content;
    auto first = next(t);
    if (!first)
        return std::nullopt;
    if (first->tag == kExplicit0 && !expect(t, kInteger))  // version, then serial number
        return std::nullopt;
    if (first->tag != kExplicit0 && first->tag != kInteger)
        return std::nullopt;
    for (int i = 0; i < 4; ++i) {  // signature algorithm, issuer, validity, subject
        if (!expect(t, kSequence))
            return std::nullopt;
    }
    auto spki = expect(t, kSequence);
    if (!spki)
        return std::nullopt;
    std::string_view s = spki->content;
    auto algorithm = expect(s, kSequence);
    auto bits = expect(s, kBitString);
    if (!algorithm || !bits || !s.empty() || bits->content.empty() || bits->content[0] != 0)
        return std::nullopt;
    auto kind = keyAlgorithm(algorithm->content);
    if (!kind)
        return std::nullopt;
    PublicKey key{kind->first, kind->second, bits->content.substr(1)};
    if (key.algorithm == kRsaOid) {
        auto inner = key.key;
        auto sequence = expect(inner, kSequence);
        if (!sequence || !inner.empty())
            return std::nullopt;
        auto both = rsaModulusAndExponent(sequence->content, false);
        if (!both)
            return std::nullopt;
        key.key = *both;
    }
    // Extensions and the like follow; they only need to be well formed.
    while (!t.empty()) {
        if (!next(t))
            return std::nullopt;
    }
    return key;
}

// ECPrivateKey; `curve` is the one the wrapping PKCS #8 names, if any.
std::optional<PublicKey> ecPrivateKey(std::string_view der, std::string_view curve) {
    auto sequence = expect(der, kSequence);
    if (!sequence)
        return std::nullopt;
    std::string_view k = sequence->content;
    if (!expect(k, kInteger) || !expect(k, kOctetString))
        return std::nullopt;
    PublicKey key{kEcOid, curve, {}};
    while (!k.empty()) {
        auto e = next(k);
        if (!e)
            return std::nullopt;
        std::string_view inner = e->content;
        if (e->tag == kExplicit0) {
            auto named = expect(inner, kOid);
            if (!named || (!key.parameters.empty() && key.parameters != named->content))
                return std::nullopt;
            key.parameters = named->content;
        } else if (e->tag == kExplicit1) {
            auto bits = expect(inner, kBitString);
            if (!bits || bits->content.empty() || bits->content[0] != 0)
                return std::nullopt;
            key.key = bits->content.substr(1);
        }
    }
    // Without its public point the key can only be matched by computing it.
    if (key.key.empty() || key.parameters.empty())
        return std::nullopt;
    return key;
}

std::optional<PublicKey> rsaPrivateKey(std::string_view der) {
    auto sequence = expect(der, kSequence);
    if (!sequence)
        return std::nullopt;
    auto both = rsaModulusAndExponent(sequence->content, true);
    if (!both)
        return std::nullopt;
    return PublicKey{kRsaOid, {}, *both};
}

// The key's views point into `der`.
std::optional<PublicKey> privateKeyPublicHalf(std::string_view type, std::string_view der) {
    if (type == "EC PRIVATE KEY")
        return ecPrivateKey(der, {});
    if (type == "RSA PRIVATE KEY")
        return rsaPrivateKey(der);
    if (type != "PRIVATE KEY")
        return std::nullopt;
    auto sequence = expect(der, kSequence);
    if (!sequence)
        return std::nullopt;
    std::string_view p = sequence->content;
    auto version = expect(p, kInteger);
    auto algorithm = expect(p, kSequence);
    auto inner = expect(p, kOctetString);
    if (!version || !algorithm || !inner)
        return std::nullopt;
    auto kind = keyAlgorithm(algorithm->content);
    if (!kind)
        return std::nullopt;
    if (kind->first == kRsaOid)
        return rsaPrivateKey(inner->content);
    return ecPrivateKey(inner->content, kind->second);
}

// What the crypto library says of a pair the DER alone cannot settle (keys
// of other kinds, EC keys without their public point). Loading the library's
// algorithms makes several MiB of it resident for the life of the process,
// so it is kept for those. It reads the same key block, from its DER: an
// encrypted key fails instead of asking for a passphrase.
Result<> libraryKeyCheck(std::string_view certDer, std::string_view keyDer) {
    const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
    std::unique_ptr<X509, void (*)(X509*)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(certDer.size())), X509_free);
    if (!cert)
        return fail("tls: failed to find any PEM data in certificate input");
    p = reinterpret_cast<const unsigned char*>(keyDer.data());
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyDer.size())), EVP_PKEY_free);
    if (!key)
        return fail("tls: failed to find any PEM data in key input");
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return fail("tls: private key does not match public key");
    return {};
}

// The first block of a file whose type `wanted` accepts, read from the file.
Result<std::optional<PemBlock>> firstBlock(const std::string& path,
                                           bool (*wanted)(std::string_view type)) {
    auto text = readFile(path);
    if (!text)
        return fail(text.error());
    for (auto& b : pemBlocks(*text)) {
        if (wanted(b.type))
            return std::optional<PemBlock>(std::move(b));
    }
    return std::optional<PemBlock>();
}

}  // namespace

std::optional<bool> keyMatchesCertificate(std::string_view certDer, std::string_view keyType,
                                          std::string_view keyDer) {
    auto certKey = certificateKey(certDer);
    auto privateKey = privateKeyPublicHalf(keyType, keyDer);
    if (!certKey || !privateKey)
        return std::nullopt;
    return *certKey == *privateKey;
}

Result<DeviceID> deviceIdFromFiles(const std::string& certPem, const std::string& keyPem) {
    auto cert = firstBlock(certPem, [](std::string_view type) { return type == "CERTIFICATE"; });
    if (!cert)
        return fail(cert.error());
    if (!*cert)
        return fail("tls: failed to find any PEM data in certificate input");
    auto key = firstBlock(keyPem, [](std::string_view type) {
        return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
    });
    if (!key)
        return fail(key.error());
    if (!*key)
        return fail("tls: failed to find any PEM data in key input");
    const std::string& certDer = (*cert)->der;
    auto matches = keyMatchesCertificate(certDer, (*key)->type, (*key)->der);
    if (!matches) {
        CORVELLE_TRY(libraryKeyCheck(certDer, (*key)->der));
    } else if (!*matches) {
        return fail("tls: private key does not match public key");
    }
    DeviceID id{};
    sha256_ctx sha;
    sha256_init(&sha);
    sha256_update(&sha, certDer.size(), reinterpret_cast<const uint8_t*>(certDer.data()));
    sha256_digest(&sha, id.size(), id.data());
    return id;
}

}  // namespace corvelle::service
