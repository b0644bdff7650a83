#include "api/json_body.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/dto.h"

namespace kelto::api {
namespace {

using ::testing::HasSubstr;

// "" for success, else the error's text.
std::string EncodingError(std::string_view body) {
  Status checked = validateStrictJSONEncoding(body);
  return checked ? "" : checked.error().message();
}

TEST(StrictJSONEncoding, AcceptsAndRejects) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const std::string kHigh = "непарный старший UTF-16 суррогат в JSON";
  const std::string kLow = "непарный младший UTF-16 суррогат в JSON";
  const std::string kUnfinished = "незавершённая escape-последовательность JSON";
  const std::string kBadUnicode = "некорректная Unicode escape-последовательность JSON";
  // Only escapes inside strings are checked, so a backslash outside one passes. An escaped
  // backslash ends its escape, so the next quote closes the string, while an escaped quote keeps
  // the string open. A high surrogate whose partner has too few digits counts as unpaired, not as
  // a bad escape. A low surrogate that comes first counts as unpaired low.
  const Case kCases[] = {
      {"plain", R"({"a":"b","n":[1,2]})", ""},
      {"utf-8 text", "{\"a\":\"Привет, 世界 😀\"}", ""},
      {"ordinary escapes", R"({"a":"\n\t\\\/\b\f\r\u0041\u00e9"})", ""},
      {"pair D83D DE00", R"({"a":"\ud83d\ude00"})", ""},
      {"pair in upper case", R"({"a":"x\uD83D\uDE00y"})", ""},
      {"backslash outside a string", R"(\ud800)", ""},
      // The quote after an escaped backslash closes the string, so what follows
      // is outside and not an escape.
      {"escaped backslash then closing quote", R"(["\\",\udc00])", ""},
      {"invalid utf-8", "{\"a\":\"\xff\"}", "тело JSON содержит некорректный UTF-8"},
      {"encoded surrogate bytes", "{\"a\":\"\xed\xa0\x80\"}", "тело JSON содержит некорректный UTF-8"},
      {"D800 alone", R"({"a":"\ud800"})", kHigh},
      {"D800 before a plain character", R"({"a":"\ud800x"})", kHigh},
      {"D800 before a non-surrogate escape", R"({"a":"\ud800\u0041"})", kHigh},
      {"D800 before another high surrogate", R"({"a":"\ud800\ud800"})", kHigh},
      {"D800 with its pair cut off by the end", R"({"a":"\ud83d\ude0)", kHigh},
      {"DC00 alone", R"({"a":"\udc00"})", kLow},
      {"pair in reverse order", R"({"a":"\ude00\ud83d"})", kLow},
      {"escaped quote keeps the string open", R"({"a":"\"\udc00"})", kLow},
      {"lone backslash at the end", R"({"a":"x\)", kUnfinished},
      {"non-hex digit", R"({"a":"\u12g4"})", kBadUnicode},
      {"too few digits before the end", R"({"a":"\u12)", kBadUnicode},
      {"digits cut by a quote", R"({"a":"\u12"})", kBadUnicode},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodingError(c.body), c.error);
  }
}

// The function needs exactly four hex digits in either case. Three or five characters, an empty
// string, a leading space or a sign all give no value.
TEST(StrictJSONEncoding, ParseHex4) {
  EXPECT_EQ(parseJSONHex4("00e9"), 0x00E9);
  EXPECT_EQ(parseJSONHex4("FfFf"), 0xFFFF);
  EXPECT_EQ(parseJSONHex4("dC00"), 0xDC00);
  for (std::string_view bad : {"12g4", "123", "12345", "", " 123", "-123"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseJSONHex4(bad).has_value());
  }
}

// A valid JSON object of exactly `size` bytes.
std::string BodyOfSize(size_t size) {
  // The head is 19 bytes and the tail 2, so for 1048576 the padding is 1048555 'x' characters. Any
  // size below 21 would underflow the subtraction.
  const std::string head = R"({"option":1,"pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The limit is inclusive. A body of exactly kMaxJSONBodyBytes parses, and one byte more fails with
// the kJSONBodyTooLarge kind.
TEST(ReadStrictJSON, SizeLimitIsOneMebibyte) {
  std::string exact = BodyOfSize(kMaxJSONBodyBytes);
  ASSERT_EQ(exact.size(), 1048576u);
  Result<nlohmann::json> read = ReadStrictJSON(&exact);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ((*read)["option"], 1);

  std::string over = BodyOfSize(kMaxJSONBodyBytes + 1);
  read = ReadStrictJSON(&over);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(kJSONBodyTooLarge));
  EXPECT_EQ(read.error().message(), "тело JSON превышает 1 МиБ");
}

TEST(ReadStrictJSON, MissingEmptyAndMalformedBodies) {
  // A null pointer is the missing-body case and has its own message.
  Result<nlohmann::json> read = ReadStrictJSON(nullptr);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "пустое тело JSON");

  // An empty body is there but holds nothing: the parser's end of input.
  std::string empty;
  read = ReadStrictJSON(&empty);
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(read.error().Is(kJSONBodyMissing));
  EXPECT_THAT(read.error().message(), HasSubstr("end of input"));

  // The cases are a value cut short, a second top-level value, single-quoted keys and a trailing
  // comma. The parser rejects each as a syntax error.
  for (std::string body : {"{\"a\":", "{} {}", "{'a':1}", "[1,]"}) {
    SCOPED_TRACE(body);
    read = ReadStrictJSON(&body);
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error().message(), HasSubstr("syntax error"));
  }

  // The encoding check runs before the parser.
  std::string lone = R"({"a":"\udc00"})";
  read = ReadStrictJSON(&lone);
  ASSERT_FALSE(read.has_value());
  // The error has the encoding check's kind, not a parse error, which shows the encoding check ran
  // first.
  EXPECT_TRUE(read.error().Is(kJSONUnpairedLowSurrogate));
}

// "" when binding succeeded, else the error's text.
template <typename T>
std::string Bind(std::string body, T& target) {
  Status bound = strictBindJSON(&body, target);
  return bound ? "" : bound.error().message();
}

// Only JSON integers within int64 bind, and -0 binds as 0. Values one past either end fail.
// Fractions and exponents fail even when whole, like 1.0 and 1e2, and so do strings and booleans.
// Null and an absent key both leave the field unset. Every error names the field and int64.
TEST(StrictBindJSON, IntegerFieldsTakeOnlyWholeNumbersInRange) {
  struct Case {
    std::string body;
    std::optional<int64_t> value;  // expected when `fails` is false
    bool fails;
  };
  const Case kCases[] = {
      {R"({"quotaBytes":-1})", -1, false},
      {R"({"quotaBytes":0})", 0, false},
      {R"({"quotaBytes":-0})", 0, false},
      {R"({"quotaBytes":9223372036854775807})", INT64_MAX, false},
      {R"({"quotaBytes":-9223372036854775808})", INT64_MIN, false},
      {R"({"quotaBytes":null})", std::nullopt, false},
      {R"({})", std::nullopt, false},
      {R"({"quotaBytes":9223372036854775808})", std::nullopt, true},
      {R"({"quotaBytes":-9223372036854775809})", std::nullopt, true},
      {R"({"quotaBytes":1.5})", std::nullopt, true},
      {R"({"quotaBytes":1.0})", std::nullopt, true},
      {R"({"quotaBytes":1e2})", std::nullopt, true},
      {R"({"quotaBytes":"5"})", std::nullopt, true},
      {R"({"quotaBytes":true})", std::nullopt, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    PeerSaveDto dto;
    std::string error = Bind(c.body, dto);
    if (c.fails) {
      EXPECT_THAT(error, HasSubstr("\"quotaBytes\""));
      EXPECT_THAT(error, HasSubstr("int64"));
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(dto.quota_bytes, c.value);
    }
  }
}

// An empty string still counts as present. Unknown keys are skipped, nested ones too, and "NAME"
// did not overwrite name, so keys match case-sensitively.
TEST(StrictBindJSON, AbsentStaysAbsentAndUnknownKeysAreIgnored) {
  PeerUpdateDto dto;
  ASSERT_EQ(Bind(R"({"name":"","remark":"x","quotaBytes":0,"unknown":{"deep":[1,2]},"NAME":"y"})",
                 dto),
            "");
  EXPECT_EQ(dto.name, "");  // present though empty
  EXPECT_EQ(dto.remark, "x");
  EXPECT_EQ(dto.quota_bytes, 0);
  EXPECT_FALSE(dto.id.has_value());
  EXPECT_FALSE(dto.secret.has_value());
  EXPECT_FALSE(dto.max_devices.has_value());
}

TEST(StrictBindJSON, WrongJSONTypesAreErrors) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const Case kCases[] = {
      {R"({"name":5})", R"(json: cannot unmarshal number 5 into field "name" of type string)"},
      {R"({"name":["a"]})", R"(json: cannot unmarshal array into field "name" of type string)"},
      {R"({"disabled":false})",
       R"(json: cannot unmarshal boolean into field "disabled" of type int64)"},
      {R"([{"name":"abcdef"}])", "json: cannot unmarshal array into a request object"},
      {R"("text")", "json: cannot unmarshal string into a request object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    PeerSaveDto dto;
    EXPECT_EQ(Bind(c.body, dto), c.expected);
  }
  // A top-level null binds nothing and is no error: `required` decides later.
  PeerSaveDto dto;
  // A top-level null binds nothing and leaves every field unset, while a top-level array or string
  // is refused.
  EXPECT_EQ(Bind("null", dto), "");
  EXPECT_FALSE(dto.name.has_value());
}

// An empty array gives a present, empty list, which is not the same as an absent one. Element
// errors name their path by index, such as keys[1] or configUpdateDtos[1].key. Extra keys inside
// an element are ignored, and a missing value stays unset.
TEST(StrictBindJSON, Lists) {
  ConfigsDto keys;
  ASSERT_EQ(Bind(R"({"keys":["RESET_TRAFFIC_CRON","B"]})", keys), "");
  EXPECT_EQ(keys.keys, (std::vector<std::string>{"RESET_TRAFFIC_CRON", "B"}));

  ConfigsDto empty;
  ASSERT_EQ(Bind(R"({"keys":[]})", empty), "");
  ASSERT_TRUE(empty.keys.has_value());
  EXPECT_TRUE(empty.keys->empty());

  ConfigsDto wrong;
  EXPECT_EQ(Bind(R"({"keys":"A"})", wrong),
            R"(json: cannot unmarshal string into field "keys" of type []string)");
  EXPECT_EQ(Bind(R"({"keys":["A",1]})", wrong),
            R"(json: cannot unmarshal number 1 into field "keys[1]" of type string)");

  ConfigsUpdateDto updates;
  ASSERT_EQ(Bind(R"({"configUpdateDtos":[{"key":"K","value":"@weekly","extra":1},{"key":"L"}]})",
                 updates),
            "");
  ASSERT_TRUE(updates.config_update_dtos.has_value());
  ASSERT_EQ(updates.config_update_dtos->size(), 2u);
  EXPECT_EQ((*updates.config_update_dtos)[0].key, "K");
  EXPECT_EQ((*updates.config_update_dtos)[0].value, "@weekly");
  EXPECT_EQ((*updates.config_update_dtos)[1].key, "L");
  EXPECT_FALSE((*updates.config_update_dtos)[1].value.has_value());

  ConfigsUpdateDto bad;
  EXPECT_EQ(Bind(R"({"configUpdateDtos":[{"key":"K"},{"key":7}]})", bad),
            R"(json: cannot unmarshal number 7 into field "configUpdateDtos[1].key" of type string)");
  EXPECT_EQ(Bind(R"({"configUpdateDtos":["K"]})", bad),
            R"(json: cannot unmarshal string into field "configUpdateDtos[0]" of type object)");
}

// This overload binds from the request's body. A null auth and a missing tx both stay unset
// without an error, while a mistyped tx fails.
TEST(StrictBindJSON, MachineAuthBody) {
  http::Request request;
  request.method = "POST";
  request.body = R"({"addr":"203.0.113.7:4431","auth":"s3cret","tx":0})";
  Hysteria2AuthDto dto;
  ASSERT_TRUE(strictBindJSON(request, dto).has_value());
  EXPECT_EQ(dto.Addr, "203.0.113.7:4431");
  EXPECT_EQ(dto.Auth, "s3cret");
  EXPECT_EQ(dto.Tx, 0);

  request.body = R"({"addr":"a","auth":null})";
  Hysteria2AuthDto partial;
  ASSERT_TRUE(strictBindJSON(request, partial).has_value());
  EXPECT_FALSE(partial.Auth.has_value());
  EXPECT_FALSE(partial.Tx.has_value());

  request.body = R"({"addr":"a","auth":"b","tx":"fast"})";
  Hysteria2AuthDto wrong;
  EXPECT_FALSE(strictBindJSON(request, wrong).has_value());
}

}  // namespace
}  // namespace kelto::api
