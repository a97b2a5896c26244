/*
 * Seals text with AES-256-GCM under a 32-byte key taken from the environment, a key file or the
 * random source. NewSecretBox resolves the key once through loadSecretKey, and the box then uses
 * it for both directions. Encrypt and Decrypt share one layout: "v1:" followed by the Base64 of
 * nonce, ciphertext and tag. Text sealed under one key fails authentication under another, so a
 * changed key source makes earlier text unreadable.
 */
#include "security/secret_box.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/base64.hpp"
#include "platform/dirs.hpp"
#include "platform/strings.hpp"
#include "security/password.hpp"

namespace tarsen::security {
namespace {

using Key = std::array<unsigned char, kSecretKeyBytes>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the error number as an argument because cleanup calls such as close and unlink may
// overwrite errno before the message is built.
std::unexpected<Error> errnoError(std::string_view op, const std::string& path, int err) {
  return Err(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// The length test guards the fixed-size memcpy, which would read past the end of a shorter string.
Result<Key> keyFromBytes(const std::string& bytes) {
  if (bytes.size() != kSecretKeyBytes) return Err("secret key must be 32 bytes");
  Key k{};
  std::memcpy(k.data(), bytes.data(), k.size());
  return k;
}

// Writes the new key beside the final name and links it into place, so the
// key file is either absent or whole, and an existing key is never replaced.
Result<Key> createKeyFile(const std::string& dir, const std::string& path) {
  TRY_ASSIGN(std::string raw, RandomBytes(kSecretKeyBytes));
  const std::string text = base64::EncodeStd(raw);
  std::string tmpl = dir + "/.secret.key.XXXXXX";
  // The temporary file lives in the same directory because a hard link cannot cross file systems.
  // mkstemp writes the chosen name into tmpl.
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return errnoError("open", path, errno);
  const std::string tmp = tmpl;
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errnoError(op, path, err);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < text.size()) {
    // write may accept only part of the text: if 30 of 44 bytes go out, the next round starts at
    // offset 30.
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += size_t(n);
  }
  // The data is synced before the link, so that a crash does not leave the final name on a file
  // whose contents never reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  ::close(fd);
  // link fails with EEXIST when the name is taken, whereas rename would replace the other
  // process's key.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (err != EEXIST) return errnoError("link", path, err);
    return Err(Error{"secret key appeared concurrently", ErrorKind::conflict});
  }
  ::unlink(tmp.c_str());
  // Syncing the directory makes the new name itself durable. If the directory cannot be opened,
  // this step is skipped and the key is still returned.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return keyFromBytes(raw);
}

// A file that does not exist is a success with *missing set, and the returned value is then only a
// filler. Callers need the flag to tell it from a real key.
Result<Key> readKeyFile(const std::string& path, bool* missing) {
  *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as missing. A permission error, for instance, is returned, so it does not
    // lead to the creation of a new key.
    if (errno == ENOENT) {
      *missing = true;
      return Key{};
    }
    return errnoError("open", path, errno);
  }
  std::string content;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return errnoError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, size_t(n));
  }
  ::close(fd);
  // Trimming accepts a key file that ends in a newline, as one written by hand often does.
  TRY_ASSIGN(std::string raw, base64::DecodeStd(TrimASCIISpace(content)));
  return keyFromBytes(raw);
}

}  // namespace

// Sources are tried in order: the environment variable, the key file, then a random key when no
// directory is given. A variable holding only blanks counts as unset.
Result<Key> loadSecretKey(std::string_view data_dir) {
  if (const char* env = std::getenv("TARSEN_CLUSTERD_SECRET_KEY")) {
    const std::string_view v = TrimASCIISpace(env);
    if (!v.empty()) {
      // Base64 that decodes to exactly 32 bytes is the key itself. Other text is hashed to 32
      // bytes as written, so Base64 of 16 bytes is hashed in its encoded form, not decoded first.
      if (auto raw = base64::DecodeStd(v); raw && raw->size() == kSecretKeyBytes) {
        return keyFromBytes(*raw);
      }
      Key k{};
      SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), k.data());
      return k;
    }
  }
  const std::string dir(TrimASCIISpace(data_dir).empty() ? std::string_view{} : data_dir);
  // This key is not stored, so text sealed with it cannot be opened after a restart.
  if (dir.empty()) {
    TRY_ASSIGN(std::string raw, RandomBytes(kSecretKeyBytes));
    return keyFromBytes(raw);
  }
  TRY(MakeDirectories(dir, kDataDirMode));
  const std::string path = (std::filesystem::path(dir) / kSecretKeyFile).string();
  bool missing = false;
  TRY_ASSIGN(Key key, readKeyFile(path, &missing));
  if (!missing) return key;
  auto created = createKeyFile(dir, path);
  if (!created && created.error().is(ErrorKind::conflict)) {
    // Another process won the race: use its key.
    TRY_ASSIGN(Key theirs, readKeyFile(path, &missing));
    return theirs;
  }
  return created;
}

Result<SecretBox> NewSecretBox(std::string_view data_dir) {
  TRY_ASSIGN(Key key, loadSecretKey(data_dir));
  return SecretBox(key);
}

// Blank input yields an empty string, so a value of only spaces does not survive a round trip.
// Other input is sealed untrimmed, with its outer spaces kept.
Result<std::string> SecretBox::Encrypt(std::string_view plain) const {
  if (TrimASCIISpace(plain).empty()) return std::string();
  // GCM needs a different nonce for each message under one key; a repeat would expose relations
  // between plaintexts and undermine the tag. It also makes equal inputs seal to different texts.
  TRY_ASSIGN(std::string nonce, RandomBytes(kNonceBytes));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return Err("cipher: context allocation failed");
  std::string out = nonce;
  // GCM ciphertext is as long as the plaintext, so a 5-byte input takes 5 bytes between nonce and
  // tag.
  out.resize(kNonceBytes + plain.size() + kTagBytes);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The cipher is chosen first without key or nonce, because the nonce length must be set before
  // the nonce is read.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonceBytes, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        int(plain.size())) != 1) {
    return Err("cipher: encryption failed");
  }
  int fin = 0;
  // The final call adds no ciphertext in GCM but completes the tag, so it must come before the tag
  // is fetched.
  if (EVP_EncryptFinal_ex(ctx.get(), o + kNonceBytes + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes),
                          o + kNonceBytes + plain.size()) != 1) {
    return Err("cipher: encryption failed");
  }
  return "v1:" + base64::EncodeStd(out);
}

Result<std::string> SecretBox::Decrypt(std::string_view sealed) const {
  const std::string_view v = TrimASCIISpace(sealed);
  if (v.empty()) return std::string();
  if (!v.starts_with("v1:")) return Err("unsupported secret format");
  TRY_ASSIGN(std::string raw, base64::DecodeStd(v.substr(3)));
  if (raw.size() < kNonceBytes) return Err("invalid secret payload");
  const auto* r = reinterpret_cast<const unsigned char*>(raw.data());
  // This keeps the unsigned subtraction below from wrapping. A payload of exactly nonce plus tag
  // passes and has an empty ciphertext.
  if (raw.size() < kNonceBytes + kTagBytes) return Err("cipher: message authentication failed");
  const size_t ct_len = raw.size() - kNonceBytes - kTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return Err("cipher: context allocation failed");
  std::string plain(ct_len, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  std::array<unsigned char, kTagBytes> tag{};
  std::memcpy(tag.data(), r + kNonceBytes + ct_len, kTagBytes);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), r) != 1 ||
      EVP_DecryptUpdate(ctx.get(), p, &len, r + kNonceBytes, int(ct_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag.data()) != 1) {
    return Err("cipher: message authentication failed");
  }
  int fin = 0;
  // The tag is checked here. Until this succeeds the bytes in plain are unauthenticated, so they
  // are returned only afterwards.
  if (EVP_DecryptFinal_ex(ctx.get(), p + len, &fin) != 1) {
    return Err("cipher: message authentication failed");
  }
  return plain;
}

}  // namespace tarsen::security
