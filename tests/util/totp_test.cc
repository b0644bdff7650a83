#include "util/totp.h"

#include <string>

#include <gtest/gtest.h>

namespace kelto {
namespace {

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The SHA-1 rows of RFC 6238's test vectors: key "12345678901234567890",
// eight digits.
TEST(Totp, PublishedVectors) {
  const Bytes key = BytesOf("12345678901234567890");
  struct Case {
    int64_t unix_seconds;
    const char* code;
  };
  const Case kCases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.unix_seconds);
    const int64_t step = TotpStepAt(c.unix_seconds);
    EXPECT_EQ(TotpCode(key, step, 8), c.code);
    // The apps show the last six of the same digits.
    EXPECT_EQ(TotpCode(key, step), std::string(c.code).substr(2));
  }
}

TEST(Totp, StepsAreThirtySecondsRoundedDown) {
  EXPECT_EQ(TotpStepAt(0), 0);
  EXPECT_EQ(TotpStepAt(29), 0);
  EXPECT_EQ(TotpStepAt(30), 1);
  EXPECT_EQ(TotpStepAt(59), 1);
  EXPECT_EQ(TotpStepAt(-1), -1);
  EXPECT_EQ(TotpStepAt(-30), -1);
  EXPECT_EQ(TotpStepAt(-31), -2);
}

TEST(Totp, OnlyThePreviousThisAndTheNextStepMatch) {
  const Bytes key = BytesOf("12345678901234567890");
  const int64_t now = 37037037;
  struct Case {
    int64_t offset;
    bool matches;
  };
  const Case kCases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offset);
    std::optional<int64_t> matched = MatchTotpStep(key, TotpCode(key, now + c.offset), now);
    if (c.matches) {
      ASSERT_TRUE(matched.has_value());
      EXPECT_EQ(*matched, now + c.offset);
    } else {
      EXPECT_FALSE(matched.has_value());
    }
  }
  const std::string code = TotpCode(key, now);
  for (const std::string& bad : {std::string(""), code.substr(1), code + "0", " " + code.substr(1),
                                 std::string("12a456"), TotpCode(BytesOf("another key"), now)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(MatchTotpStep(key, bad, now).has_value());
  }
}

TEST(Base32, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case kCases[] = {{"", ""},           {"f", "MY"},         {"fo", "MZXQ"},
                         {"foo", "MZXW6"},   {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"},
                         {"foobar", "MZXW6YTBOI"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(EncodeBase32(BytesOf(c.bytes)), c.text);
    std::optional<Bytes> decoded = DecodeBase32(c.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, BytesOf(c.bytes));
  }
  // What people type from a screen: lower case, groups, padding.
  std::optional<Bytes> typed = DecodeBase32("mzxw 6ytb-oi======");
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(*typed, BytesOf("foobar"));
}

TEST(Base32, RefusesForeignCharactersAndStrayBits) {
  for (const char* bad : {"MZXW1", "MZXW8", "MZ!Q", "MZ"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase32(bad).has_value());
  }
}

}  // namespace
}  // namespace kelto
