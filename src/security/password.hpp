// One-way password hashing (PBKDF2-HMAC-SHA-256) and random tokens.
// Hash text: "pbkdf2-sha256$<count>$<salt raw-std-b64>$<key raw-std-b64>".
// Thread-safe: no shared state beyond the system's secure random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarsen::security {

inline constexpr std::string_view kHashScheme = "pbkdf2-sha256";
inline constexpr int kHashIterations = 210000;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kKeyBytes = 32;

// Hashes the password as given (no trimming). Fails only when the random source fails.
Result<std::string> HashPassword(std::string_view password);

// True when the hash text is well formed and matches; the count and key length
// come from the stored text. Never fails.
bool VerifyPassword(std::string_view hash, std::string_view password);

// n random bytes as unpadded URL-safe Base64.
Result<std::string> RandomToken(size_t n);

// n bytes from the secure random source.
Result<std::string> RandomBytes(size_t n);

// PBKDF2 (RFC 8018) with HMAC-SHA-256.
std::string pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations,
                         size_t key_length);

}  // namespace tarsen::security
