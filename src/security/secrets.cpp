/*
 * Seals and opens credential text through one shared box: encrypt() and decrypt() trim only to
 * detect blank input, pass the untrimmed text on, and get the box from ensure().
 */
#include "security/secrets.hpp"

#include "platform/strings.hpp"

namespace tarsen::security {

Secrets::Secrets(std::string data_dir) : data_dir_(std::move(data_dir)) {
  auto box = NewSecretBox(data_dir_);
  if (box) box_ = std::make_shared<const SecretBox>(std::move(*box));
}

Result<std::shared_ptr<const SecretBox>> Secrets::ensure() {
  std::lock_guard lock(mu_);
  if (box_) return box_;
  // A failure returns with box_ still null, so the next call loads the key again.
  TRY_ASSIGN(SecretBox box, NewSecretBox(data_dir_));
  box_ = std::make_shared<const SecretBox>(std::move(box));
  return box_;
}

Result<std::string> Secrets::encrypt(std::string_view plain) {
  if (TrimUnicodeSpace(plain).empty()) return std::string();
  TRY_ASSIGN(auto box, ensure());
  return box->Encrypt(plain);
}

Result<std::string> Secrets::decrypt(std::string_view sealed) {
  if (TrimUnicodeSpace(sealed).empty()) return std::string();
  TRY_ASSIGN(auto box, ensure());
  return box->Decrypt(sealed);
}

}  // namespace tarsen::security
