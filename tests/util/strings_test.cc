#include "util/strings.h"

#include <gtest/gtest.h>

#include "util/paths.h"

namespace kelto {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  const Case kCases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\nabc \n", "abc"},
      {"a b", "a b"},
      {"\u00a0имя\u3000", "имя"},  // no-break space, ideographic space
      {"\u2028x\u2029", "x"},
      {"\xff abc ", "\xff abc"},  // malformed bytes stop the trim, never crash
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.out);
  }
}

TEST(ParseInt64, AcceptsOnlyWholeDecimalNumbers) {
  EXPECT_EQ(ParseInt64("42"), 42);
  EXPECT_EQ(ParseInt64("+42"), 42);
  EXPECT_EQ(ParseInt64("-3"), -3);
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", " 1", "1 ", "1.5", "0x10", "abc", "+", "+-1", "9223372036854775808"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseInt64(bad).has_value());
  }
}

TEST(IgnoreCase, FoldsAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case kCases[] = {
      {"Chunked", "chunked", true},
      {".JSON", ".json", true},
      {"", "", true},
      {"chunked", "chunked ", false},  // a longer text is never equal
      {"@", "`", false},               // the bytes next to 'A' and 'a' do not fold
      {"[", "{", false},
      {"ИМЯ", "имя", false},  // only ASCII letters fold
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal);
    EXPECT_EQ(!LessIgnoreCase(c.a, c.b) && !LessIgnoreCase(c.b, c.a), c.equal);
  }
  EXPECT_EQ(ToLowerAscii("Content-TYPE: Имя"), "content-type: Имя");
  EXPECT_TRUE(LessIgnoreCase("Accept", "b"));
  EXPECT_TRUE(LessIgnoreCase("a", "AB"));
  EXPECT_FALSE(LessIgnoreCase("B", "a"));
}

TEST(Utf8, ValidatesAndCounts) {
  EXPECT_TRUE(IsValidUtf8("plain"));
  EXPECT_TRUE(IsValidUtf8("пароль😀"));
  EXPECT_EQ(CountCodePoints("пароль😀"), 7u);
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_FALSE(IsValidUtf8(bad));
  }
}

TEST(Quote, EscapesLikeAGoQuotedString) {
  EXPECT_EQ(Quote("username"), "\"username\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\there\n"), "\"tab\\there\\n\"");
  EXPECT_EQ(Quote("имя"), "\"имя\"");
  EXPECT_EQ(Quote(std::string("\x01", 1)), "\"\\x01\"");
}

TEST(JoinPath, CleansTheResult) {
  EXPECT_EQ(JoinPath("/srv/x", "kelto-admin.db"), "/srv/x/kelto-admin.db");
  EXPECT_EQ(JoinPath("/srv/x/", "bin"), "/srv/x/bin");
  EXPECT_EQ(JoinPath("/srv//x/./y/..", "bin"), "/srv/x/bin");
  EXPECT_EQ(JoinPath("relative", "a"), "relative/a");
  EXPECT_EQ(JoinPath("/", "a"), "/a");
}

}  // namespace
}  // namespace kelto
