/*
 * Tests the peer file codec: EncodePeerExportFile writes PeerExport records as an indented JSON
 * list, and DecodePeerImportFile reads such a file back or refuses it with one of three fixed
 * messages. A shared fixture of one full record and one nearly empty record is checked against a
 * literal file byte for byte, then decoded and round-tripped. Invalid UTF-8 on output is replaced
 * rather than refused, and the remaining tests list the input shapes that are accepted and
 * refused.
 */
#include "api/peer_export_file.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "util/strings.h"

namespace kelto::api {
namespace {

using namespace std::string_literals;

// One record with every key set (texts that need escapes) and one with only
// the keys that are always written.
std::vector<PeerExport> Fixture() {
  // The texts carry <, >, &, quotes, a backslash, a newline, a tab, a control byte, and
  // U+2028/U+2029, so that each escape rule of the writer is exercised.
  PeerExport full;
  full.id = 7;
  full.authId = "abc.DEF-1";
  full.name = "a<b>&c";
  full.remark = "Привет \"x\"\\\n\t\x01\u2028\u2029";
  full.secret = "s3cr&t";
  full.quotaBytes = -1;
  full.downloadBytes = 10;
  full.uploadBytes = 20;
  full.expiresAt = 1700000000000;
  full.maxDevices = 3;
  full.disabled = 1;
  full.bannedUntil = 5;
  full.lastConnectionAt = 6;

  // Only the name is set: the expected file still writes remark, quotaBytes, expiresAt,
  // maxDevices, and disabled with their zero values, and leaves out id, authId, secret, the byte
  // counters, bannedUntil, and lastConnectionAt.
  PeerExport bare;
  bare.name = "bob0001";
  return {full, bare};
}

constexpr std::string_view kFixtureFile = R"([
    {
        "id": 7,
        "authId": "abc.DEF-1",
        "name": "a\u003cb\u003e\u0026c",
        "remark": "Привет \"x\"\\\n\t\u0001\u2028\u2029",
        "secret": "s3cr\u0026t",
        "quotaBytes": -1,
        "downloadBytes": 10,
        "uploadBytes": 20,
        "expiresAt": 1700000000000,
        "maxDevices": 3,
        "disabled": 1,
        "bannedUntil": 5,
        "lastConnectionAt": 6
    },
    {
        "name": "bob0001",
        "remark": "",
        "quotaBytes": 0,
        "expiresAt": 0,
        "maxDevices": 0,
        "disabled": 0
    }
])";

TEST(PeerExportFile, WritesKeysInOrderOmitsZeroesAndEscapesForHTML) {
  EXPECT_EQ(EncodePeerExportFile(Fixture()), kFixtureFile);
}

// An empty input gives the two bytes "[]", with no indented empty lines inside.
TEST(PeerExportFile, NoRecordsIsAnEmptyList) { EXPECT_EQ(EncodePeerExportFile({}), "[]"); }

TEST(PeerExportFile, BadUtf8IsReplacedNotThrown) {
  PeerExport record;
  record.name = "carol01";
  // A stray continuation byte, a truncated sequence, an overlong slash and an
  // encoded surrogate: each becomes U+FFFD and the file stays valid UTF-8.
  record.remark = "a\x80" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80";
  // Encoding must not fail on the bad bytes; the check is only that the file is valid UTF-8 and
  // decodes to one record.
  std::string file = EncodePeerExportFile({record});
  EXPECT_TRUE(IsValidUtf8(file)) << file;
  std::vector<PeerExport> read = DecodePeerImportFile(file).value();
  ASSERT_EQ(read.size(), 1u);
  // Only replacements between the letters, at least one after each.
  std::string letters;
  // Each pass takes one byte as a letter, requires at least one U+FFFD right after it, and skips
  // every following replacement; the letters collected must be exactly "abcd".
  std::string_view rest = read[0].remark;
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (!rest.empty()) {
    letters += rest.front();
    rest.remove_prefix(1);
    EXPECT_TRUE(rest.starts_with(kReplacement)) << read[0].remark;
    while (rest.starts_with(kReplacement)) rest.remove_prefix(kReplacement.size());
  }
  EXPECT_EQ(letters, "abcd");
}

// Equality of the whole vectors shows that every field of both records survives encoding and
// decoding.
TEST(PeerExportFile, RoundTripKeepsEveryRecord) {
  std::vector<PeerExport> records = Fixture();
  Result<std::vector<PeerExport>> decoded = DecodePeerImportFile(EncodePeerExportFile(records));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, records);
}

TEST(PeerImportFile, ReadsEveryKey) {
  Result<std::vector<PeerExport>> decoded = DecodePeerImportFile(kFixtureFile);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, Fixture());
}

TEST(PeerImportFile, AcceptsOneListOrNull) {
  PeerExport limits;
  limits.quotaBytes = INT64_MAX;
  limits.expiresAt = INT64_MIN;
  PeerExport named;
  named.name = "dave01";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<PeerExport> records;
  };
  const Case kCases[] = {
      {"null document", "null", {}},
      {"empty list with white space around", " \r\n[]\n\t \r\n", {}},
      {"null element", "[null]", {PeerExport{}}},
      {"null values", R"([{"name": null, "quotaBytes": null, "authId": null}])", {PeerExport{}}},
      {"int64 limits",
       R"([{"quotaBytes": 9223372036854775807, "expiresAt": -9223372036854775808}])",
       {limits}},
      {"brackets inside a text", R"([{"name": "dave01", "remark": "]}"}])", {[] {
         PeerExport record;
         record.name = "dave01";
         record.remark = "]}";
         return record;
       }()}},
      {"escapes", R"([{"name": "\u0064ave01"}])", {named}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<PeerExport>> decoded = DecodePeerImportFile(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.records);
  }
}

// Refusals are checked in order of precedence: the encoding check first, then decoding into
// records (unknown or differently-cased keys, non-integer numbers such as 1.0 or 1e3, values out
// of int64 range, a byte order mark), then anything after the first complete document.
TEST(PeerImportFile, RefusesWithItsMessage) {
  const std::string kEncoding = "content contains invalid UTF-8 or UTF-16";
  const std::string kUnmarshal = "content Unmarshal err";
  const std::string kNotOne = "json file must contain exactly one JSON document";
  struct Case {
    const char* name;
    std::string bytes;
    const std::string& message;
  };
  // "nullx" is a decoding failure because no complete value precedes the garbage, whereas "[]x"
  // ends a complete list first and is therefore reported as a second document.
  const Case kCases[] = {
      {"invalid UTF-8", "[{\"name\": \"\xff\"}]", kEncoding},
      {"unpaired surrogate", R"([{"name": "\ud800"}])", kEncoding},
      {"short unicode escape", R"([{"name": "\u12"}])", kEncoding},
      // The encoding check comes first even when the JSON is broken too.
      {"invalid UTF-8 in garbage", "[\xc0", kEncoding},
      {"empty", "", kUnmarshal},
      {"white space only", " \n ", kUnmarshal},
      {"object instead of the list", R"({"name": "dave01"})", kUnmarshal},
      {"text document", R"("dave01")", kUnmarshal},
      {"number element", "[1]", kUnmarshal},
      {"list element", "[[]]", kUnmarshal},
      {"unknown key", R"([{"name": "dave01", "extra": 1}])", kUnmarshal},
      {"key in another case", R"([{"Name": "dave01"}])", kUnmarshal},
      {"text for an integer", R"([{"quotaBytes": "5"}])", kUnmarshal},
      {"fraction", R"([{"quotaBytes": 1.5}])", kUnmarshal},
      {"whole float", R"([{"quotaBytes": 1.0}])", kUnmarshal},
      {"exponent", R"([{"quotaBytes": 1e3}])", kUnmarshal},
      {"above int64", R"([{"quotaBytes": 9223372036854775808}])", kUnmarshal},
      {"below int64", R"([{"quotaBytes": -9223372036854775809}])", kUnmarshal},
      {"number for a text", R"([{"name": 5}])", kUnmarshal},
      {"boolean for an integer", R"([{"disabled": true}])", kUnmarshal},
      {"object for a text", R"([{"remark": {}}])", kUnmarshal},
      {"unterminated", R"([{"name": "dave01"})", kUnmarshal},
      {"trailing comma", R"([{"name": "dave01"},])", kUnmarshal},
      {"byte order mark", "\xEF\xBB\xBF[]", kUnmarshal},
      {"scalar glued to garbage", "nullx", kUnmarshal},
      {"second list", "[] []", kNotOne},
      {"second object", "[]\n{}", kNotOne},
      {"second null", "null null", kNotOne},
      {"garbage after the list", "[]x", kNotOne},
      {"extra bracket", "[]]", kNotOne},
      {"bracket inside a text does not end the list early",
       R"([{"name": "a]"}] {"x": 1})", kNotOne},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<PeerExport>> decoded = DecodePeerImportFile(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kelto::api
