/*
 * Seals short texts with a 32-byte key and opens them again, in the same box or in another.
 * NewSecretBox picks the key: a set environment variable wins, then comes secret.key in the data
 * directory, which is created when absent, and with a blank directory each box gets a key of its
 * own. Sealed text opens only under the key that made it, so the tests pass it between boxes to
 * find out which key each one holds.
 */
#include "security/secret_box.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <filesystem>

#include "platform/base64.hpp"
#include "temp_dir.hpp"

namespace tarsen::security {
namespace {

using tarsen::testing::readFile;
using tarsen::testing::ScopedEnv;
using tarsen::testing::TempDir;

class SecretBoxTest : public ::testing::Test {
 protected:
  // The key file tests need the variable to supply no key, since a value there would win over the
  // file.
  ScopedEnv no_key_{"TARSEN_CLUSTERD_SECRET_KEY", nullptr};
  TempDir dir_;
};

TEST_F(SecretBoxTest, FreshDirectoryCreatesKeyFileAndSealedValuesSurviveARestart) {
  const std::string data = dir_.path() + "/data/nested";
  std::string sealed;
  {
    // This box is gone before the next one is made, so the key has to come back from the file.
    SecretBox box = NewSecretBox(data).value();
    sealed = box.Encrypt("hunter2").value();
  }
  const std::string key_path = data + "/secret.key";
  const std::string text = readFile(key_path);
  // 32 bytes in padded base64 make 44 characters, so the size also shows that no line end is
  // written.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(base64::DecodeStd(text).value().size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // No temporary file is left beside the key.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(data)) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);

  SecretBox again = NewSecretBox(data).value();  // "restart"
  EXPECT_EQ(again.Decrypt(sealed).value(), "hunter2");
  EXPECT_EQ(readFile(key_path), text);  // the key is never replaced
}

TEST_F(SecretBoxTest, SealedTextShapeAndBlankValues) {
  SecretBox box = NewSecretBox(dir_.path()).value();
  const std::string a = box.Encrypt("abc").value();
  ASSERT_TRUE(a.starts_with("v1:"));
  // Sealing adds 28 bytes to the plain text: 28 + 3 = 31 for abc.
  EXPECT_EQ(base64::DecodeStd(a.substr(3)).value().size(), 28u + 3u);
  EXPECT_NE(box.Encrypt("abc").value(), a);  // fresh nonce
  // Blank text is not sealed: it becomes the empty string, which opens to itself.
  EXPECT_EQ(box.Encrypt("   ").value(), "");
  EXPECT_EQ(box.Decrypt("").value(), "");
  EXPECT_EQ(box.Decrypt("  " + a + "\n").value(), "abc");
  // Both plain texts have 3 bytes. Trimmed to x, the payload would be 29 bytes and its base64 40
  // characters instead of 44.
  EXPECT_EQ(box.Encrypt(" x ").value().size(), a.size());  // untrimmed plain text
  EXPECT_EQ(box.Decrypt(box.Encrypt(" x ").value()).value(), " x ");
}

TEST_F(SecretBoxTest, DecryptErrors) {
  SecretBox box = NewSecretBox(dir_.path()).value();
  struct Case {
    std::string in, want;
  };
  // 12 bytes is the shortest payload that gets as far as authentication: 11 is refused for its
  // length, while 12 and 27, still under the 28 that sealing adds, fail as not authentic.
  const Case cases[] = {
      {"v2:AAAA", "unsupported secret format"},
      {"v1:" + base64::EncodeStd(std::string(11, 'a')), "invalid secret payload"},
      {"v1:" + base64::EncodeStd(std::string(12, 'a')), "cipher: message authentication failed"},
      {"v1:" + base64::EncodeStd(std::string(27, 'a')), "cipher: message authentication failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(box.Decrypt(c.in).error().text(), c.want) << c.in;
  EXPECT_TRUE(box.Decrypt("v1:@@@").error().text().starts_with("illegal base64 data"));

  // Another key cannot open it; an altered text fails authentication.
  std::string sealed = box.Encrypt("value").value();
  TempDir other;
  SecretBox box2 = NewSecretBox(other.path()).value();
  EXPECT_EQ(box2.Decrypt(sealed).error().text(), "cipher: message authentication failed");
  std::string raw = base64::DecodeStd(sealed.substr(3)).value();
  // The payload has 28 + 5 = 33 bytes, so index 14 exists; one flipped bit is enough to make
  // opening fail.
  raw[14] ^= 1;
  EXPECT_FALSE(box.Decrypt("v1:" + base64::EncodeStd(raw)));
}

TEST_F(SecretBoxTest, KeyFileRules) {
  dir_.write("secret.key", base64::EncodeStd(std::string(32, 'k')) + "\n");
  EXPECT_TRUE(NewSecretBox(dir_.path()));  // line end trimmed
  dir_.write("secret.key", base64::EncodeStd(std::string(16, 'k')));
  EXPECT_EQ(NewSecretBox(dir_.path()).error().text(), "secret key must be 32 bytes");
  // In the file, text that is not base64 is an error; in the variable it would be taken as a pass
  // phrase.
  dir_.write("secret.key", "not base64!");
  EXPECT_TRUE(NewSecretBox(dir_.path()).error().text().starts_with("illegal base64 data"));
}

TEST_F(SecretBoxTest, EnvironmentKeyWinsAndPassPhrasesWork) {
  const std::string key = base64::EncodeStd(std::string(32, 'e'));
  std::string sealed;
  {
    ScopedEnv env("TARSEN_CLUSTERD_SECRET_KEY", key.c_str());
    sealed = NewSecretBox(dir_.path()).value().Encrypt("v").value();
    // A key from the variable leaves the directory without a key file, although a usable directory
    // was given.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("secret.key")));
    // A second box from the same variable opens it, with blanks around the variable.
    ScopedEnv spaced("TARSEN_CLUSTERD_SECRET_KEY", (" " + key + " ").c_str());
    EXPECT_EQ(NewSecretBox("").value().Decrypt(sealed).value(), "v");
  }
  ScopedEnv phrase("TARSEN_CLUSTERD_SECRET_KEY", "correct horse battery staple");
  const std::string p = NewSecretBox("").value().Encrypt("w").value();
  EXPECT_EQ(NewSecretBox("").value().Decrypt(p).value(), "w");
  EXPECT_FALSE(NewSecretBox("").value().Decrypt(sealed));
}

TEST_F(SecretBoxTest, PassPhraseKeyIsItsSHA256) {
  std::string sealed;
  {
    ScopedEnv phrase("TARSEN_CLUSTERD_SECRET_KEY", "correct horse battery staple");
    sealed = NewSecretBox("").value().Encrypt("opened by the digest").value();
  }
  // SHA-256("correct horse battery staple"), computed independently.
  const std::string digest_b64 = "xLvLH77JnWW/WdhcjLYu4tuWPw/hBvSD2a+nO9Tjmoo=";
  // Base64 of 32 bytes is the key itself, so a box given the digest opens what the pass phrase
  // sealed.
  ScopedEnv key("TARSEN_CLUSTERD_SECRET_KEY", digest_b64.c_str());
  EXPECT_EQ(NewSecretBox("").value().Decrypt(sealed).value(), "opened by the digest");
}

TEST_F(SecretBoxTest, BlankDataDirectoryGivesAProcessOnlyKey) {
  SecretBox a = NewSecretBox("  ").value();
  SecretBox b = NewSecretBox("  ").value();
  EXPECT_FALSE(b.Decrypt(a.Encrypt("x").value()));
}

}  // namespace
}  // namespace tarsen::security
