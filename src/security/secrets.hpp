// Credentials at rest: the secret box of the data directory, which seals the
// passwords the API stores and opens them again for the installer driver.
// The box is created on first successful use (the key file may appear after
// start-up) and then shared. Thread-safe: the box is created under a mutex
// and never changes afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "security/secret_box.hpp"

namespace tarsen::security {

class Secrets {
 public:
  // Tries to build the box at once; a failure leaves it absent, unreported,
  // and the next use tries again.
  explicit Secrets(std::string data_dir);

  Result<std::shared_ptr<const SecretBox>> ensure();
  // Blank text (after trimming) gives "" without touching the box.
  Result<std::string> encrypt(std::string_view plain);
  Result<std::string> decrypt(std::string_view sealed);

 private:
  const std::string data_dir_;
  // Guards box_ while it is loaded or created (reading or writing the key
  // file under it); taken alone.
  std::mutex mu_;
  std::shared_ptr<const SecretBox> box_;
};

}  // namespace tarsen::security
