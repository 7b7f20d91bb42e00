// Digest helpers of the sign-in against published test vectors (RFC 2202 for
// HMAC-SHA1, RFC 1321 for MD5, both Base64-encoded), blank removal and name
// resolution. A wrong key/message order or a lost zero byte in a digest would
// make every station fail to sign in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cloud/md5.h"

namespace {

TEST(Hmacsha1, PublishedVectors) {
  const std::string long_key(80, '\xaa');
  struct Case {
    std::string key, message, base64;
  } cases[] = {
      // RFC 2202 test 2
      {"Jefe", "what do ya want for nothing?", "7/zfauXrL6LSdBbV8YTfnCWafHk="},
      // RFC 2202 test 6: key longer than the block, hashed first.
      {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "qkrl4VJy0A6VcFY3zoo7Ve1AIRI="},
      // Empty key (a station that never obtained a raw password).
      {"", "", "+9sdGxiqbAgyS31ktx+3Y3BpDh0="},
  };
  for (const auto &c : cases) {
    char out[32];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(hmacsha1(c.key.c_str(), c.message.c_str(), out, sizeof out), 28) << c.message;
    EXPECT_EQ(std::string(out), c.base64) << c.message;
  }
}

TEST(Hmacsha1, StationSignInIsAlways28Characters) {
  // Many client identifiers: digests with zero bytes in them must still give
  // 28 characters.
  for (int t = 0; t < 2000; t++) {
    std::string id = "SN0001|signmethod=hmacsha1|timestamp=" + std::to_string(1745000000000L + t);
    char out[32];
    ASSERT_EQ(hmacsha1("raw", id.c_str(), out, sizeof out), 28);
    ASSERT_EQ(strlen(out), 28u);
  }
}

TEST(Hmacsha1, RefusesShortOrMissingBuffers) {
  char out[28];
  EXPECT_EQ(hmacsha1("k", "m", out, sizeof out), -1);
  EXPECT_EQ(hmacsha1(nullptr, "m", out, sizeof out), -1);
  EXPECT_EQ(hmacsha1("k", "m", nullptr, 32), -1);
}

TEST(Base64Md5, PublishedVectorsAndZeroFill) {
  struct Case {
    std::string data, base64;
  } cases[] = {
      {"", "1B2M2Y8AsgTpgAmY7PhCfg=="},     // RFC 1321
      {"abc", "kAFQmDzST7DWlj99KOF/cg=="},  // RFC 1321
      {std::string("a\0b", 3), "cDUPYCe843E/a3ZHMIQwmw=="},
  };
  for (const auto &c : cases) {
    char out[256];
    memset(out, 'x', sizeof out);
    ASSERT_EQ(get_base64_md5_from_string(out, sizeof out, c.data.data(), c.data.size()), 0);
    EXPECT_EQ(std::string(out), c.base64);
    for (size_t i = 24; i < sizeof out; i++)
      ASSERT_EQ(out[i], '\0');
  }
  char out[256];
  EXPECT_EQ(get_base64_md5_from_string(nullptr, 256, "a", 1), -1);
  EXPECT_EQ(get_base64_md5_from_string(out, sizeof out, nullptr, 1), -1);
}

TEST(RemoveSpaces, OnlyBlanksGo) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"{ \"deviceId\": \"SN 1\", \"oldPassword\": \"12345\" }",
       "{\"deviceId\":\"SN1\",\"oldPassword\":\"12345\"}"},
      {"a\tb\nc", "a\tb\nc"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    char buf[128];
    snprintf(buf, sizeof buf, "%s", c.in);
    md5_remove_spaces(buf);
    EXPECT_STREQ(buf, c.out);
  }
  md5_remove_spaces(nullptr);
}

TEST(GetIpByDomain, ResolvesLocallyAndReportsFailures) {
  char out[16];
  memset(out, 0, sizeof out);
  EXPECT_EQ(get_ip_by_domain("127.0.0.1", out, sizeof out), 0);
  EXPECT_STREQ(out, "127.0.0.1");
  memset(out, 0, sizeof out);
  EXPECT_EQ(get_ip_by_domain("localhost", out, sizeof out), 0);
  EXPECT_STREQ(out, "127.0.0.1");
  char small[8] = "";
  EXPECT_EQ(get_ip_by_domain("127.0.0.1", small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(get_ip_by_domain(nullptr, out, sizeof out), -1);
  EXPECT_EQ(get_ip_by_domain("127.0.0.1", nullptr, 16), -1);
  // A name with an empty label is rejected by the resolver itself, without
  // a query leaving the machine.
  EXPECT_EQ(get_ip_by_domain("no..such..host", out, sizeof out), -2);
}

}  // namespace
