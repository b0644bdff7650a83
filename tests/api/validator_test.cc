/*
 * Checks the request validator end to end. Each case builds a DTO, normalises it in place and runs
 * it through processValidator(). Any failure is turned into the list of FieldError items a client
 * would receive, and the test compares code, field name, localised message and parameters. The
 * cases pin down rule codes, the order in which fields fail, when a field counts as absent, and
 * how lengths count characters and bytes. The last cases cover how a private Validator registers,
 * refuses and reports custom rules.
 */
#include "api/validator.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/dto.h"

namespace kelto::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The items validateField would answer for `object` after normalisation;
// empty when it passes.
template <typename T>
std::vector<FieldError> Items(T object) {
  // Normalisation runs before validation, so trimming and blank-to-absent changes happen before
  // any rule sees a value. The object is a by-value parameter, so the caller's DTO is never
  // changed.
  NormalizeObject(object);
  auto checked = processValidator().Validate(object);
  // A passing check yields an empty list, which is what IsEmpty() matches in the tests.
  if (checked) return {};
  return describeValidationErrors(checked.error());
}

// A T made with `fill`, every other field absent.
template <typename T, typename Fill>
T With(Fill fill) {
  T object;
  fill(object);
  return object;
}

// Builds multibyte inputs for length tests. For example, Repeat("世", 24) holds 24 characters but
// 72 bytes, because each of them is three bytes in UTF-8.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

TEST(Validator, LoginBlankUsernameIsRequired) {
  // A username of only blanks is trimmed to nothing by normalisation. It therefore fails as
  // required, not as credential_format.
  LoginDto dto{.username = " \t ", .pass = "secret-1"};
  EXPECT_THAT(Items(dto), ElementsAre(FieldError{.code = "required",
                                                 .field = "username",
                                                 .message = "поле \"username\" обязательно",
                                                 .params = {}}));
}

TEST(Validator, LogNumLineBounds) {
  EXPECT_THAT(Items(LogDto{.num_line = 301}),
              ElementsAre(FieldError{.code = "max",
                                     .field = "numLine",
                                     .message = "поле \"numLine\" больше допустимого максимума 300",
                                     .params = {{"max", "300"}}}));
  EXPECT_THAT(Items(LogDto{.num_line = 0}), IsEmpty());  // 0 means absent
  EXPECT_THAT(Items(LogDto{}), IsEmpty());
  EXPECT_THAT(Items(LogDto{.num_line = 300}), IsEmpty());
  // -1 is present and non-zero, so it reaches the min=1 bound instead of being skipped like 0.
  EXPECT_THAT(Items(LogDto{.num_line = -1}),
              ElementsAre(FieldError{.code = "min",
                                     .field = "numLine",
                                     .message = "поле \"numLine\" меньше допустимого минимума 1",
                                     .params = {{"min", "1"}}}));
}

TEST(Validator, PeerNameRule) {
  PeerSaveDto dto{.name = "abcde",
                  .secret = {},
                  .quota_bytes = -1,
                  .expires_at = 0,
                  .max_devices = 1,
                  .disabled = 0,
                  .remark = {}};
  const FieldError kPeerName{
      .code = "peer_name",
      .field = "name",
      .message = "имя пира: от 6 до 32 символов из набора a-z A-Z 0-9 !@#$%^&*()_+-=",
      .params = {{"charset", "a-z A-Z 0-9 !@#$%^&*()_+-="}, {"max", "32"}, {"min", "6"}}};
  // "abcde" has five characters, one short of the minimum of 6.
  EXPECT_THAT(Items(dto), ElementsAre(kPeerName));

  dto.name = "  abcdef ";  // trimmed before the rule
  EXPECT_THAT(Items(dto), IsEmpty());
  // The inner space is outside the allowed set, so seven characters still fail. Only the outer
  // blanks were trimmed by normalisation.
  dto.name = "abc def";
  EXPECT_THAT(Items(dto), ElementsAre(kPeerName));
}

TEST(Validator, AdminPasswordRule) {
  const FieldError kFailure{
      .code = "admin_password_format",
      .field = "pass",
      .message = "поле \"pass\": от 6 до 64 символов, не более 72 байт в UTF-8, без управляющих "
                 "символов и U+FEFF",
      .params = {{"max", "64"}, {"maxBytes", "72"}, {"min", "6"}}};
  struct Case {
    const char* name;
    std::string pass;
    bool valid;
  };
  // Passwords are capped both in characters and in UTF-8 bytes. 24 three-byte characters make
  // exactly 72 bytes and pass, while 25 make 75 and fail. 64 of them fail at 192 bytes, although
  // 64 characters alone would be in range.
  const Case kCases[] = {
      {"64 three-byte characters (192 bytes)", Repeat("世", 64), false},
      {"24 three-byte characters (72 bytes)", Repeat("世", 24), true},
      {"25 three-byte characters (75 bytes)", Repeat("世", 25), false},
      {"ascii", "secret-1", true},
      {"blanks kept, not trimmed", "  pass  ", true},
      {"five characters", "abcde", false},
      {"tab", "pass\tword", false},
      {"byte order mark", "pass\xEF\xBB\xBFword", false},
      {"C1 control", "pass\xC2\x85word", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The username is held at a valid value, so any item that appears comes from pass alone.
    LoginDto dto{.username = "admin1", .pass = c.pass};
    if (c.valid) {
      EXPECT_THAT(Items(dto), IsEmpty());
    } else {
      EXPECT_THAT(Items(dto), ElementsAre(kFailure));
    }
  }
}

TEST(Validator, CredentialRule) {
  // Two characters are below the username minimum of 6. The password is valid, so exactly one item
  // is expected.
  LoginDto dto{.username = "ab", .pass = "secret-1"};
  EXPECT_THAT(
      Items(dto),
      ElementsAre(FieldError{
          .code = "credential_format",
          .field = "username",
          .message = "поле \"username\": от 6 до 32 символов из набора a-z A-Z 0-9 !@#$%^&*()_+,-./:;<=",
          .params = {{"charset", "a-z A-Z 0-9 !@#$%^&*()_+,-./:;<="}, {"max", "32"}, {"min", "6"}}}));
}

// Fields fail in declaration order, one item each, and an optional absent
// field is never checked.
TEST(Validator, RequiredFieldsInDeclarationOrder) {
  // An all-default PeerSaveDto leaves every field absent. secret and remark are optional, so they
  // are missing from the required list.
  std::vector<FieldError> items = Items(PeerSaveDto{});
  std::vector<std::string> fields;
  for (const FieldError& item : items) {
    EXPECT_EQ(item.code, "required");
    fields.push_back(item.field);
  }
  EXPECT_THAT(fields, ElementsAre("name", "quotaBytes", "expiresAt", "maxDevices", "disabled"));
}

TEST(Validator, PresentZeroCountsAsPresent) {
  PeerSaveDto dto{.name = "abcdef",
                  .secret = "   ",  // blank secret becomes absent: generated later
                  .quota_bytes = 0,
                  .expires_at = 0,
                  .max_devices = 1,
                  .disabled = 0,
                  .remark = ""};
  EXPECT_THAT(Items(dto), IsEmpty());
  // A present 0 is checked against min=1 here, unlike numLine, where 0 means absent.
  dto.max_devices = 0;
  EXPECT_THAT(Items(dto),
              ElementsAre(FieldError{.code = "min",
                                     .field = "maxDevices",
                                     .message = "поле \"maxDevices\" меньше допустимого минимума 1",
                                     .params = {{"min", "1"}}}));
}

TEST(Validator, EveryRuleCodeOnRealObjects) {
  struct Case {
    const char* name;
    std::vector<FieldError> items;
    FieldError expected;
  };
  // Each items list is computed while the array is built. The Cyrillic value of 129 two-byte
  // characters is 258 bytes, yet it fails only because 129 exceeds the 128-character limit.
  const Case kCases[] = {
      {"gt on an embedded page number",
       Items(With<PeerPageDto>([](PeerPageDto& d) {
         // A page number of 0 is present, so it fails gt=0 instead of being skipped.
         d.page_num = 0;
         d.page_size = 20;
       })),
       {.code = "gt",
        .field = "pageNum",
        .message = "поле \"pageNum\" должно быть больше 0",
        .params = {{"gt", "0"}}}},
      {"max_length on text",
       Items(With<PeerPageDto>([](PeerPageDto& d) {
         d.page_num = 1;
         d.page_size = 20;
         // 33 characters, one over the 32-character limit.
         d.name = std::string(33, 'n');
       })),
       {.code = "max_length",
        .field = "name",
        .message = "поле \"name\" длиннее 32 символов",
        .params = {{"max", "32"}}}},
      {"max_length counts characters, not bytes",
       Items(ConfigsUpdateDto{
           .config_update_dtos = std::vector<ConfigUpdateDto>{{.key = "K", .value = Repeat("ж", 129)}}}),
       {.code = "max_length",
        .field = "value",
        .message = "поле \"value\" длиннее 128 символов",
        .params = {{"max", "128"}}}},
      {"min_length on text",
       Items(With<PeerUpdateDto>([](PeerUpdateDto& d) { d.secret = "12345"; })),
       {.code = "min_length",
        .field = "secret",
        .message = "поле \"secret\" короче 6 символов",
        .params = {{"min", "6"}}}},
      {"oneof",
       Items(LogExportDto{.option = 2}),
       {.code = "oneof",
        .field = "option",
        .message = "поле \"option\" принимает одно из значений: 0 1",
        .params = {{"values", "0 1"}}}},
      {"gt on a present zero despite omitempty",
       Items(With<PeerUpdateDto>([](PeerUpdateDto& d) { d.id = 0; })),
       {.code = "gt",
        .field = "id",
        .message = "поле \"id\" должно быть больше 0",
        .params = {{"gt", "0"}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case expects exactly one item, so a second, unexpected failure would also fail the
    // test.
    EXPECT_THAT(c.items, ElementsAre(c.expected));
  }
}

// A query can carry bytes that are not UTF-8; each such byte counts as one
// character.
TEST(Validator, MalformedUtf8CountsBytesAsCharacters) {
  // Fixes the page fields at valid values, so that only the name's length decides the outcome.
  const auto page_with_name = [](std::string name) {
    return With<PeerPageDto>([&](PeerPageDto& d) {
      d.page_num = 1;
      d.page_size = 20;
      d.name = std::move(name);
    });
  };
  // Each 0xff byte is invalid UTF-8 and counts as one character: 32 of them meet the limit
  // exactly.
  EXPECT_THAT(Items(page_with_name(std::string(32, '\xff'))), IsEmpty());
  // A lone 0xD0 lead byte followed by ASCII is no valid sequence, so it counts as one character.
  // That gives 1 + 31 = 32, still allowed.
  EXPECT_THAT(Items(page_with_name("\xd0" + std::string(31, 'a'))), IsEmpty());
  // 33 invalid bytes count as 33 characters, one over the limit, giving a single max_length item.
  ASSERT_EQ(Items(page_with_name(std::string(33, '\xff'))).size(), 1u);
  EXPECT_EQ(Items(page_with_name(std::string(33, '\xff')))[0].code, "max_length");
}

TEST(Validator, PageObjectNormalisesAndOrdersEmbeddedFields) {
  PeerPageDto dto;
  dto.start_time = 0;
  dto.end_time = 0;
  dto.name = "   ";
  dto.remark = std::string(65, 'r');
  // 3 is outside the allowed values and gives oneof. The 65-character remark gives max_length.
  dto.disabled = 3;
  std::vector<FieldError> items = Items(dto);
  std::vector<std::string> codes;
  for (const FieldError& item : items) codes.push_back(item.field + ":" + item.code);
  // startTime and endTime of 0 and a blank name are absent, not failures.
  EXPECT_THAT(codes, ElementsAre("pageNum:required", "pageSize:required", "disabled:oneof",
                                 "remark:max_length"));
}

TEST(Validator, ListsAndTheirElements) {
  EXPECT_THAT(Items(ConfigsDto{}),
              ElementsAre(FieldError{.code = "required",
                                     .field = "keys",
                                     .message = "поле \"keys\" обязательно",
                                     .params = {}}));
  // A present but empty list passes: there is no element left to check.
  EXPECT_THAT(Items(ConfigsDto{.keys = std::vector<std::string>{}}), IsEmpty());
  EXPECT_THAT(Items(ConfigsUpdateDto{.config_update_dtos = std::vector<ConfigUpdateDto>{}}),
              IsEmpty());

  // The first element passes because an empty value is allowed there. The second has a present
  // empty key and fails min_length. The third has both fields absent, so each fails as required.
  ConfigsUpdateDto updates{.config_update_dtos = std::vector<ConfigUpdateDto>{
                               {.key = "RESET_TRAFFIC_CRON", .value = ""},  // empty value is allowed
                               {.key = "", .value = "x"},
                               {.key = {}, .value = {}},
                           }};
  std::vector<FieldError> items = Items(updates);
  std::vector<std::string> codes;
  for (const FieldError& item : items) codes.push_back(item.field + ":" + item.code);
  EXPECT_THAT(codes, ElementsAre("key:min_length", "key:required", "value:required"));
}

// A test object for rules and types no production object uses.
struct Gadget {
  // Every member is optional, so absence stays distinct from an empty or false value.
  std::optional<std::string> code;
  std::optional<bool> enabled;
  std::optional<std::vector<int64_t>> ports;
  std::optional<std::string> label;
  std::optional<std::string> hidden;

  // Each entry pairs a member pointer with a key and a rule string. The last entry also passes a
  // normalisation and a declared name, which is used when the key has no name part.
  static constexpr auto Fields() {
    return std::tuple{
        Field(&Gadget::code, "code", "len=4"),
        Field(&Gadget::enabled, "enabled", "required"),
        Field(&Gadget::ports, "ports", "omitempty,min=1,max=2"),
        Field(&Gadget::label, "label", "omitempty,oneof=red green,startsWithA"),
        Field(&Gadget::hidden, ",omitempty", "required", Normalization::kNone, "Hidden"),
    };
  }
};

TEST(Validator, CustomRulesLengthsListsAndDeclaredNames) {
  // A private Validator: startsWithA must be registered before Validate. An unknown rule reports
  // validation_failed, as the next test shows.
  Validator validator;
  ASSERT_TRUE(validator
                  .Register("startsWithA",
                            [](const FieldValue& value) {
                              // The rule sees the FieldValue. Non-text or empty values fail it.
                              return value.kind == FieldKind::kText && !value.text.empty() &&
                                     value.text[0] == 'a';
                            })
                  .has_value());
  // The expected outcomes are as follows. "abc" fails len=4. false is present, so required passes.
  // Three ports exceed max=2 on list length. "red" passes oneof but fails startsWithA. The absent
  // hidden field fails required.
  Gadget gadget{.code = "abc",
                .enabled = false,
                .ports = std::vector<int64_t>{1, 2, 3},
                .label = "red",
                .hidden = {}};
  auto checked = validator.Validate(gadget);
  ASSERT_FALSE(checked.has_value());
  std::vector<FieldError> items = describeValidationErrors(checked.error());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (FieldError{.code = "len",
                                  .field = "code",
                                  .message = "поле \"code\" должно иметь длину 4",
                                  .params = {{"len", "4"}}}));
  EXPECT_EQ(items[1], (FieldError{.code = "max",
                                  .field = "ports",
                                  .message = "поле \"ports\" больше допустимого максимума 2",
                                  .params = {{"max", "2"}}}));
  EXPECT_EQ(items[2],
            (FieldError{.code = "rule_violated",
                        .field = "label",
                        .message = "поле \"label\" не удовлетворяет правилу \"startsWithA\"",
                        .params = {{"rule", "startsWithA"}}}));
  // A key without a name part falls back to the declared name.
  EXPECT_EQ(items[3].field, "Hidden");
  EXPECT_EQ(items[3].code, "required");

  // "абвг" is 4 characters in 8 bytes, so len counts characters. Absent ports and label are
  // skipped through omitempty, and an empty hidden still counts as present for required.
  gadget = Gadget{.code = "абвг", .enabled = true, .ports = {}, .label = {}, .hidden = ""};
  EXPECT_TRUE(validator.Validate(gadget).has_value());
}

TEST(Validator, UnregisteredRuleIsReportedAsValidationFailed) {
  Validator bare;  // knows no custom rules
  // The username rule of LoginDto names credentialStr, which this Validator never registered.
  auto checked = bare.Validate(LoginDto{.username = "admin1", .pass = "secret-1"});
  ASSERT_FALSE(checked.has_value());
  // An unknown rule is no field failure. failures stays empty, and describeValidationErrors
  // produces one validation_failed item naming the rule and the field.
  EXPECT_THAT(checked.error().failures, IsEmpty());
  std::vector<FieldError> items = describeValidationErrors(checked.error());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].code, "validation_failed");
  EXPECT_EQ(items[0].message, "undefined validation rule \"credentialStr\" on field \"username\"");
}

TEST(Validator, RegisterRefusesBadRules) {
  Validator validator;
  const auto always = [](const FieldValue&) { return true; };
  // Register refuses a second use of a name, an empty name, a built-in name such as max, a name
  // containing the comma that separates rules in a tag, and an empty RuleFunc.
  EXPECT_TRUE(validator.Register("fresh", always).has_value());
  EXPECT_FALSE(validator.Register("fresh", always).has_value());
  EXPECT_FALSE(validator.Register("", always).has_value());
  EXPECT_FALSE(validator.Register("max", always).has_value());
  EXPECT_FALSE(validator.Register("has,comma", always).has_value());
  EXPECT_FALSE(validator.Register("empty", RuleFunc()).has_value());
}

TEST(ValidatorDeathTest, MustRegisterStopsTheProcess) {
  // The threadsafe style re-executes the test binary for the child instead of forking the current
  // threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // mustRegister turns the refusal of a duplicate name into exit status 1. It prints the localised
  // message with the rule name.
  EXPECT_EXIT(
      {
        Validator validator;
        mustRegister(validator, "peerName", [](const FieldValue&) { return true; });
        mustRegister(validator, "peerName", [](const FieldValue&) { return true; });
      },
      ::testing::ExitedWithCode(1), "не удалось зарегистрировать правило \"peerName\": ");
}

}  // namespace
}  // namespace kelto::api
