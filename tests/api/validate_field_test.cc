/*
 * Checks how request data becomes a DTO. BindQuery fills a DTO's declared Fields from query
 * parameters. validateField picks the query for GET or the JSON body for POST, PUT, PATCH and
 * DELETE, then applies each field's declared normalisation, runs the DTO's own Normalize if it has
 * one, and validates. Any failure is written to the exchange as a JSON refusal. blankToNil and
 * resolveID are tested on their own, and Exchange supplies a request context whose answer the
 * tests can read back.
 */
#include "api/validate_field.h"

#include <cctype>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/dto.h"
#include "api/exchange.h"

namespace kelto::api {
namespace {

using ::testing::HasSubstr;
using testing::Exchange;

// "" when binding succeeded, else the error's text.
template <typename T>
std::string BindQueryText(const http::Params& params, T& target) {
  // Returning the message lets the cases compare the exact refusal text.
  Status bound = BindQuery(params, target);
  return bound ? "" : bound.error().message();
}

TEST(BindQuery, AbsentEmptyRepeatedAndMalformed) {
  struct Case {
    const char* name;
    http::Params params;
    std::string error;
    std::optional<int64_t> num_line;
  };
  // Names match case-sensitively, so "numline" is ignored like any unknown key. An empty value
  // binds as 0, not absent, and only the first of repeated values counts. Leading blanks,
  // fractions and 9223372036854775808 (one past INT64_MAX) all get the same refusal.
  const Case kCases[] = {
      {"absent stays absent", {}, "", std::nullopt},
      {"unknown parameters are ignored", {{"numline", "5"}, {"x", "y"}}, "", std::nullopt},
      {"empty value gives zero", {{"numLine", ""}}, "", 0},
      {"number", {{"numLine", "42"}}, "", 42},
      {"signs", {{"numLine", "-7"}}, "", -7},
      {"first of repeated", {{"numLine", "3"}, {"numLine", "9"}}, "", 3},
      {"letters", {{"numLine", "abc"}},
       "query parameter \"numLine\": \"abc\" is not a base-10 64-bit integer", std::nullopt},
      {"blanks", {{"numLine", " 5"}},
       "query parameter \"numLine\": \" 5\" is not a base-10 64-bit integer", std::nullopt},
      {"fraction", {{"numLine", "1.5"}},
       "query parameter \"numLine\": \"1.5\" is not a base-10 64-bit integer", std::nullopt},
      {"overflow", {{"numLine", "9223372036854775808"}},
       "query parameter \"numLine\": \"9223372036854775808\" is not a base-10 64-bit integer",
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogDto dto;
    EXPECT_EQ(BindQueryText(c.params, dto), c.error);
    // On refusal only the text is compared, not what the DTO holds.
    if (c.error.empty()) {
      EXPECT_EQ(dto.num_line, c.num_line);
    }
  }
}

TEST(BindQuery, TextAndEmbeddedFields) {
  // Binding keeps text exactly as given: the empty name stays present, the remark keeps its
  // blanks, and the second remark is dropped. Trimming happens later, in validateField.
  http::Params params{{"pageNum", "2"}, {"pageSize", "20"}, {"name", ""},
                         {"remark", " note "}, {"remark", "second"}};
  PeerPageDto dto;
  ASSERT_EQ(BindQueryText(params, dto), "");
  EXPECT_EQ(dto.page_num, 2);
  EXPECT_EQ(dto.page_size, 20);
  EXPECT_FALSE(dto.start_time.has_value());
  EXPECT_EQ(dto.name, "");  // present and empty until normalised
  EXPECT_EQ(dto.remark, " note ");
  EXPECT_FALSE(dto.disabled.has_value());
}

// A DTO declared only here, covering a boolean, lists of strings and integers, and a list of
// objects.
struct QueryGadget {
  std::optional<bool> flag;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<int64_t>> ids;
  std::optional<std::vector<ConfigUpdateDto>> items;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&QueryGadget::flag, "flag"),
        Field(&QueryGadget::tags, "tags"),
        Field(&QueryGadget::ids, "ids"),
        Field(&QueryGadget::items, "items"),
    };
  }
};

TEST(BindQuery, BooleansAndLists) {
  QueryGadget gadget;
  // Repeated keys fill a list in order, and an empty entry in an integer list binds as 0, so ids
  // becomes {1, 0, -3}.
  ASSERT_EQ(BindQueryText({{"flag", "true"}, {"tags", "a"}, {"tags", "b"}, {"ids", "1"},
                           {"ids", ""}, {"ids", "-3"}},
                          gadget),
            "");
  EXPECT_EQ(gadget.flag, true);
  EXPECT_EQ(gadget.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gadget.ids, (std::vector<int64_t>{1, 0, -3}));

  QueryGadget empty_flag;
  // An empty boolean binds as false, just as an empty integer binds as 0.
  ASSERT_EQ(BindQueryText({{"flag", ""}}, empty_flag), "");
  EXPECT_EQ(empty_flag.flag, false);

  QueryGadget bad;
  EXPECT_EQ(BindQueryText({{"flag", "yes"}}, bad), "query parameter \"flag\": \"yes\" is not a boolean");
  // One bad element refuses the whole list, and the message quotes that element.
  EXPECT_THAT(BindQueryText({{"ids", "1"}, {"ids", "x"}}, bad), HasSubstr("\"x\""));
  // A list of objects cannot be bound from a query, and the refusal says so.
  EXPECT_THAT(BindQueryText({{"items", "{}"}}, bad), HasSubstr("list of objects"));
}

// On success nothing is written to the exchange and the context is not aborted, so the handler
// still gives the answer.
TEST(ValidateField, GetBindsTheQuery) {
  Exchange exchange("GET");
  exchange.Query("numLine", "120");
  Result<LogDto> dto = validateField<LogDto>(exchange.context());
  ASSERT_TRUE(dto.has_value());
  EXPECT_EQ(dto->num_line, 120);
  EXPECT_FALSE(exchange.answered());
  EXPECT_FALSE(exchange.context().IsAborted());
}

TEST(ValidateField, BodyMethodsBindTheJSONBody) {
  // Every body method reads the JSON and ignores the query, so option is 1, not 7.
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    Exchange exchange(method, R"({"option":1})");
    exchange.Query("option", "7");  // ignored for body methods
    Result<LogExportDto> dto = validateField<LogExportDto>(exchange.context());
    ASSERT_TRUE(dto.has_value());
    EXPECT_EQ(dto->option, 1);
    EXPECT_FALSE(exchange.answered());
  }
}

TEST(ValidateField, OtherMethodsBindNothing) {
  // OPTIONS binds from neither source, so the empty DTO fails as a validation error with a
  // "required" item, not as a binding error.
  Exchange exchange("OPTIONS", R"({"option":1})");
  Result<LogExportDto> dto = validateField<LogExportDto>(exchange.context());
  ASSERT_FALSE(dto.has_value());
  EXPECT_TRUE(dto.error().Is(kValidationFailed));
  EXPECT_EQ(exchange.Answer()["errors"][0]["code"], "required");
}

TEST(ValidateField, BindingFailureAnswersBodyInvalid) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string item_message;  // exact, or a part of the decoder's text
    bool exact;
  };
  // One byte over kMaxJSONBodyBytes. BodyOfExactlyOneMebibyteIsAccepted shows the limit itself
  // passes.
  const std::string kOver(kMaxJSONBodyBytes + 1, ' ');
  // Cases marked exact compare the whole item message. The decoder's own texts are matched only by
  // a part.
  const Case kCases[] = {
      {"over one mebibyte", "POST", kOver, "тело JSON превышает 1 МиБ", true},
      {"lone high surrogate", "POST", R"({"option":"\ud800"})",
       "непарный старший UTF-16 суррогат в JSON", true},
      {"wrong type", "POST", R"({"option":"1"})",
       R"(json: cannot unmarshal string into field "option" of type int64)", true},
      {"fraction", "PATCH", R"({"option":1.5})", "number 1.5", false},
      {"malformed", "PUT", R"({"option":)", "syntax error", false},
      {"empty body", "DELETE", "", "end of input", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Exchange exchange(c.method, c.body);
    Result<LogExportDto> dto = validateField<LogExportDto>(exchange.context());
    ASSERT_FALSE(dto.has_value());
    EXPECT_TRUE(dto.error().Is(kBodyInvalid));
    EXPECT_EQ(dto.error().message(), "body_invalid");
    // The refusal travels in the JSON body under HTTP 200, with the context marked aborted.
    EXPECT_EQ(exchange.response.status, 200);
    EXPECT_TRUE(exchange.context().IsAborted());
    nlohmann::ordered_json answer = exchange.Answer();
    EXPECT_EQ(answer["code"], 50001);
    EXPECT_EQ(answer["type"], "no");
    EXPECT_EQ(answer["message"], "запрос не разобран: проверьте формат и типы полей");
    EXPECT_TRUE(answer["data"].is_null());
    ASSERT_EQ(answer["errors"].size(), 1u);
    EXPECT_EQ(answer["errors"][0]["code"], "body_invalid");
    // A binding item names no field, unlike the validation items.
    EXPECT_FALSE(answer["errors"][0].contains("field"));
    std::string message = answer["errors"][0]["message"];
    if (c.exact) {
      EXPECT_EQ(message, c.item_message);
    } else {
      EXPECT_THAT(message, HasSubstr(c.item_message));
    }
  }
}

// Query binding errors take the same body_invalid path as JSON errors, and the item carries
// BindQuery's message.
TEST(ValidateField, QueryBindingFailureAnswersBodyInvalid) {
  Exchange exchange("GET");
  exchange.Query("pageNum", "one");
  Result<PeerPageDto> dto = validateField<PeerPageDto>(exchange.context());
  ASSERT_FALSE(dto.has_value());
  EXPECT_TRUE(dto.error().Is(kBodyInvalid));
  EXPECT_EQ(exchange.Answer()["errors"][0]["message"],
            "query parameter \"pageNum\": \"one\" is not a base-10 64-bit integer");
}

TEST(ValidateField, BodyOfExactlyOneMebibyteIsAccepted) {
  const std::string head = R"({"option":0,"pad":")";
  const std::string tail = R"("})";
  // The string field is padded so the whole body is exactly the limit. With a head of 19
  // characters and a tail of 2, that is 1048555 'p's.
  std::string body = head + std::string(kMaxJSONBodyBytes - head.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(body.size(), 1048576u);
  Exchange exchange("POST", body);
  Result<LogExportDto> dto = validateField<LogExportDto>(exchange.context());
  ASSERT_TRUE(dto.has_value());
  EXPECT_EQ(dto->option, 0);
}

TEST(ValidateField, ValidationFailureAnswersItems) {
  // The three blanks fail "required" just like the empty pass, so blank text is dropped before
  // validation. Every failing field is listed in declaration order, and data comes last as null.
  Exchange exchange("POST", R"({"username":"   ","pass":""})");
  Result<LoginDto> dto = validateField<LoginDto>(exchange.context());
  ASSERT_FALSE(dto.has_value());
  EXPECT_TRUE(dto.error().Is(kValidationFailed));
  EXPECT_EQ(dto.error().message(), "validation_failed");
  EXPECT_EQ(
      exchange.response.body,
      R"({"code":50001,"type":"no","message":"проверка данных не пройдена","errors":[{"code":"required","field":"username","message":"поле \"username\" обязательно"},{"code":"required","field":"pass","message":"поле \"pass\" обязательно"}],"data":null})");
}

TEST(ValidateField, NormalisationReachesTheHandler) {
  // Three normalisations meet here: a blank optional name becomes absent, a secret is trimmed, and
  // a blank remark becomes an empty string.
  Exchange exchange("PATCH", R"({"id":9,"name":"   ","secret":" abcdef ","remark":"  "})");
  Result<PeerUpdateDto> dto = validateField<PeerUpdateDto>(exchange.context());
  ASSERT_TRUE(dto.has_value());
  EXPECT_EQ(dto->id, 9);
  EXPECT_FALSE(dto->name.has_value());  // blank name: left unchanged
  EXPECT_EQ(dto->secret, "abcdef");
  EXPECT_EQ(dto->remark, "");  // empty remark stays and clears the note
}

TEST(ValidateField, PasswordsAreNotTrimmed) {
  // The blanks around the old password are kept and raise no item. The tab inside the new password
  // fails admin_password_format, and that is the only item reported.
  Exchange exchange("POST", R"({"oldPassword":" old-pass ","newPassword":"new\tpass"})");
  Result<AdminChangePasswordDto> dto = validateField<AdminChangePasswordDto>(exchange.context());
  ASSERT_FALSE(dto.has_value());
  nlohmann::ordered_json errors = exchange.Answer()["errors"];
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["field"], "newPassword");
  EXPECT_EQ(errors[0]["code"], "admin_password_format");
}

// An object's own Normalize runs after the declared normalisation.
struct ShoutingDto {
  // kBlankToNil trims word or drops it, and Normalize then upper-cases it. note records what
  // Normalize saw.
  std::optional<std::string> word;
  std::optional<std::string> note;

  void Normalize() {
    if (word) {
      for (char& ch : *word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // "seen trimmed: HELLO" proves Normalize ran after the declared trimming, on "hello" rather
    // than "  hello  ".
    note = word ? "seen trimmed: " + *word : "no word";
  }

  static constexpr auto Fields() {
    return std::tuple{
        Field(&ShoutingDto::word, "word", "required,max=5", Normalization::kBlankToNil),
        Field(&ShoutingDto::note, "note", "", Normalization::kNone),
    };
  }
};

TEST(ValidateField, CallsTheObjectsOwnNormalize) {
  // Normalizable is true only for types with a Normalize member, and LoginDto has none.
  static_assert(Normalizable<ShoutingDto>);
  static_assert(!Normalizable<LoginDto>);
  Exchange exchange("POST", R"({"word":"  hello  "})");
  Result<ShoutingDto> dto = validateField<ShoutingDto>(exchange.context());
  ASSERT_TRUE(dto.has_value());
  EXPECT_EQ(dto->word, "HELLO");
  EXPECT_EQ(dto->note, "seen trimmed: HELLO");
}

TEST(BlankToNil, TrimsOrDrops) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // Blank includes the UTF-8 no-break space, not only ASCII whitespace. Blanks inside the text are
  // kept.
  const Case kCases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\xC2\xA0", std::nullopt},  // no-break space
      {" a b ", "a b"},
      {"x", "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.value_or("<absent>"));
    std::optional<std::string> value = c.in;
    blankToNil(value);
    EXPECT_EQ(value, c.out);
  }
}

TEST(ResolveID, ReadsAPositivePathID) {
  struct Case {
    std::string param;
    std::optional<int64_t> id;  // nullopt: refused
    std::string shown;          // the text quoted in the refusal
  };
  // Surrounding whitespace is trimmed, then the id must lie in 1..INT64_MAX. The refusal quotes
  // the trimmed text, so " 1 2 " shows as "1 2". The quote in a"b is escaped once in the message
  // and again by the JSON, giving a\\\"b.
  const Case kCases[] = {
      {"7", 7, ""},
      {" 7 ", 7, ""},
      {"\t42\n", 42, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"0", std::nullopt, "0"},
      {"-3", std::nullopt, "-3"},
      {"abc", std::nullopt, "abc"},
      {" 1 2 ", std::nullopt, "1 2"},
      {"", std::nullopt, ""},
      {"7.0", std::nullopt, "7.0"},
      {"9223372036854775808", std::nullopt, "9223372036854775808"},
      {"a\"b", std::nullopt, R"(a\\\"b)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.param);
    // The body is valid, so any refusal comes only from the id parameter.
    Exchange exchange("PATCH", R"({"bannedUntil":0})");
    exchange.context().SetParam("id", c.param);
    Result<int64_t> id = resolveID(exchange.context());
    if (c.id) {
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(*id, *c.id);
      // A good id leaves the exchange unanswered for the handler.
      EXPECT_FALSE(exchange.answered());
      continue;
    }
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().Is(kBodyInvalid));
    EXPECT_EQ(exchange.response.body,
              R"({"code":50001,"type":"no","message":"идентификатор пира в адресе некорректен","errors":[{"code":"body_invalid","field":"id","message":"ожидался положительный числовой идентификатор, получено \")" +
                  c.shown +
                  R"(\""}],"data":null})");
  }
}

}  // namespace
}  // namespace kelto::api
