// The secret box: AES-256-GCM sealing of stored credentials.
// Sealed text: "v1:" + standard Base64 (padded) of nonce(12) | ciphertext | tag(16).
// Empty or blank values are never sealed and stay "". Safe for use by many
// threads at once: every call builds its own cipher context.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarsen::security {

inline constexpr size_t kSecretKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
inline constexpr std::string_view kSecretKeyFile = "secret.key";

class SecretBox {
 public:
  explicit SecretBox(const std::array<unsigned char, kSecretKeyBytes>& key) : key_(key) {}

  Result<std::string> Encrypt(std::string_view plain) const;
  Result<std::string> Decrypt(std::string_view sealed) const;

 private:
  std::array<unsigned char, kSecretKeyBytes> key_;
};

// Loads the key (loadSecretKey) and builds a box; no box on any error.
Result<SecretBox> NewSecretBox(std::string_view data_dir);

// The key: TARSEN_CLUSTERD_SECRET_KEY (Base64 of 32 bytes, else the SHA-256 of
// its text), else "secret.key" in the data directory (created atomically with
// mode 0600 when missing), else, with a blank data directory, a random key
// held only by this process.
Result<std::array<unsigned char, kSecretKeyBytes>> loadSecretKey(std::string_view data_dir);

}  // namespace tarsen::security
