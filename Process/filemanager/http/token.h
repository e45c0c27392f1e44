// Sign-in tokens: JSON Web Tokens in compact form, HS256 only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace corvelle::fm::http {

// header.payload.signature with header {"alg":"HS256","typ":"JWT"}.
std::string signToken(const json::Ordered& claims, std::string_view key);

// The claims of a token whose form, algorithm (HS256 only), signature (with
// `key`) and "exp" (later than `now`, Unix seconds) are all valid.
Result<nlohmann::json> verifyToken(std::string_view token, std::string_view key, int64_t now);

// What withUser needs of a token that verifyToken accepts: the "id" of its
// "user" claim when that is an unsigned number (else nullopt). The signature
// is checked on every call; the claims of tokens seen lately stay decoded.
Result<std::optional<uint64_t>> verifyTokenUser(std::string_view token, std::string_view key,
                                                int64_t now);

std::string base64url(std::string_view bytes);
Result<std::string> unbase64url(std::string_view text);

}  // namespace corvelle::fm::http
