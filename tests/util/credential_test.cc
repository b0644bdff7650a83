/*
 * Table-driven checks for the four credential validators: each test lists texts with the verdict
 * IsValidAdminUsername, IsValidPeerName, IsEnvTransportableText or IsValidAdminPassword must give,
 * then loops over them. The rows pin each limit by pairing values just inside and just outside it,
 * such as 32 against 33 characters. Inputs mix ASCII with multi-byte UTF-8 built from the code
 * point constants through Repeat and Join. Embedded NULs are made with explicit-length std::string
 * constructors, since a plain literal would end at the NUL.
 */
#include "util/credential.h"

#include <string>

#include <gtest/gtest.h>

namespace kelto {
namespace {

// One table row: the input and whether the validator under test must accept it.
struct Case {
  std::string text;
  bool valid;
};

// Appends `times` copies of `piece`; with times <= 0 the loop never runs and the result is empty.
// Repeat(kCyrillicZhe, 6) gives 6 characters in 12 bytes.
std::string Repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text.append(piece);
  return text;
}

// UTF-8 of some code points used below.
constexpr std::string_view kEAcute = "\xC3\xA9";         // U+00E9, 2 bytes
constexpr std::string_view kCyrillicZhe = "\xD0\xB6";    // U+0436, 2 bytes
constexpr std::string_view kEuroSign = "\xE2\x82\xAC";   // U+20AC, 3 bytes
constexpr std::string_view kGrinning = "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes
// The username rows wrap a name in this and the ideographic space and still expect acceptance, so
// trimming covers these Unicode blanks too.
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";   // U+00A0
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";  // U+3000
// Refused on its own by IsEnvTransportableText and at the start of a password.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";     // U+FEFF

// Concatenates the parts in order, so ASCII literals and the multi-byte constants can be mixed in
// one call.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text.append(part);
  return text;
}

TEST(IsValidAdminUsername, AcceptsAndRejects) {
  // Trimming happens before the length check: "  admin  " fails as 5 characters, while 32 'a'
  // padded with blanks passes. Inner blanks, > ? | ~ quotes, non-ASCII letters and NUL are
  // refused, though , - . / : ; < = are allowed.
  const Case kCases[] = {
      {"admin1", true},
      {"Admin_2024", true},
      {"  admin1  ", true},
      {"\tadmin1\n", true},
      {Join({kNoBreakSpace, "admin1", kIdeographicSpace}), true},
      {"a,b-c.d/e:f;g<h=", true},
      {"!@#$%^&*()_+", true},
      {std::string(32, 'a'), true},
      {"  " + std::string(32, 'a') + "  ", true},
      {"admin", false},
      {"  admin  ", false},
      {std::string(33, 'a'), false},
      {"", false},
      {"      ", false},
      {"adm in1", false},
      {"admin>1", false},
      {"admin?1", false},
      {"admin|1", false},
      {"admin~1", false},
      {"admin'1", false},
      {"admin\"1", false},
      {Join({"admin", kEAcute}), false},
      {Repeat(kCyrillicZhe, 6), false},
      {std::string("admin\0001", 7), false},
  };
  // SCOPED_TRACE adds the text to any failure message, so a failing row is named by its input.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidAdminUsername(c.text), c.valid);
  }
}

TEST(IsValidPeerName, AcceptsAndRejects) {
  // Unlike usernames, peer names refuse . , / : ; < and inner spaces but accept = and +; the
  // bounds are 6 to 32 characters after trimming.
  const Case kCases[] = {
      {"peer-01", true},
      {"peer=+01", true},
      {"!@#$%^&*()_+-=", true},
      {" phone-01 ", true},
      {Join({kNoBreakSpace, "phone-01"}), true},
      {std::string(6, 'x'), true},
      {std::string(32, 'x'), true},
      {std::string(5, 'x'), false},
      {std::string(33, 'x'), false},
      {"peer.01", false},
      {"peer,01", false},
      {"peer/01", false},
      {"peer:01", false},
      {"peer;01", false},
      {"peer<01", false},
      {"peer 01", false},
      {"", false},
      {Repeat(kCyrillicZhe, 6), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidPeerName(c.text), c.valid);
  }
}

TEST(IsEnvTransportableText, AcceptsAndRejects) {
  // The empty text passes here, unlike the other validators. U+FDD0 to U+FDEF and code points
  // ending in FFFE or FFFF are refused while their neighbours pass.
  const Case kCases[] = {
      {"", true},
      {"plain text", true},
      {"tab\tand\nnewline", true},
      {std::string(kGrinning), true},
      {"\xEF\xBF\xBD", true},      // U+FFFD
      {"\xEF\xB7\x8F", true},      // U+FDCF, just below the range
      {"\xEF\xB7\xB0", true},      // U+FDF0, just above the range
      {"\xEF\xBF\xBC", true},      // U+FFFC
      {"\xF4\x8F\xBF\xBD", true},  // U+10FFFD
      {std::string("a\0b", 3), false},
      {std::string(kByteOrderMark), false},
      {"\xEF\xB7\x90", false},      // U+FDD0
      {"\xEF\xB7\xAF", false},      // U+FDEF
      {"\xEF\xBF\xBE", false},      // U+FFFE
      {"\xEF\xBF\xBF", false},      // U+FFFF
      {"\xF0\x9F\xBF\xBE", false},  // U+1FFFE
      {"\xF0\x9F\xBF\xBF", false},  // U+1FFFF
      {"\xF4\x8F\xBF\xBF", false},  // U+10FFFF
      {"\xC3", false},              // cut short
      {"\xC0\x80", false},          // overlong NUL
      {"\xED\xA0\x80", false},      // surrogate
      {"\xFF", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsEnvTransportableText(c.text), c.valid);
  }
}

TEST(IsValidAdminPassword, AcceptsAndRejects) {
  // Length counts characters, 6 to 64, with a separate cap of 72 UTF-8 bytes: 36 two-byte
  // characters (72 bytes) pass and 37 (74 bytes) fail, while 5 three-byte characters fail on count
  // despite 15 bytes. Blanks are kept, so six spaces are a valid password.
  const Case kCases[] = {
      {"secret", true},
      {" secret ", true},
      {"      ", true},
      {std::string(64, 'a'), true},
      {Repeat(kEAcute, 6), true},     // 6 characters, 12 bytes
      {Repeat(kEAcute, 36), true},    // 72 bytes
      {Repeat(kEuroSign, 24), true},  // 72 bytes
      {Repeat(kGrinning, 18), true},  // 72 bytes
      {Join({"secret", kNoBreakSpace}), true},
      {"secre", false},
      {Repeat(kEuroSign, 5), false},  // 15 bytes but 5 characters
      {std::string(65, 'a'), false},
      {Repeat(kEAcute, 64), false},   // 64 characters, 128 bytes
      {Repeat(kEAcute, 37), false},   // 74 bytes
      {Repeat(kEuroSign, 64), false},  // 192 bytes
      {Repeat(kGrinning, 19), false},  // 76 bytes
      {"secret\t", false},
      {"sec\nret", false},
      {"secret\x7F", false},
      {"secret\xC2\x85", false},  // U+0085
      {"secret\xC2\x9F", false},  // U+009F
      {Join({kByteOrderMark, "secret"}), false},
      {std::string("secret\0", 7), false},
      {"secret\xEF\xBF\xBE", false},  // U+FFFE
      {"secret\xC3", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidAdminPassword(c.text), c.valid);
  }
}

}  // namespace
}  // namespace kelto
