#include "Service/syncthing/deviceid.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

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

Result<DeviceID> deviceIdFromFiles(const std::string& certPem, const std::string& keyPem) {
    std::unique_ptr<FILE, int (*)(FILE*)> cf(std::fopen(certPem.c_str(), "re"), std::fclose);
    if (!cf)
        return failErrno("open " + certPem, errno);
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr),
                                                X509_free);
    if (!cert)
        return fail("tls: failed to find any PEM data in certificate input");
    std::unique_ptr<FILE, int (*)(FILE*)> kf(std::fopen(keyPem.c_str(), "re"), std::fclose);
    if (!kf)
        return failErrno("open " + keyPem, errno);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key)
        return fail("tls: failed to find any PEM data in key input");
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        return fail("tls: private key does not match public key");
    }
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    if (len <= 0)
        return fail("tls: cannot encode the certificate");
    DeviceID id{};
    SHA256(der, static_cast<size_t>(len), id.data());
    OPENSSL_free(der);
    return id;
}

}  // namespace corvelle::service
