// Cryptographic primitives over OpenSSL: HMAC-SHA256, SHA-256, the secure
// random source, base64url without padding and constant-time comparison.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace lib::crypto {

// The 32-byte HMAC-SHA256 of data under key.
std::string hmacSHA256(std::string_view key, std::string_view data);
// The 32-byte SHA-256 digest of data.
std::string sha256(std::string_view data);
// n bytes from the system's cryptographically secure random source; the error
// carries the system's description of the failure.
Result<std::string> randomBytes(std::size_t n);

// Base64url (RFC 4648, section 5) without padding.
std::string base64url(std::string_view bytes);
// Strict decoding: only the url-safe alphabet, no padding, no line breaks, and
// no set bits left over in the last character; nullopt otherwise.
std::optional<std::string> unbase64url(std::string_view text);

// Equal length and equal bytes, compared over all bytes without stopping early.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace lib::crypto
