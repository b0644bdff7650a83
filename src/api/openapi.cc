/*
 * Builds the API's OpenAPI 3.1 description from a hand-written table of route entries and serves
 * it as /api/openapi.json. Small helpers make JSON-schema pieces, and FieldSchema and
 * RuleItemCodes turn a request field's validation rules into schema keywords and error codes. Each
 * Op gathers one route's parameters, body, answers and error items through chained calls and
 * renders them in Build. BuildOpenApiDocument checks the table against itself and against the
 * router's registered routes, merges request-body schemas into the components, and fails with a
 * list of every mismatch. OpenApiDocument builds the text once, on first use, and keeps that
 * result whether it succeeded or failed.
 */
#include "api/openapi.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/dto.h"
#include "api/envelope.h"
#include "api/peer_handlers.h"
#include "service/audit/audit.h"
#include "util/credential.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/version.h"

namespace kelto::api {
namespace {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Schema pieces.

Json Str(std::string_view description = {}) {
  // The description key is added only when one is given, so a bare Str() is just
  // {"type":"string"}. Int, Num, Bool, Enum and Arr follow the same rule.
  Json s{{"type", "string"}};
  if (!description.empty()) s["description"] = description;
  return s;
}

Json Int(std::string_view description = {}) {
  // Every integer is declared with format int64, the width of the int64_t bounds FieldSchema
  // writes into these schemas.
  Json s{{"type", "integer"}, {"format", "int64"}};
  if (!description.empty()) s["description"] = description;
  return s;
}

Json Num(std::string_view description = {}) {
  Json s{{"type", "number"}};
  if (!description.empty()) s["description"] = description;
  return s;
}

Json Bool(std::string_view description = {}) {
  Json s{{"type", "boolean"}};
  if (!description.empty()) s["description"] = description;
  return s;
}

// Used on its own as the data of routes that answer null, and as the second branch Nullable adds
// to a schema without a plain type.
Json Null() { return Json{{"type", "null"}}; }

// Values keep the order given. Enum({"1h","24h"}) gives {"type":"string","enum":["1h","24h"]}.
Json Enum(std::initializer_list<std::string_view> values, std::string_view description = {}) {
  Json s{{"type", "string"}, {"enum", Json::array()}};
  for (std::string_view value : values) s["enum"].push_back(value);
  if (!description.empty()) s["description"] = description;
  return s;
}

// items is used whole, so passing a Ref makes every element point at one shared component.
Json Arr(Json items, std::string_view description = {}) {
  Json s{{"type", "array"}, {"items", std::move(items)}};
  if (!description.empty()) s["description"] = description;
  return s;
}

// `schema` or null.
Json Nullable(Json schema) {
  // A schema with a single type name has that type widened to a two-entry array: Nullable(Str())
  // becomes {"type":["string","null"]}. An enum must list null too, or a null value would pass the
  // type check but fail the enum.
  if (schema.contains("type") && schema["type"].is_string()) {
    schema["type"] = Json::array({schema["type"], "null"});
    if (schema.contains("enum")) schema["enum"].push_back(nullptr);
    return schema;
  }
  // A schema without a plain type, such as a $ref, is wrapped instead:
  // {"anyOf":[{"$ref":…},{"type":"null"}]}.
  return Json{{"anyOf", Json::array({std::move(schema), Null()})}};
}

Json Ref(std::string_view component) {
  // Ref("PeerVo") gives {"$ref":"#/components/schemas/PeerVo"}. The name must be one that
  // Components adds or that Body or DeclaredBody registers.
  return Json{{"$ref", fmt::format("#/components/schemas/{}", component)}};
}

// Passed as a Prop's third member to keep a property out of the required list. It reads more
// clearly in the tables below than a bare false.
constexpr bool kOptional = false;

// One property of Obj: its JSON name, its schema, and whether it must be present (yes by default).
struct Prop {
  std::string_view name;
  Json schema;
  bool required = true;
};

// An object whose listed properties are present unless marked kOptional.
Json Obj(std::vector<Prop> props, std::string_view description = {}) {
  Json properties = Json::object();
  Json required = Json::array();
  // Properties keep the order given, because the ordered_json object preserves insertion order.
  // Each schema is moved out of its Prop, so props is consumed.
  for (Prop& prop : props) {
    if (prop.required) required.push_back(prop.name);
    properties[std::string(prop.name)] = std::move(prop.schema);
  }
  Json s{{"type", "object"}, {"properties", std::move(properties)}};
  // An object with no required property gets no required key at all, rather than an empty array.
  if (!required.empty()) s["required"] = std::move(required);
  if (!description.empty()) s["description"] = description;
  return s;
}

// Raw bytes. Used for file downloads, the upload's file field and the console's assets.
Json Binary() { return Json{{"type", "string"}, {"format", "binary"}}; }

// Content("text/plain", Str()) gives {"text/plain":{"schema":{"type":"string"}}}, the shape of an
// OpenAPI content map with one media type.
Json Content(std::string_view media_type, Json schema) {
  return Json{{std::string(media_type), Json{{"schema", std::move(schema)}}}};
}

// ---------------------------------------------------------------------------
// Request declarations as schemas.

// A character set as the rule tables write it ("a-z A-Z 0-9 !@#$%^&*()_+-=")
// as the body of a regular-expression class.
std::string CharsetClass(std::string_view charset) {
  std::string out;
  // Parts are separated by single spaces. Each part is either a range or a run of literal
  // characters.
  for (std::string_view part : SplitString(charset, ' ')) {
    // A three-character part with '-' in the middle, such as a-z, is copied as it is. So "a-z A-Z
    // 0-9" gives a-zA-Z0-9.
    const bool range = part.size() == 3 && part[1] == '-';
    if (range) {
      out.append(part);
      continue;
    }
    for (char ch : part) {
      // Characters that are special inside a bracket class are escaped with a backslash. The part
      // !@#$%^&*()_+-= therefore becomes !@#$%\^&*()_+\-=, which keeps ^ and - literal.
      if (ch == '\\' || ch == ']' || ch == '[' || ch == '^' || ch == '-') out += '\\';
      out += ch;
    }
  }
  return out;
}

// The keywords of the custom rules and a sentence on what they check. Each
// rule registered with the process validator needs an entry here;
// FieldSchema refuses one without.
std::optional<std::string> DescribeCustomRule(std::string_view rule, Json& schema) {
  // The pattern allows white space at both ends around min to max characters from the class. The
  // doubled braces in the format string produce the literal braces of the {min,max} quantifier.
  if (rule == "peerName") {
    schema["pattern"] = fmt::format(R"(^\s*[{}]{{{},{}}}\s*$)", CharsetClass(kPeerNameCharset),
                                    kCredentialMinLength, kCredentialMaxLength);
    return fmt::format("A peer name: {} to {} characters from {}.", kCredentialMinLength,
                       kCredentialMaxLength, kPeerNameCharset);
  }
  // Same pattern shape as peerName, built from the credential character set. Only the sentence
  // differs.
  if (rule == "credentialStr") {
    schema["pattern"] = fmt::format(R"(^\s*[{}]{{{},{}}}\s*$)", CharsetClass(kCredentialCharset),
                                    kCredentialMinLength, kCredentialMaxLength);
    return fmt::format("{} to {} characters from {}.", kCredentialMinLength, kCredentialMaxLength,
                       kCredentialCharset);
  }
  // The character bounds go into minLength and maxLength. The byte limit has no schema keyword and
  // appears only in the sentence.
  if (rule == "adminPassword") {
    schema["minLength"] = kAdminPasswordMinLength;
    schema["maxLength"] = kAdminPasswordMaxLength;
    schema["pattern"] = R"(^[^\u0000-\u001F\u007F-\u009F\uFEFF]*$)";
    return fmt::format(
        "{} to {} characters and at most {} bytes in UTF-8; no control characters, no U+FEFF "
        "and no noncharacters.",
        kAdminPasswordMinLength, kAdminPasswordMaxLength, kAdminPasswordMaxBytes);
  }
  // Any other rule name gets nullopt, which FieldSchema turns into an error that names the rule.
  return std::nullopt;
}

// The sentence FieldSchema appends after the rule sentences. kNone adds nothing.
std::string_view NormalizationNote(Normalization normalization) {
  switch (normalization) {
    case Normalization::kNone:
      return {};
    case Normalization::kTrim:
      return "Surrounding white space is removed before the rules are checked.";
    case Normalization::kBlankToNil:
      return "Surrounding white space is removed; a blank value counts as absent.";
    case Normalization::kEmptyToNil:
      return "Used exactly as sent; an empty value counts as absent.";
    case Normalization::kZeroToNil:
      return "0 counts as absent.";
  }
  // Reached only for a value outside the listed enumerators, which then gets no note.
  return {};
}

}  // namespace

// Reads the rule string token by token and answers true as soon as a token is named required.
// Parameters are ignored, and an empty rule string answers false.
bool RulesRequire(std::string_view rules) {
  internal::RuleReader reader(rules);
  internal::RuleToken token;
  while (reader.Next(token)) {
    if (token.name == "required") return true;
  }
  return false;
}

// Collects the codes a validation failure of this field can carry, by asking describeFieldError
// what it reports for each rule and keeping only the code. The set removes duplicates, so two
// rules reporting the same code count once.
std::set<std::string> RuleItemCodes(FieldKind kind, std::string_view rules) {
  std::set<std::string> codes;
  internal::RuleReader reader(rules);
  internal::RuleToken token;
  while (reader.Next(token)) {
    // omitempty is skipped and contributes no code.
    if (token.name == "omitempty") continue;
    codes.insert(describeFieldError(FieldFailure{.field = "f",
                                                 .rule = std::string(token.name),
                                                 .param = std::string(token.param),
                                                 .kind = kind})
                     .code);
  }
  return codes;
}

// Translates one field's kind and rule string into a JSON schema. The kind picks the base type,
// each rule adds a keyword or a sentence, and the normalization adds a closing sentence. items is
// read only for kObjectList. The function fails on an object list without items, and on a rule
// with no description, so an undescribed rule stops the document build.
Result<Json> FieldSchema(FieldKind kind, std::string_view rules, Normalization normalization,
                         const Json& items) {
  Json schema;
  switch (kind) {
    case FieldKind::kText:
      schema = Str();
      break;
    case FieldKind::kInteger:
      schema = Int();
      break;
    case FieldKind::kBool:
      schema = Bool();
      break;
    case FieldKind::kTextList:
      schema = Arr(Str());
      break;
    case FieldKind::kIntegerList:
      schema = Arr(Int());
      break;
    case FieldKind::kObjectList:
      // An object list has no base element type of its own, so the caller must pass the element's
      // schema.
      if (items.is_null()) return kelto::Fail("an object list needs its element's schema");
      schema = Arr(items);
      break;
  }
  const bool list = internal::IsListKind(kind);
  // The bound keywords depend on the kind. Text counts characters (minLength), lists count
  // elements (minItems), and any other kind compares the value (minimum).
  const char* lower = kind == FieldKind::kText ? "minLength" : list ? "minItems" : "minimum";
  const char* upper = kind == FieldKind::kText ? "maxLength" : list ? "maxItems" : "maximum";

  std::vector<std::string> notes;
  internal::RuleReader reader(rules);
  internal::RuleToken token;
  while (reader.Next(token)) {
    // required and omitempty add no keyword to the field's own schema.
    if (token.name == "required" || token.name == "omitempty") continue;
    if (internal::IsSizeRule(token.name)) {
      // Field() checked the parameter at compile time.
      const int64_t bound = internal::ParseDecimal(token.param).value_or(0);
      // min and max map straight onto the kind's bound keywords. min=3 gives minLength 3 on text,
      // minItems 3 on a list and minimum 3 on an integer.
      if (token.name == "min") schema[lower] = bound;
      if (token.name == "max") schema[upper] = bound;
      if (token.name == "len") {
        // len on an integer fixes the value itself: len=6 gives const 6. On text or a list it pins
        // both bounds, so len=6 gives minLength 6 and maxLength 6.
        if (kind == FieldKind::kInteger) {
          schema["const"] = bound;
        } else {
          schema[lower] = bound;
          schema[upper] = bound;
        }
      }
      if (token.name == "gt") {
        // gt on an integer stays exclusive: gt=0 gives exclusiveMinimum 0. Lengths and counts are
        // whole numbers, so gt=0 on text becomes minLength 1, and on a list minItems 1.
        if (kind == FieldKind::kInteger) {
          schema["exclusiveMinimum"] = bound;
        } else {
          schema[lower] = bound + 1;
        }
      }
      // A size rule other than these four adds no keyword and is passed over.
      continue;
    }
    // oneof lists the allowed values separated by spaces. On an integer field each word is parsed,
    // so oneof=0 1 gives enum [0,1]. On text, oneof=a b gives ["a","b"].
    if (token.name == "oneof") {
      Json values = Json::array();
      internal::ForEachWord(token.param, [&](std::string_view word) {
        if (kind == FieldKind::kInteger) {
          values.push_back(internal::ParseDecimal(word).value_or(0));
        } else {
          values.push_back(word);
        }
        return true;
      });
      schema["enum"] = std::move(values);
      continue;
    }
    // Any other token must be a custom rule. DescribeCustomRule may write keywords such as pattern
    // or minLength into schema before returning its sentence.
    std::optional<std::string> note = DescribeCustomRule(token.name, schema);
    if (!note.has_value()) {
      return kelto::Fail(fmt::format("rule {} has no description (api/openapi.cc, DescribeCustomRule)",
                              Quote(token.name)));
    }
    notes.push_back(*std::move(note));
  }
  // The normalization note always comes after every rule sentence.
  if (std::string_view note = NormalizationNote(normalization); !note.empty()) {
    notes.emplace_back(note);
  }
  // The sentences are joined with single spaces into one description. With no sentences the schema
  // gets no description key.
  if (!notes.empty()) schema["description"] = JoinStrings(notes, " ");
  return schema;
}

std::string OpenApiPath(std::string_view pattern) {
  std::string out;
  for (std::string_view segment : SplitString(pattern, '/')) {
    if (segment.empty()) continue;
    out += '/';
    // A named parameter (:) and a catch-all (*) both become {name}, with the marker character
    // removed.
    if (segment.front() == ':' || segment.front() == '*') {
      out += '{';
      out.append(segment.substr(1));
      out += '}';
    } else {
      out.append(segment);
    }
  }
  return out.empty() ? "/" : out;
}

namespace {

// ---------------------------------------------------------------------------
// Operations.

// Who may call a route, which decides its security and its guards' answers.
enum class Access {
  kOpen,          // no guard at all (health probe, console)
  kPublicApi,     // /api without a token: scanner filter, request log, rate limit
  kAdmin,         // /api with the administrator's token and role
  kMachine,       // the machine endpoint: this host only, the machine token
  kMetrics,       // this host or a trusted proxy, else the metrics token
  kSubscription,  // the subscription token in the path, limits of its own
};

// One entry of an operation's x-error-items list.
struct ErrorItem {
  int code;           // envelope code
  std::string item;   // the item's code; empty for a failure without item
  // The sentence telling a reader what triggers this failure.
  std::string when;
};

// One route's description, built by chained calls. Faults (a request object
// that cannot be described) are kept and reported by the document build.
class Op {
 public:
  // Starts a route description. method and pattern must equal the router's registration exactly,
  // because BuildOpenApiDocument pairs the two. Every other member is set by the chained calls
  // that follow.
  Op(std::string_view method, std::string_view pattern, std::string_view tag,
     std::string_view summary, Access access)
      : method_(method), pattern_(pattern), tag_(tag), summary_(summary), access_(access) {}

  // The builders are rvalue-qualified and hand back the Op moved out of *this. A chain therefore
  // runs on the temporary made by the constructor and ends in push_back without copies. On a named
  // Op, each call needs std::move.
  Op&& Note(std::string_view text) && {
    description_ = text;
    return std::move(*this);
  }

  // A path parameter is always marked required, as OpenAPI requires for parameters located in the
  // path.
  Op&& PathParam(std::string_view name, Json schema, std::string_view description) && {
    parameters_.push_back(Json{{"name", name},
                               {"in", "path"},
                               {"required", true},
                               {"description", description},
                               {"schema", std::move(schema)}});
    return std::move(*this);
  }

  // The numeric `:id` every peer route reads with resolveID.
  Op&& Id() && {
    // Minimum 1 matches the positive-integer check the item describes. The item is added here, so
    // every route using Id lists it.
    Json schema = Int();
    schema["minimum"] = 1;
    Item(kCodeInvalid, "body_invalid", "the path id is not a positive integer (field \"id\")");
    return std::move(*this).PathParam("id", std::move(schema), "The peer's id.");
  }

  // Query parameters added this way are always optional. The description should carry any default.
  Op&& QueryParam(std::string_view name, Json schema, std::string_view description) && {
    parameters_.push_back(Json{{"name", name},
                               {"in", "query"},
                               {"required", false},
                               {"description", description},
                               {"schema", std::move(schema)}});
    return std::move(*this);
  }

  // The fields of T as query parameters (GET binds them from the query).
  template <RequestObject T>
  Op&& Query() && {
    // A request object that cannot be described leaves the Op without these parameters. Its error
    // is kept in fault_ for BuildOpenApiDocument to report, and the chain carries on.
    Result<RequestDescription> request = DescribeRequest<T>();
    if (!request.has_value()) {
      fault_ = request.error();
      return std::move(*this);
    }
    const Json& schema = request->schema;
    // When the schema has no required key, an empty array stands in, and every parameter becomes
    // optional.
    const Json required = schema.value("required", Json::array());
    // Each property of T becomes one query parameter. It is required exactly when its name appears
    // in the schema's required list.
    for (const auto& [name, property] : schema["properties"].items()) {
      Json parameter{{"name", name},
                     {"in", "query"},
                     {"required", std::find(required.begin(), required.end(), Json(name)) !=
                                      required.end()}};
      // The description moves from the property's schema to the parameter, where OpenAPI shows it,
      // so it does not appear twice.
      Json field = property;
      if (field.contains("description")) {
        parameter["description"] = field["description"];
        field.erase("description");
      }
      parameter["schema"] = std::move(field);
      parameters_.push_back(std::move(parameter));
    }
    // Adds the body_invalid item and one item per rule code that T's fields can fail with.
    Validated(*request);
    return std::move(*this);
  }

  // T as the JSON body, under components/schemas/`name`.
  template <RequestObject T>
  Op&& Body(std::string_view name) && {
    Result<RequestDescription> request = DescribeRequest<T>();
    if (!request.has_value()) {
      fault_ = request.error();
      return std::move(*this);
    }
    // The schema is registered under name for the components section. Two Ops using the same name
    // must produce equal schemas, or the document build fails.
    schemas_.emplace_back(std::string(name), request->schema);
    // The body refers to the schema by name instead of inlining it.
    request_body_ = Json{{"required", true},
                         {"content", Content("application/json", Ref(name))}};
    Validated(*request);
    return std::move(*this);
  }

  // A body that is not a request object (the machine endpoint's, the upload).
  Op&& RawBody(std::string_view media_type, Json schema, std::string_view description) && {
    // No validation items are added. This body is described only by the caller's schema and
    // description.
    request_body_ = Json{{"required", true},
                         {"description", description},
                         {"content", Content(media_type, std::move(schema))}};
    return std::move(*this);
  }

  // T's schema under components/schemas/`name` without using it as the body.
  template <RequestObject T>
  Op&& DeclaredBody(std::string_view name, std::vector<std::string_view> present,
                    std::string_view description) && {
    Result<RequestDescription> request = DescribeRequest<T>();
    if (!request.has_value()) {
      fault_ = request.error();
      return std::move(*this);
    }
    Json schema = request->schema;
    Json required = Json::array();
    for (std::string_view key : present) required.push_back(key);
    // Unlike Body, the required list is replaced by present (the keys the sender includes), and no
    // validation items are added. The schema is still registered under name like any other.
    schema["required"] = std::move(required);
    schemas_.emplace_back(std::string(name), std::move(schema));
    request_body_ = Json{{"required", true},
                         {"description", description},
                         {"content", Content("application/json", Ref(name))}};
    return std::move(*this);
  }

  // An envelope answer: code 20000 with `data`, or a failure.
  Op&& Data(Json data, std::string_view description = "The envelope with the data.") && {
    // Setting envelope_ makes Build describe the envelope answer: a success with this data, any
    // OrEnvelope alternatives, or the failure.
    envelope_ = true;
    data_ = std::move(data);
    data_description_ = description;
    return std::move(*this);
  }

  // Another answer of the envelope besides the success and the failures: a
  // code of its own with type "ok", `message` and `data`.
  Op&& OrEnvelope(int code, std::string_view message, Json data) && {
    // Every field is const, so a client tells this answer from the success by its code and
    // message. The login's second-factor challenge is one such answer.
    Json alternative = Obj({{"code", Json{{"type", "integer"}, {"const", code}}},
                            {"type", Json{{"type", "string"}, {"const", "ok"}}},
                            {"message", Json{{"type", "string"}, {"const", message}}},
                            {"data", std::move(data)}});
    other_envelopes_.push_back(std::move(alternative));
    return std::move(*this);
  }

  // A file download; a failure is answered as the envelope instead.
  Op&& Download(std::string_view media_type, std::string_view file_name) && {
    // file_name is the start of the downloaded file's name. Build adds <timestamp>… after it in
    // the descriptions.
    download_media_ = media_type;
    download_name_ = file_name;
    return std::move(*this);
  }

  // An answer of its own (not the envelope).
  Op&& Answer(int status, std::string_view description, Json content = nullptr,
              Json headers = nullptr) && {
    // headers and content are added only when given, so Answer(404, "…") gives a description
    // alone.
    Json response{{"description", description}};
    if (!headers.is_null()) response["headers"] = std::move(headers);
    if (!content.is_null()) response["content"] = std::move(content);
    // Answers are keyed by status text, so a second Answer with the same status replaces the
    // first. Build writes these after the envelope's 200, so an Answer(200) takes that 200's
    // place.
    answers_[std::to_string(status)] = std::move(response);
    return std::move(*this);
  }

  // code is the envelope code. An empty item marks a failure that carries no item code.
  Op&& Error(int code, std::string_view item, std::string_view when) && {
    Item(code, item, when);
    return std::move(*this);
  }

  // These accessors let the document build check route identity, faults and component schemas
  // without rendering the operation.
  const std::string& method() const { return method_; }
  const std::string& pattern() const { return pattern_; }
  const std::optional<kelto::Error>& fault() const { return fault_; }
  const std::vector<std::pair<std::string, Json>>& schemas() const { return schemas_; }

  // Renders the operation object. It does not look at fault_; only BuildOpenApiDocument does.
  Json Build() const;

 private:
  // Items stay in the order they were added, which becomes the order of x-error-items.
  void Item(int code, std::string_view item, std::string_view when) {
    errors_.push_back(ErrorItem{code, std::string(item), std::string(when)});
  }

  // The items a validateField failure can carry for this request object.
  void Validated(const RequestDescription& request) {
    // The unreadable-request item is listed first for every validated request object. One item per
    // code the fields can fail with follows.
    Item(kCodeInvalid, "body_invalid", "the request could not be read (format or types)");
    for (const std::string& code : request.item_codes) {
      Item(kCodeInvalid, code, "a field broke its rule (see the schema)");
    }
  }

  std::string method_;
  std::string pattern_;
  std::string tag_;
  std::string summary_;
  Access access_;
  std::string description_;
  // Starts as an empty array, so Build leaves out the parameters key when none were added.
  Json parameters_ = Json::array();
  // null means the route takes no request body.
  Json request_body_ = nullptr;
  // Set by Data. When false and no download is set, Build makes no 200 answer of its own.
  bool envelope_ = false;
  Json data_ = nullptr;
  std::vector<Json> other_envelopes_;
  std::string data_description_;
  std::string download_media_;
  std::string download_name_;
  // std::map keeps these sorted by status text, and Build copies them in that order.
  std::map<std::string, Json> answers_;
  std::vector<ErrorItem> errors_;
  std::vector<std::pair<std::string, Json>> schemas_;
  // Holds the last description failure from Query, Body or DeclaredBody. A later failure
  // overwrites an earlier one.
  std::optional<kelto::Error> fault_;
};

// The envelope of a success with `data`.
Json SuccessEnvelope(Json data) {
  // Every success carries kCodeSuccess, type "ok" and an empty message. Only data varies between
  // routes.
  Json code{{"type", "integer"}, {"const", kCodeSuccess}};
  return Obj({{"code", std::move(code)},
              {"type", Json{{"type", "string"}, {"const", "ok"}}},
              {"message", Json{{"type", "string"}, {"const", ""}}},
              {"data", std::move(data)}});
}

// A guard's refusal has a real HTTP status and the Rejection schema, not the HTTP 200 envelope.
Json GuardRejection(std::string_view description) {
  return Json{{"description", description},
              {"content", Content("application/json", Ref("Rejection"))}};
}

Json Op::Build() const {
  // Each operation has exactly one tag. BuildOpenApiDocument reads tags[0] to build the document's
  // tag list.
  Json op{{"tags", Json::array({tag_})}, {"summary", summary_}};
  if (!description_.empty()) op["description"] = description_;
  // operationId is the lower-case method followed by the OpenAPI path, so GET /api/peers/:id gives
  // get/api/peers/{id}. Ids stay distinct because the build refuses a method and pattern pair
  // described twice.
  op["operationId"] = fmt::format("{}{}", ToLowerAscii(method_), OpenApiPath(pattern_));
  if (!parameters_.empty()) op["parameters"] = parameters_;
  if (!request_body_.is_null()) op["requestBody"] = request_body_;

  // A copy, because Build is const and the admin guard's items are appended to it below.
  std::vector<ErrorItem> errors = errors_;
  Json responses = Json::object();
  // A 200 answer is made for an envelope route, a download route, or a route that is both.
  if (envelope_ || !download_media_.empty()) {
    Json content = Json::object();
    // The binary entry under the download's media type is written first, then the JSON entry.
    if (!download_media_.empty()) {
      content[download_media_] = Json{{"schema", Binary()}};
    }
    Json failure = Ref("Failure");
    Json answers = Json::array({SuccessEnvelope(data_)});
    for (const Json& other : other_envelopes_) answers.push_back(other);
    answers.push_back(failure);
    // For a download without Data, the JSON content is the failure alone, so a JSON body from such
    // a route is always a failure.
    content["application/json"] =
        Json{{"schema", envelope_ ? Json{{"oneOf", std::move(answers)}} : failure}};
    // For a download, the description names the file's start, so Download("…", "PeerExport-")
    // reads "The file (PeerExport-…); a failure is answered …".
    Json response{{"description",
                   envelope_ ? data_description_
                             : fmt::format("The file ({}…); a failure is answered as the envelope "
                                           "in JSON instead.",
                                           download_name_)}};
    if (!download_media_.empty()) {
      response["headers"] = Json{
          {"Content-Disposition",
           Json{{"description",
                 fmt::format("attachment; filename={}<timestamp>…", download_name_)},
                {"schema", Str()}}}};
    }
    response["content"] = std::move(content);
    responses["200"] = std::move(response);
  }
  // Copied after the generated 200, so Answer can add other statuses and can replace that 200.
  for (const auto& [status, answer] : answers_) responses[status] = answer;

  // The guard answers below are written after answers_, so they replace any Answer with the same
  // status.
  switch (access_) {
    case Access::kOpen:
      // An empty security array declares that the operation needs no authentication.
      op["security"] = Json::array();
      break;
    case Access::kPublicApi:
    case Access::kAdmin:
      // Public and admin routes share the scanner filter and rate limit, and so the same 403, 429
      // and 500 answers. Only admin routes require the bearer token.
      op["security"] = access_ == Access::kAdmin
                           ? Json::array({Json{{"adminBearer", Json::array()}}})
                           : Json::array();
      responses["403"] =
          GuardRejection("\"Forbidden: Scanning tools are not allowed\": the User-Agent names a "
                         "scanner (fofa, shodan, curl, wget).");
      responses["429"] = GuardRejection(
          "\"click too fast\": more than 5 requests at once, or 5 a second, from one client to "
          "this path.");
      responses["500"] = GuardRejection("\"Internal error\": the scanner filter failed.");
      // Admin guard failures are envelope answers with codes and items, so they are appended after
      // the route's own items.
      if (access_ == Access::kAdmin) {
        errors.push_back({kCodeUnauthorized, "unauthorized", "no Authorization header"});
        errors.push_back({kCodeUnauthorized, "token_invalid",
                          "not \"Bearer <token>\", or the token is not valid"});
        errors.push_back({kCodeUnauthorized, "session_expired",
                          "the token expired, or the password changed since it was issued"});
        errors.push_back({kCodeUnauthorized, "account_disabled", "the account is disabled"});
        errors.push_back({kCodeForbidden, "", "the account lacks the role \"admin\""});
        errors.push_back({kCodeFailure, "", "the account cannot be loaded"});
      }
      break;
    case Access::kMachine:
      // Two alternatives in the array: either the query token or the header token satisfies the
      // requirement.
      op["security"] = Json::array({Json{{"machineTokenQuery", Json::array()}},
                                    Json{{"machineTokenHeader", Json::array()}}});
      responses["403"] = GuardRejection(
          "\"local access only\" from any address but 127.0.0.1 and ::1; \"machine auth failed\" "
          "for a missing or wrong token; \"machine auth not configured\" when the shared secret "
          "is blank.");
      break;
    case Access::kMetrics:
      // The empty object is the anonymous alternative. A near client needs no token, and any other
      // client needs the metrics bearer token.
      op["security"] = Json::array({Json::object(), Json{{"metricsBearer", Json::array()}}});
      // A refused client gets the router's no-route answer, which reads as an unknown path rather
      // than a refusal.
      responses["404"] = Json{
          {"description", "From a client that is neither near nor holds the token: the answer "
                          "of a path without a route."},
          {"content", Content("text/plain", Str())}};
      break;
    case Access::kSubscription:
      // The token sits in the path, so no security scheme applies.
      op["security"] = Json::array();
      break;
  }
  op["responses"] = std::move(responses);

  // x-error-items is an extension key and is left out when the operation lists no items.
  if (!errors.empty()) {
    Json items = Json::array();
    for (const ErrorItem& error : errors) {
      Json item{{"code", error.code}};
      // item is omitted for a failure without an item code, such as a missing admin role.
      if (!error.item.empty()) item["item"] = error.item;
      item["when"] = error.when;
      items.push_back(std::move(item));
    }
    op["x-error-items"] = std::move(items);
  }
  return op;
}

// ---------------------------------------------------------------------------
// Data shapes shared by several routes.

Json PeerVoSchema() {
  // The peer as the peer routes answer it. Timestamps are integer milliseconds with 0 for never or
  // not set, except createTime, which is RFC 3339 text.
  return Obj({
      {"id", Int()},
      {"createTime", Str("RFC 3339 time of creation")},
      {"name", Str()},
      {"remark", Str()},
      {"authId", Str("the id Hysteria2 counts the peer's traffic under")},
      {"quotaBytes", Int("-1: unlimited")},
      {"downloadBytes", Int()},
      {"uploadBytes", Int()},
      {"expiresAt", Int("milliseconds since the epoch; 0: never")},
      {"maxDevices", Int()},
      {"disabled", Int("0 or 1")},
      {"bannedUntil", Int("milliseconds since the epoch; 0: not banned")},
      {"lastConnectionAt", Int("milliseconds since the epoch; 0: never")},
      {"online", Bool()},
      {"onlineDevices", Int()},
  });
}

Json SecurityRiskSchema() {
  // One notice of the dashboard's security list. actionRoute may be absent.
  return Obj({{"key", Str("console message key")},
              {"severity", Enum({"warning", "critical"})},
              {"actionRoute", Str(), kOptional},
              {"dismissible", Bool()}});
}

Json DataHealthSchema() {
  // The freshness of one data source. messageKey and lastSuccessAt may be absent.
  return Obj({{"status", Enum({"ok", "stale", "error"})},
              {"messageKey", Str(), kOptional},
              {"lastSuccessAt", Int("milliseconds since the epoch"), kOptional}});
}

Json DashboardSummarySchema() {
  // Summary data shared by the dashboard route. health and securityRisks refer to the DataHealth
  // and SecurityRisk components rather than inlining them.
  return Obj({
      {"collectedAt", Int("milliseconds since the epoch; 0: no sample yet")},
      {"system", Obj({{"cpuPercent", Num()},
                      {"memUsedBytes", Int()},
                      {"memTotalBytes", Int()},
                      {"memPercent", Num()},
                      {"diskUsedBytes", Int()},
                      {"diskTotalBytes", Int()},
                      {"diskPercent", Num()}})},
      {"hysteria", Obj({{"version", Str()},
                        {"running", Bool()},
                        {"serviceState", Enum({"active", "inactive", "unknown"})},
                        {"apiReachable", Bool()},
                        {"lastApiError", Str("message key"), kOptional}})},
      {"peers", Obj({{"total", Int()},
                     {"enabled", Int()},
                     {"disabled", Int()},
                     {"expired", Int()},
                     {"onlinePeers", Int()},
                     {"onlineDevices", Int()}})},
      {"traffic", Obj({{"downloadBytes", Int()},
                       {"uploadBytes", Int()},
                       {"totalBytes", Int()},
                       {"todayDownloadBytes", Int()},
                       {"todayUploadBytes", Int()},
                       {"sinceResetDownloadBytes", Int()},
                       {"sinceResetUploadBytes", Int()}})},
      {"health", Obj({{"collector", Ref("DataHealth")}, {"hysteria", Ref("DataHealth")}})},
      {"securityRisks", Arr(Ref("SecurityRisk"))},
  });
}

Json SeriesPointSchema() {
  // One point of a series. A value of 0 is omitted, so a point can carry ts alone.
  return Obj({{"ts", Int("bucket start, milliseconds since the epoch")},
              {"download", Int(), kOptional},
              {"upload", Int(), kOptional},
              {"cpu", Num(), kOptional},
              {"mem", Num(), kOptional}},
             "a value of 0 is left out");
}

Json Hysteria2ProfileSchema() {
  // The lambdas build a new nullable schema at each use, because every setting of the
  // configuration may be null.
  const auto text = [] { return Nullable(Str()); };
  const auto flag = [] { return Nullable(Bool()); };
  const auto number = [] { return Nullable(Int()); };
  return Obj({
      {"listen", text()},
      {"auth", Nullable(Obj({{"type", text()},
                             {"url", Nullable(Str("without its secrets"))},
                             {"insecure", flag()}}))},
      {"tls", Nullable(Obj({{"cert", text()},
                            {"key", Nullable(Str("a file path"))},
                            {"sniGuard", text()},
                            {"clientCA", text()}}))},
      {"acme", Nullable(Obj({{"domains", Arr(Str())},
                             {"email", text()},
                             {"ca", text()},
                             {"dir", text()},
                             {"listenHost", text()},
                             {"type", text()},
                             {"dnsProvider", text()},
                             {"dnsConfigKeys", Arr(Str(), "names only, never values")}}))},
      {"obfs", Nullable(Obj({{"type", text()},
                             {"passwordSet", Bool()},
                             {"minPacketSize", number()},
                             {"maxPacketSize", number()}}))},
      {"bandwidth", Nullable(Obj({{"up", text()},
                                  {"down", text()},
                                  {"disableLossCompensation", flag()}}))},
      {"ignoreClientBandwidth", flag()},
      {"congestion", Nullable(Obj({{"type", text()}, {"bbrProfile", text()}}))},
      {"quic", Nullable(Obj({{"initStreamReceiveWindow", number()},
                             {"maxStreamReceiveWindow", number()},
                             {"initConnReceiveWindow", number()},
                             {"maxConnReceiveWindow", number()},
                             {"maxIdleTimeout", text()},
                             {"maxIncomingStreams", number()},
                             {"disablePathMTUDiscovery", flag()},
                             {"disableStatelessReset", flag()}}))},
      {"trafficStats", Nullable(Obj({{"listen", text()}, {"secretSet", Bool()}}))},
      {"drift", Arr(Str(), "differences from the configuration the panel expects")},
  });
}

Json AuditEntrySchema() {
  // The action enum is read from service::AuditActions each time, so a newly listed action appears
  // without editing this schema.
  Json actions = Json::array();
  for (std::string_view action : service::AuditActions()) actions.push_back(action);
  return Obj({{"id", Int()},
              {"time", Int("milliseconds since the epoch")},
              {"admin", Str()},
              {"clientIp", Str()},
              {"action", Json{{"type", "string"}, {"enum", actions}}},
              {"targetType", Enum({"peer", "setting", "admin", ""})},
              {"targetId", Str()},
              {"targetName", Str()},
              {"outcome", Enum({"ok", "failed"})},
              {"summary", Json{{"type", "object"}}}});
}

Json SubscriptionLinkSchema() {
  // url is nullable because an absolute link needs the public base address to be set.
  return Obj({{"token", Str()},
              {"path", Str("/sub/<token>")},
              {"url", Nullable(Str("absolute link when the public base address is set"))}});
}

Json PageOf(Json record) {
  // PageOf(record) gives {"records":[record…],"total":integer}, the shape Page in log_handlers.cc
  // writes.
  return Obj({{"records", Arr(std::move(record))}, {"total", Int()}});
}

// A string schema under text/plain by default. The metrics and console routes pass their own media
// types.
Json TextContent(std::string_view media_type = "text/plain") { return Content(media_type, Str()); }

// ---------------------------------------------------------------------------
// The table: one entry per route of api::Router. To describe a new route, add
// its Op here; BuildOpenApiDocument fails until route and entry match.

std::vector<Op> RouteDescriptions() {
  // Shared wording for error items that appear on many routes.
  constexpr std::string_view kGeneric = "the service failed (the envelope's message says why)";
  constexpr std::string_view kPeerMissing = "no such peer (message \"wrong password\")";
  // Operations are added to the document in this order. A path key is placed where its first
  // method appears, since ordered_json keeps insertion order.
  std::vector<Op> ops;

  // Health and monitoring.
  ops.push_back(
      Op("GET", "/healthz", "Health", "Health probe", Access::kOpen)
          .Note("Whether the database answers and the settings can be read.")
          .Answer(200, "Healthy.",
                  Content("application/json", Ref("Health")))
          .Answer(503, "Not healthy.", Content("application/json", Ref("Health"))));
  // Access::kMetrics makes Build add the anonymous-or-bearer security and the no-route 404.
  ops.push_back(
      Op("GET", "/metrics", "Health", "Prometheus metrics", Access::kMetrics)
          .Note("The text exposition format. Open to this host and to trusted proxies; any other "
                "client needs the metrics token (KELTO_METRICS_TOKEN) as a bearer token.")
          .Answer(200, "The exposition.",
                  TextContent("text/plain; version=0.0.4; charset=utf-8")));

  // Console.
  ops.push_back(Op("GET", "/", "Console", "The console's page", Access::kOpen)
                    .Answer(200, "The page shell.", TextContent("text/html")));
  ops.push_back(Op("GET", "/favicon.ico", "Console", "The console's icon", Access::kOpen)
                    .Answer(200, "The icon.", Content("image/x-icon", Binary())));
  // GET and HEAD are registered separately and so need separate entries. The loop keeps both
  // descriptions identical.
  for (std::string_view method : {"GET", "HEAD"}) {
    ops.push_back(
        Op(method, "/assets/*filepath", "Console", "The console's scripts, styles and images",
           Access::kOpen)
            .PathParam("filepath", Str(), "The file below /assets/ (may hold slashes).")
            .Answer(200, "The file, its type by its extension.",
                    Content("*/*", Binary()))
            .Answer(404, "No such file.", TextContent()));
  }

  // Machine endpoint.
  ops.push_back(
      Op("POST", "/internal/hysteria/auth", "Machine", "Hysteria2's client authentication",
         Access::kMachine)
          .Note("Called by Hysteria2 for every connecting client, from this host only. Admits or "
                "refuses the client by its peer's secret, state, quota, expiry, ban and device "
                "limit.")
          .DeclaredBody<Hysteria2AuthDto>(
              "Hysteria2AuthDto", {"addr", "auth", "tx"},
              "As Hysteria2 sends it: the client's address, the secret it presented and its "
              "declared rate.")
          .Answer(200, "The decision: `id` is the peer's auth id when `ok` is true, else empty.",
                  Content("application/json", Ref("Hysteria2AuthAnswer")))
          .Answer(400, "A body that is not such an object ({\"ok\":false,\"id\":\"\"}).",
                  Content("application/json", Ref("Hysteria2AuthAnswer"))));

  // Public API.
  const Json signed_in = Obj({{"tokenType", Json{{"type", "string"}, {"const", "Bearer"}}},
                              {"accessToken", Str("send as \"Authorization: Bearer <token>\"")},
                              {"forcePasswordChange", Bool()}});
  // Data gives the token object, OrEnvelope adds the second-factor challenge as a third envelope
  // shape, and each Error adds one x-error-items entry.
  ops.push_back(
      Op("POST", "/api/auth/login", "Auth", "Sign in", Access::kPublicApi)
          .Note("An administrator with a second factor gets no token here: the right password "
                "answers code 20001 \"second factor required\" with a challenge for "
                "POST /api/auth/login/totp.")
          .Body<LoginDto>("LoginDto")
          .Data(signed_in)
          .OrEnvelope(kCodeSecondFactorRequired, "second factor required",
                      Obj({{"challenge", Str("for POST /api/auth/login/totp; one use")},
                           {"expiresIn", Int("seconds the challenge lives (300)")}}))
          .Error(kCodeFailure, "invalid_credentials", "wrong username or password")
          .Error(kCodeFailure, "", kGeneric));
  // Answers with the same signed_in data as a login without a second factor.
  ops.push_back(
      Op("POST", "/api/auth/login/totp", "Auth", "Sign in: the second factor",
         Access::kPublicApi)
          .Note("The challenge of the login and the 6-digit code of the authenticator app (the "
                "previous, current or next 30-second step, each step once) or one recovery code. "
                "Answers what the login answers without a second factor.")
          .Body<LoginTotpDto>("LoginTotpDto")
          .Data(signed_in)
          .Error(kCodeFailure, "second_factor_invalid",
                 "a wrong or used code (\"wrong code\"); the challenge stands")
          .Error(kCodeFailure, "second_factor_challenge_ended",
                 "the challenge is unknown, expired, used, or this was its fifth wrong code "
                 "(\"sign in again\")")
          .Error(kCodeFailure, "", kGeneric));
  // Describes this very route. The document itself is only typed as an object.
  ops.push_back(
      Op("GET", "/api/openapi.json", "API", "This description", Access::kPublicApi)
          .Note("The OpenAPI 3.1 description of every route, built from the code.")
          .Answer(200, "The document.", Content("application/json", Json{{"type", "object"}})));

  // Administrator.
  ops.push_back(Op("GET", "/api/admin/me", "Administrator", "Who is signed in", Access::kAdmin)
                    .Data(Obj({{"id", Int()},
                               {"username", Str()},
                               {"roles", Arr(Str())},
                               {"forcePasswordChange", Bool()}}))
                    .Error(kCodeFailure, "", kGeneric));
  // Body<AdminChangePasswordDto> registers that component and adds the validation items.
  ops.push_back(
      Op("POST", "/api/admin/change-password", "Administrator", "Change the password",
         Access::kAdmin)
          .Note("Ends every session of the account: the next request with an older token is "
                "answered \"session_expired\".")
          .Body<AdminChangePasswordDto>("AdminChangePasswordDto")
          .Data(Null(), "The envelope; data null.")
          .Error(kCodeFailure, "", "the old password is wrong (\"wrong password\") or the change "
                                   "failed"));
  ops.push_back(Op("GET", "/api/admin/security", "Administrator", "The account's security state",
                   Access::kAdmin)
                    .Data(Obj({{"forcePasswordChange", Bool()}}))
                    .Error(kCodeFailure, "", kGeneric));

  // The administrator's second factor.
  ops.push_back(Op("GET", "/api/admin/totp", "Administrator", "The second factor's state",
                   Access::kAdmin)
                    .Data(Obj({{"enabled", Bool()},
                               {"pending", Bool("an enrolment waits for its confirming code")},
                               {"recoveryCodesLeft", Int()},
                               {"removedByReset", Bool("a credential reset removed the factor")}}))
                    .Error(kCodeFailure, "", kGeneric));
  // No Body: the enrolment takes no input.
  ops.push_back(
      Op("POST", "/api/admin/totp/enrol", "Administrator", "Begin enrolling a second factor",
         Access::kAdmin)
          .Note("A new key, shown this once; the factor is asked for only once confirmed.")
          .Data(Obj({{"secret", Str("the key in base32")},
                     {"otpauthUrl", Str("otpauth://totp/KELTO%20admin:<username>?secret=…"
                                        "&issuer=KELTO%20admin, for a QR code")}}))
          .Error(kCodeFailure, "second_factor_enabled", "a second factor is already on")
          .Error(kCodeFailure, "", kGeneric));
  ops.push_back(
      Op("POST", "/api/admin/totp/confirm", "Administrator", "Confirm the second factor",
         Access::kAdmin)
          .Note("Turns the factor on and answers ten one-time recovery codes, shown this once.")
          .Body<AdminTotpConfirmDto>("AdminTotpConfirmDto")
          .Data(Obj({{"recoveryCodes", Arr(Str("xxxx-xxxx-xxxx"))}}))
          .Error(kCodeFailure, "second_factor_invalid", "not a current code (\"wrong code\")")
          .Error(kCodeFailure, "second_factor_not_pending", "no enrolment was begun")
          .Error(kCodeFailure, "", kGeneric));
  ops.push_back(
      Op("POST", "/api/admin/totp/disable", "Administrator", "Turn the second factor off",
         Access::kAdmin)
          .Body<AdminTotpDisableDto>("AdminTotpDisableDto")
          .Data(Null(), "The envelope; data null.")
          .Error(kCodeFailure, "invalid_credentials", "wrong password")
          .Error(kCodeFailure, "second_factor_invalid", "not a current or recovery code")
          .Error(kCodeFailure, "second_factor_not_enabled", "no second factor is on")
          .Error(kCodeFailure, "", kGeneric));
  ops.push_back(Op("POST", "/api/admin/totp/notice/dismiss", "Administrator",
                   "Dismiss the notice of a removed second factor", Access::kAdmin)
                    .Data(Null(), "The envelope; data null.")
                    .Error(kCodeFailure, "", kGeneric));

  // Dashboard.
  const Json range = Enum({"1h", "24h", "7d"});
  // Only Data is given, so no route-specific failure item is listed; the admin guard items are
  // still added by Build.
  ops.push_back(Op("GET", "/api/dashboard/summary", "Dashboard", "Host, service and traffic "
                   "figures", Access::kAdmin)
                    .Data(Ref("DashboardSummary")));
  // range is the same enum schema in the query parameter and in the answer's range field.
  ops.push_back(Op("GET", "/api/dashboard/timeseries", "Dashboard", "Traffic and host series",
                   Access::kAdmin)
                    .QueryParam("range", range, "Default 24h; an unknown value gives 24h.")
                    .Data(Obj({{"range", range},
                               {"traffic", Arr(Ref("SeriesPoint"))},
                               {"system", Arr(Ref("SeriesPoint"))},
                               {"collectedAt", Int("milliseconds since the epoch")}}))
                    .Error(kCodeFailure, "", kGeneric));
  ops.push_back(Op("GET", "/api/dashboard/top-peers", "Dashboard", "Peers with the most traffic",
                   Access::kAdmin)
                    .QueryParam("range", range, "Default 24h; an unknown value gives 24h.")
                    .QueryParam("limit", Int(), "How many; default 10 (also for a value below 1 "
                                                "or not a number).")
                    .Data(Arr(Obj({{"peerId", Int()},
                                   {"name", Str()},
                                   {"remark", Str()},
                                   {"download", Int()},
                                   {"upload", Int()},
                                   {"total", Int()}})))
                    .Error(kCodeFailure, "", kGeneric));
  ops.push_back(Op("GET", "/api/dashboard/security", "Dashboard", "Security notices",
                   Access::kAdmin)
                    .Data(Arr(Ref("SecurityRisk"))));

  // Peers.
  constexpr std::string_view kDisconnect =
      "saved, but the peer's live sessions could not be ended";
  // Query<PeerPageDto> turns the page fields into query parameters and adds their validation
  // items.
  ops.push_back(Op("GET", "/api/peers", "Peers", "List peers, a page at a time", Access::kAdmin)
                    .Query<PeerPageDto>()
                    .Data(Obj({{"records", Arr(Ref("PeerVo"))},
                               {"total", Int()},
                               {"onlineState", Enum({"ok", "unavailable"},
                                                    "\"unavailable\": Hysteria2's Traffic Stats "
                                                    "API did not answer; online figures unknown")}}))
                    .Error(kCodeFailure, "", kGeneric));
  // The created peer is answered as the shared PeerVo component.
  ops.push_back(Op("POST", "/api/peers", "Peers", "Create a peer", Access::kAdmin)
                    .Note("Without a secret, one is generated.")
                    .Body<PeerSaveDto>("PeerSaveDto")
                    .Data(Ref("PeerVo"))
                    .Error(kCodeFailure, "peer_name_taken", "another peer has the name")
                    .Error(kCodeFailure, "peer_name_reserved", "the installer peer's name")
                    .Error(kCodeFailure, "", kGeneric));
  // Id adds the path parameter, its minimum of 1 and its body_invalid item, and the pattern's :id
  // becomes {id}.
  ops.push_back(Op("GET", "/api/peers/:id", "Peers", "One peer", Access::kAdmin)
                    .Id()
                    .Data(Ref("PeerVo"))
                    .Error(kCodeFailure, "", kPeerMissing));
  ops.push_back(Op("GET", "/api/peers/:id/usage", "Peers", "A peer's traffic over time",
                   Access::kAdmin)
                    .Id()
                    .Query<PeerUsageDto>()
                    .Data(Obj({{"range", Enum({"24h", "7d", "30d"})},
                               {"unit", Enum({"hour", "day"}, "day for 30d, else hour")},
                               {"timeZone", Str("the server's time zone the buckets follow")},
                               {"buckets", Arr(Obj({{"start", Int("milliseconds since the "
                                                                  "epoch")},
                                                    {"download", Int()},
                                                    {"upload", Int()}}))},
                               {"download", Int("sum over the range")},
                               {"upload", Int("sum over the range")}}))
                    .Error(kCodeFailure, "", kPeerMissing));
  // Id and Body together: the path carries the peer, and the body carries only the fields to
  // change.
  ops.push_back(Op("PATCH", "/api/peers/:id", "Peers", "Change a peer", Access::kAdmin)
                    .Note("Only the fields sent change. A new secret stops existing client "
                          "configurations; changes that take away the right to be connected end "
                          "the peer's live sessions.")
                    .Id()
                    .Body<PeerUpdateDto>("PeerUpdateDto")
                    .Data(Null(), "The envelope; data null.")
                    .Error(kCodeFailure, "peer_name_taken", "another peer has the name")
                    .Error(kCodeFailure, "peer_name_reserved", "the installer peer's name")
                    .Error(kCodeFailure, "peer_bootstrap_identity_locked",
                           "the installer peer's name or secret cannot change")
                    .Error(kCodeFailure, "peer_disconnect_failed", kDisconnect)
                    .Error(kCodeFailure, "", kPeerMissing));
  ops.push_back(Op("DELETE", "/api/peers/:id", "Peers", "Delete a peer", Access::kAdmin)
                    .Id()
                    .Data(Null(), "The envelope; data null.")
                    .Error(kCodeFailure, "peer_disconnect_failed", kDisconnect)
                    .Error(kCodeFailure, "", kPeerMissing));
  ops.push_back(Op("PATCH", "/api/peers/:id/reset-traffic", "Peers",
                   "Reset a peer's traffic counters", Access::kAdmin)
                    .Id()
                    .Data(Null(), "The envelope; data null.")
                    .Error(kCodeFailure, "", kPeerMissing));
  ops.push_back(Op("PATCH", "/api/peers/:id/release-kick", "Peers", "End a peer's ban",
                   Access::kAdmin)
                    .Id()
                    .Data(Null(), "The envelope; data null.")
                    .Error(kCodeFailure, "", kPeerMissing));
  ops.push_back(Op("PATCH", "/api/peers/:id/kick", "Peers", "Disconnect and ban a peer",
                   Access::kAdmin)
                    .Id()
                    .Body<PeerKickDto>("PeerKickDto")
                    .Data(Null(), "The envelope; data null.")
                    .Error(kCodeFailure, "peer_disconnect_failed", kDisconnect)
                    .Error(kCodeFailure, "", kPeerMissing));
  ops.push_back(Op("GET", "/api/peers/:id/client-config", "Peers", "A peer's client link",
                   Access::kAdmin)
                    .Id()
                    .Data(Obj({{"url", Str("hysteria2:// share URI")}}))
                    .Error(kCodeFailure, "", "no such peer, or the server's public address is "
                                             "not set"));
  ops.push_back(Op("GET", "/api/peers/:id/subscription", "Peers", "A peer's subscription link",
                   Access::kAdmin)
                    .Id()
                    .Data(Ref("SubscriptionLink"))
                    .Error(kCodeFailure, "", kPeerMissing));
  ops.push_back(Op("PATCH", "/api/peers/:id/subscription/rotate", "Peers",
                   "Give a peer a new subscription link", Access::kAdmin)
                    .Note("The old link stops working at once.")
                    .Id()
                    .Data(Ref("SubscriptionLink"))
                    .Error(kCodeFailure, "", kPeerMissing));
  // RawBody, not Body: the multipart form is not a request object, so no validation items are
  // added and the extension item is listed by hand.
  ops.push_back(
      Op("POST", "/api/peer-import", "Peers", "Import peers from an export file", Access::kAdmin)
          .Note("Peers are matched by name: existing ones are updated, others created. Records "
                "without secrets get new ones.")
          .RawBody("multipart/form-data",
                   Obj({{"file", Binary()}}),
                   fmt::format("The export file as the form field `file`: a name ending in .json, "
                               "at most {} bytes.",
                               kPeerImportMaxFileBytes))
          .Data(Null(), "The envelope; data null.")
          .Error(kCodeInvalid, "import_file_extension", "the file name does not end in .json")
          .Error(kCodeFailure, "", "the file is too big, unreadable or holds invalid records"));
  // Download without Data: the 200 is the file, or a failure envelope in JSON.
  ops.push_back(
      Op("POST", "/api/peer-export", "Peers", "Export every peer as a file", Access::kAdmin)
          .QueryParam("includeSecrets", Enum({"true", "false"}),
                      "\"true\" (any case): the file holds every peer's live secret in plain "
                      "text.")
          .Download("application/octet-stream", "PeerExport-")
          .Error(kCodeFailure, "", kGeneric));

  // Settings and the Hysteria2 configuration.
  ops.push_back(Op("POST", "/api/config/listConfig", "Settings", "Read settings", Access::kAdmin)
                    .Body<ConfigsDto>("ConfigsDto")
                    .Data(Nullable(Arr(Obj({{"key", Str()}, {"value", Str()}, {"remark", Str()}}))),
                          "The envelope; data null when none of the keys is set.")
                    .Error(kCodeFailure, "", "a key that may not be read, or " +
                                                 std::string(kGeneric)));
  ops.push_back(Op("POST", "/api/config/updateConfigs", "Settings", "Change settings",
                   Access::kAdmin)
                    .Body<ConfigsUpdateDto>("ConfigsUpdateDto")
                    .Data(Null(), "The envelope; data null.")
                    .Error(kCodeFailure, "", "a key that may not be written, set twice, or a "
                                             "value its setting refuses; nothing is saved"));
  ops.push_back(Op("GET", "/api/config/getHysteria2Config", "Settings",
                   "Hysteria2's configuration, read only", Access::kAdmin)
                    .Data(Ref("Hysteria2Profile"))
                    .Error(kCodeFailure, "", "the configuration file cannot be read"));
  ops.push_back(Op("POST", "/api/config/exportHysteria2Config", "Settings",
                   "Hysteria2's configuration without its secrets, as a file", Access::kAdmin)
                    .Download("application/octet-stream", "Hysteria2Config-")
                    .Error(kCodeFailure, "", "the configuration file cannot be read"));

  // Logs and audit.
  const Json system_line = Obj({{"clientIp", Str()},
                                {"latencyTime", Int()},
                                {"level", Str()},
                                {"msg", Str("secrets masked")},
                                {"reqMethod", Str()},
                                {"reqPath", Str()},
                                {"reqQueryKeys", Str()},
                                {"statusCode", Int()},
                                {"time", Str()}});
  ops.push_back(Op("GET", "/api/log/logSystem", "Logs", "The panel's own log, newest first",
                   Access::kAdmin)
                    .Query<LogDto>()
                    .Data(PageOf(system_line))
                    .Error(kCodeFailure, "", "\"Unable to read log file\""));
  ops.push_back(Op("GET", "/api/log/logHysteria2", "Logs", "Hysteria2's journal, newest first",
                   Access::kAdmin)
                    .Query<LogDto>()
                    .Data(PageOf(Obj({{"level", Str()}, {"msg", Str()}, {"time", Str()}})))
                    .Error(kCodeFailure, "", "\"Unable to read hysteria journal logs\""));
  // Body<LogExportDto> registers the LogExportDto component. The download name covers both file
  // names the export can send.
  ops.push_back(Op("POST", "/api/log/exportLog", "Logs", "A log as a file", Access::kAdmin)
                    .Note("option 0: the panel's log; 1: Hysteria2's journal (last 5000 lines).")
                    .Body<LogExportDto>("LogExportDto")
                    .Download("text/plain", "kelto-admin- or hysteria2-")
                    .Error(kCodeFailure, "", "the log cannot be read"));
  // Query<AuditPageDto> adds the filter fields as query parameters. The oneof item for action is
  // listed here in addition.
  ops.push_back(Op("GET", "/api/audit", "Audit", "The audit log, a page at a time, newest first",
                   Access::kAdmin)
                    .Query<AuditPageDto>()
                    .Data(PageOf(Ref("AuditEntry")))
                    .Error(kCodeInvalid, "oneof", "`action` is not an audit action")
                    .Error(kCodeFailure, "", kGeneric));
  // Download with an NDJSON media type; failures still come back as the JSON envelope.
  ops.push_back(Op("POST", "/api/audit/export", "Audit", "The audit log as JSON lines",
                   Access::kAdmin)
                    .Body<AuditFilterDto>("AuditFilterDto")
                    .Download("application/x-ndjson", "kelto-audit-")
                    .Error(kCodeInvalid, "oneof", "`action` is not an audit action")
                    .Error(kCodeFailure, "", kGeneric));

  // Subscriptions.
  for (std::string_view method : {"GET", "HEAD"}) {
    // Access::kSubscription adds no guard answers, so the 404 and 429 are declared here with
    // Answer.
    ops.push_back(
        Op(method, "/sub/:token", "Subscription", "A peer's client profile", Access::kSubscription)
            .Note("For client apps; the token in the path is the credential. The format comes "
                  "from `format`, else a browser (Accept: text/html) gets a page, else the app's "
                  "User-Agent decides, else base64. The headers subscription-userinfo, "
                  "profile-update-interval and profile-title carry usage and refresh hints.")
            .PathParam("token", Str(), "The peer's subscription token.")
            .QueryParam("format", Enum({"base64", "plain", "singbox", "clash"}),
                        "Any letter case.")
            .Answer(200, "The profile.",
                    Json{{"text/plain", Json{{"schema", Str()}}},
                         {"application/json", Json{{"schema", Json{{"type", "object"}}}}},
                         {"text/yaml", Json{{"schema", Str()}}},
                         {"text/html", Json{{"schema", Str()}}}})
            .Answer(404, "Unknown token: the answer of a path without a route.", TextContent())
            .Answer(429, "\"click too fast\": too many requests from one client or for one "
                         "token.",
                    Content("application/json", Ref("Rejection")))
            .Answer(503, "The server's public address is not set, or the profile cannot be "
                         "built.",
                    TextContent()));
  }
  // Each Op's Query, Body or DeclaredBody has already run by now, so a description fault sits
  // inside the returned Op.
  return ops;
}

// Builds the components that Ref points to: the envelope pieces, the guard rejection, shared data
// shapes and the security schemes. BuildOpenApiDocument later merges the request-object schemas
// registered by Body and DeclaredBody into schemas.
Json Components() {
  Json field_error = Obj({{"code", Str("machine-readable code")},
                          {"field", Str("the field's JSON name"), kOptional},
                          {"message", Str()},
                          {"params", Json{{"type", "object"},
                                          {"additionalProperties", Str()},
                                          {"description", "the rule's parameters"}},
                           kOptional}});
  // The failure codes as an enum, with their meanings written out in the description.
  Json failure_code{{"type", "integer"},
                    {"enum", Json::array({kCodeFailure, kCodeInvalid, kCodeUnauthorized,
                                          kCodeForbidden})},
                    {"description",
                     "50000 failure, 50001 unreadable or invalid request, 50401 not signed in "
                     "or the sign-in is no longer valid, 50403 signed in without the right"}};
  Json failure = Obj({{"code", std::move(failure_code)},
                      {"type", Json{{"type", "string"}, {"const", "no"}}},
                      {"message", Str()},
                      {"errors", Arr(Ref("FieldError")), kOptional},
                      {"data", Null()}},
                     "Every answer of the API is HTTP 200 with this envelope on a failure.");
  // A guard's body repeats its HTTP status in code and always has type "no" and data null.
  Json rejection = Obj({{"code", Int("the HTTP status")},
                        {"data", Null()},
                        {"message", Str()},
                        {"type", Json{{"type", "string"}, {"const", "no"}}}},
                       "A guard's refusal, with a real HTTP status.");
  Json schemas{
      {"FieldError", std::move(field_error)},
      {"Failure", std::move(failure)},
      {"Rejection", std::move(rejection)},
      {"Health", Obj({{"ok", Bool()},
                      {"service", Json{{"type", "string"}, {"const", "kelto-admin"}}},
                      {"sqlite_ready", Bool()},
                      {"config_readable", Bool()}})},
      {"Hysteria2AuthAnswer", Obj({{"ok", Bool()}, {"id", Str()}})},
      {"PeerVo", PeerVoSchema()},
      {"SecurityRisk", SecurityRiskSchema()},
      {"DataHealth", DataHealthSchema()},
      {"DashboardSummary", DashboardSummarySchema()},
      {"SeriesPoint", SeriesPointSchema()},
      {"Hysteria2Profile", Hysteria2ProfileSchema()},
      {"AuditEntry", AuditEntrySchema()},
      {"SubscriptionLink", SubscriptionLinkSchema()},
  };
  // These names are the keys Build's security requirements refer to, so a renamed scheme must be
  // renamed there too.
  Json security{
      {"adminBearer",
       Json{{"type", "http"},
            {"scheme", "bearer"},
            {"bearerFormat", "JWT"},
            {"description", "The login's accessToken, sent as \"Authorization: Bearer <token>\"."}}},
      {"machineTokenQuery",
       Json{{"type", "apiKey"},
            {"in", "query"},
            {"name", "access_token"},
            {"description", "The Traffic Stats secret Hysteria2 shares with the panel; only from "
                            "127.0.0.1 or ::1. Takes precedence over the header."}}},
      {"machineTokenHeader",
       Json{{"type", "apiKey"},
            {"in", "header"},
            {"name", "X-KELTO-Machine-Token"},
            {"description", "The same secret in a header, used when the query carries none."}}},
      {"metricsBearer",
       Json{{"type", "http"},
            {"scheme", "bearer"},
            {"description", "KELTO_METRICS_TOKEN; not needed from this host or a trusted proxy."}}},
  };
  return Json{{"schemas", std::move(schemas)}, {"securitySchemes", std::move(security)}};
}

// Gives for example "GET /api/peers/:id", the form used in every fault message.
std::string RouteName(const http::Router::RouteEntry& route) {
  return route.method + " " + route.pattern;
}

}  // namespace

// The table's method and pattern pairs in table order. Each Op still runs its chained calls, but
// no operation is rendered.
std::vector<http::Router::RouteEntry> DescribedRoutes() {
  std::vector<http::Router::RouteEntry> routes;
  for (const Op& op : RouteDescriptions()) routes.push_back({op.method(), op.pattern()});
  return routes;
}

// Builds the whole document and checks it against the router. Faults are collected rather than
// returned one at a time, so a single failure lists every duplicate description, Op fault, route
// without description, description without route and clashing schema name, joined with "; ".
Result<std::string> BuildOpenApiDocument(const http::Router& engine) {
  std::vector<Op> ops = RouteDescriptions();
  std::set<http::Router::RouteEntry> described;
  std::vector<std::string> faults;
  for (const Op& op : ops) {
    // insert's second member is false when the pair was already in the set, which means two
    // entries describe one route.
    if (!described.insert({op.method(), op.pattern()}).second) {
      faults.push_back("described twice: " + RouteName({op.method(), op.pattern()}));
    }
    if (op.fault().has_value()) {
      faults.push_back(RouteName({op.method(), op.pattern()}) + ": " + op.fault()->message());
    }
  }
  std::set<http::Router::RouteEntry> registered;
  // engine.Routes() yields what the router actually registered, and each of those must have an
  // entry.
  for (const http::Router::RouteEntry& route : engine.Routes()) {
    registered.insert(route);
    if (!described.contains(route)) faults.push_back("route without description: " + RouteName(route));
  }
  // In the other direction, each entry must name a route the router registered.
  for (const http::Router::RouteEntry& route : described) {
    if (!registered.contains(route)) faults.push_back("description without route: " + RouteName(route));
  }

  Json components = Components();
  Json paths = Json::object();
  std::set<std::string> tags;
  // Operations are still rendered after a fault, so schema clashes are collected as well.
  for (const Op& op : ops) {
    for (const auto& [name, schema] : op.schemas()) {
      // operator[] creates a null slot for a new name. A name already present, whether from
      // Components or another Op, is accepted only with an equal schema, such as two routes both
      // using Body<X>("X").
      Json& slot = components["schemas"][name];
      if (!slot.is_null() && slot != schema) {
        faults.push_back("two different schemas named " + name);
      }
      slot = schema;
    }
    Json operation = op.Build();
    // std::set sorts the tag names, so the document's tag list is alphabetical.
    tags.insert(operation["tags"][0].get<std::string>());
    // GET and HEAD on one pattern share one path item under their lower-case method keys.
    paths[OpenApiPath(op.pattern())][ToLowerAscii(op.method())] = std::move(operation);
  }
  // Checked only after every loop, so the message names every fault at once.
  if (!faults.empty()) {
    return kelto::Fail("the API description does not match the route table: " + JoinStrings(faults, "; "));
  }

  Json tag_list = Json::array();
  for (const std::string& tag : tags) tag_list.push_back(Json{{"name", tag}});
  // info.version comes from kVersion, and the description explains the envelope and x-error-items
  // for readers of the document.
  Json document{
      {"openapi", "3.1.0"},
      {"info",
       Json{{"title", "kelto-admin API"},
            {"version", std::string(kVersion)},
            {"description",
             "The administration panel's HTTP interface. Routes under /api answer HTTP 200 with "
             "the envelope {code, type, message, errors?, data}: code 20000 and the data on "
             "success, else a failure code with error items (see x-error-items of each "
             "operation). Guards in front of a route answer with a real HTTP status instead."}}},
      {"tags", std::move(tag_list)},
      {"paths", std::move(paths)},
      {"components", std::move(components)},
  };
  // Compact output (indent -1). The strict error handler makes dump throw on invalid UTF-8 instead
  // of replacing it.
  return document.dump(-1, ' ', false, Json::error_handler_t::strict);
}

// call_once runs the build the first time Get is called and never again, even when the build
// failed. Concurrent first callers wait for that one build, and every caller gets the same stored
// result.
const Result<std::string>& OpenApiDocument::Get() {
  std::call_once(once_, [&] { document_ = BuildOpenApiDocument(engine_); });
  return *document_;
}

// Registers GET /openapi.json on the public group. The handler holds the shared OpenApiDocument,
// and the same pointer is returned to the caller. Nothing is built here; the first Get does the
// build.
std::shared_ptr<OpenApiDocument> initOpenApiRouter(const http::RouteGroup& public_api,
                                                   const http::Router& engine) {
  auto described = std::make_shared<OpenApiDocument>(engine);
  public_api.GET("/openapi.json", [described](http::Context& c) {
    const Result<std::string>& document = described->Get();
    // A failed build is logged with its cause on every request and answered with a generic failure
    // message.
    if (!document.has_value()) {
      LogError("openapi: {}", document.error().message());
      return Fail(c, "the API description cannot be built");
    }
    // Every request gets the same stored text as application/json.
    c.Data(200, "application/json; charset=utf-8", *document);
  });
  return described;
}

}  // namespace kelto::api
