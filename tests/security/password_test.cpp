/*
 * Checks password hashing and token making by their results. A hash is one text of four parts
 * joined by dollar signs: scheme, iteration count, salt and key, the last two in unpadded base64.
 * VerifyPassword takes the count from that text, so the tests can also feed it hashes made by
 * Python or put together by hand.
 */
#include "security/password.hpp"

#include <gtest/gtest.h>
#include <array>
#include <cstdio>
#include <memory>

#include "platform/base64.hpp"

namespace tarsen::security {
namespace {

std::string runCommand(const std::string& cmd) {
  // popen may give null. unique_ptr then skips pclose and the read loop does not run, so the
  // caller gets an empty string.
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 256> buf{};
  while (p && fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Password, HashHasTheStoredShapeAndVerifies) {
  const std::string hash = HashPassword("s3cret pass").value();
  // The prefix takes 21 characters, which leaves 66 for salt, separator and key: 22 + 1 + 43 with
  // 16 and 32 bytes.
  EXPECT_EQ(hash.size(), 87u);
  EXPECT_TRUE(hash.starts_with("pbkdf2-sha256$210000$")) << hash;
  EXPECT_TRUE(VerifyPassword(hash, "s3cret pass"));
  EXPECT_FALSE(VerifyPassword(hash, "s3cret pass "));
  EXPECT_FALSE(VerifyPassword(hash, ""));
  EXPECT_NE(HashPassword("s3cret pass").value(), hash);  // fresh salt each time
}

TEST(Password, HashFromAnIndependentPbkdf2Verifies) {
  // Count 1000 and a 16-byte key, derived by Python's hashlib: both come from the text.
  const std::string hash = runCommand(
      "python3 -c 'import hashlib,base64;"
      "s=b\"0123456789abcdef\";k=hashlib.pbkdf2_hmac(\"sha256\",b\"pa55word\",s,1000,16);"
      "e=lambda b:base64.b64encode(b).decode().rstrip(\"=\");"
      "print(\"pbkdf2-sha256$1000$\"+e(s)+\"$\"+e(k))'");
  ASSERT_TRUE(hash.starts_with("pbkdf2-sha256$1000$")) << hash;
  EXPECT_TRUE(VerifyPassword(hash, "pa55word"));
  EXPECT_FALSE(VerifyPassword(hash, "pa55wore"));
}

TEST(Password, MalformedHashesFail) {
  const std::string good = HashPassword("x").value();
  const std::string salt = base64::EncodeRawStd("0123456789abcdef");
  const std::string key = base64::EncodeRawStd(pbkdf2SHA256("x", "0123456789abcdef", 1, 32));
  // The unchanged text must pass first, or the entries below could fail for a reason they all
  // share.
  ASSERT_TRUE(VerifyPassword("pbkdf2-sha256$1$" + salt + "$" + key, "x"));
  const std::string bad[] = {
      "pbkdf2-sha256$0$" + salt + "$" + key,        // count 0
      "pbkdf2-sha256$1$" + salt + "$" + key + "$",  // fifth part
      "pbkdf2-sha256$1$" + salt + "$",              // empty key
      "pbkdf2-sha512$1$" + salt + "$" + key,        // other scheme
      "pbkdf2-sha256$x$" + salt + "$" + key,        // count not a number
      "pbkdf2-sha256$1$" + salt + "==$" + key,      // padded salt
      "",
  };
  for (const auto& h : bad) EXPECT_FALSE(VerifyPassword(h, "x")) << h;
  EXPECT_TRUE(VerifyPassword(good, "x"));
}

TEST(Password, RandomTokenIsUrlSafeUnpadded) {
  const std::string t = RandomToken(32).value();
  // 32 bytes are 256 bits; at 6 bits a character that takes 43, where padding would make it 44.
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find_first_of("+/="), std::string::npos);
  EXPECT_NE(RandomToken(32).value(), t);
}

}  // namespace
}  // namespace tarsen::security
