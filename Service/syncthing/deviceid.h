// Sync device IDs: the SHA-256 digest of the engine's certificate, written in
// the engine's text form (base32 with a Luhn mod-32 check character after
// every 13 characters, eight groups of seven joined by hyphens).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvelle::service {

using DeviceID = std::array<uint8_t, 32>;

std::string deviceIdString(const DeviceID& id);

// Accepts the 56-character form (with or without hyphens and spaces, any
// letter case, the look-alikes 0, 1 and 8 read as O, I and B) and checks its
// check characters; the older 52-character form without them is accepted too.
Result<DeviceID> parseDeviceId(std::string_view text);

// The ID of the first certificate in a PEM file; the key file must hold the
// private key that belongs to it.
Result<DeviceID> deviceIdFromFiles(const std::string& certPem, const std::string& keyPem);

// Whether a private key (its PEM type: "EC PRIVATE KEY", "RSA PRIVATE KEY" or
// PKCS #8 "PRIVATE KEY"; and its DER bytes) belongs to a certificate (DER),
// told from the encodings alone: RSA keys by modulus and exponent, EC keys by
// curve and the public point they carry. No answer for anything else (other
// key kinds, an EC key without its point, bytes that are not such DER); the
// crypto library decides those.
std::optional<bool> keyMatchesCertificate(std::string_view certDer, std::string_view keyType,
                                          std::string_view keyDer);

}  // namespace corvelle::service
