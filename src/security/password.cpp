/*
 * Draws random bytes from OpenSSL and derives password hashes with PBKDF2. HashPassword packs the
 * scheme, count, salt and key into one text; VerifyPassword splits it and repeats the derivation
 * with the stored values, so a new kHashIterations leaves older hashes verifiable.
 */
#include "security/password.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <charconv>
#include <vector>

#include "platform/base64.hpp"

namespace tarsen::security {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    return Err("crypto/rand: random source failed");
  }
  return out;
}

// Unpadded Base64 makes the text longer than n: 16 bytes become 22 characters.
Result<std::string> RandomToken(size_t n) {
  TRY_ASSIGN(std::string bytes, RandomBytes(n));
  return base64::EncodeRawURL(bytes);
}

std::string pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations,
                         size_t key_length) {
  std::string key(key_length, '\0');
  if (key_length == 0) return key;
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                    iterations, EVP_sha256(), int(key_length),
                    reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

Result<std::string> HashPassword(std::string_view password) {
  TRY_ASSIGN(std::string salt, RandomBytes(kSaltBytes));
  const std::string key = pbkdf2SHA256(password, salt, kHashIterations, kKeyBytes);
  return fmt::format("{}${}${}${}", kHashScheme, kHashIterations, base64::EncodeRawStd(salt),
                     base64::EncodeRawStd(key));
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty fields are kept, so "a$$b" gives three parts and the count check below sees each
  // separator.
  while (true) {
    const size_t pos = hash.find('$', start);
    parts.push_back(hash.substr(start, pos == std::string_view::npos ? hash.npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 4 || parts[0] != kHashScheme) return false;
  int count = 0;
  auto [ptr, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), count);
  // from_chars stops at the first character that is not a digit, so "210000x" is caught by the
  // pointer test and an overflowing count by ec.
  if (ec != std::errc() || ptr != parts[1].data() + parts[1].size() || count < 1) return false;
  auto salt = base64::DecodeRawStd(parts[2]);
  if (!salt) return false;
  auto want = base64::DecodeRawStd(parts[3]);
  // An empty key would compare zero bytes and so match every password.
  if (!want || want->empty()) return false;
  const std::string got = pbkdf2SHA256(password, *salt, count, want->size());
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
  // reveal how much matched.
  return CRYPTO_memcmp(got.data(), want->data(), want->size()) == 0;
}

}  // namespace tarsen::security
