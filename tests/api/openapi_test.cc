// The API's description: it covers the route table exactly, its request
// schemas follow the declarations of api/dto.h, it is served without a token,
// and an independent OpenAPI validator (web/scripts/validate-openapi.mjs)
// accepts it along with real answers checked against their documented shapes.
#include "api/openapi.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "api/api_fixture.h"
#include "support/process.h"
#include "api/dto.h"
#include "api/routes.h"
#include "http/router.h"
#include "api/envelope.h"
#include "util/credential.h"
#include "util/totp.h"
#include "util/exec.h"
#include "util/strings.h"

namespace kelto::api {
namespace {

using nlohmann::json;
using RouteSet = std::set<http::Router::RouteEntry>;

// Joins each route as "METHOD pattern" with ", " between them, so an empty set gives the empty
// string; the route tests compare against "" so that a failure prints exactly the offending
// routes.
std::string Names(const RouteSet& routes) {
  std::vector<std::string> names;
  for (const auto& route : routes) names.push_back(route.method + " " + route.pattern);
  return JoinStrings(names, ", ");
}

// Keeps every route of a that b lacks, tested by membership in b; the result stays a RouteSet, so
// the failure message lists routes in RouteEntry order.
RouteSet Difference(const RouteSet& a, const RouteSet& b) {
  RouteSet out;
  for (const auto& route : a) {
    if (!b.contains(route)) out.insert(route);
  }
  return out;
}

// Builds the real route table by calling Router(engine), then compares it both ways with
// DescribedRoutes(); both vectors go into sets so that the difference checks compare unique
// entries.
TEST(OpenApiRoutes, EveryRouteOfTheTableIsDescribedAndNothingElse) {
  http::Router engine;
  Router(engine);
  const std::vector<http::Router::RouteEntry> listed = engine.Routes();
  const RouteSet registered(listed.begin(), listed.end());
  // A repeated entry collapses in the set: 40 listed routes with one repeat give a 39-element set,
  // and this check fails before the differences can hide it.
  ASSERT_EQ(registered.size(), listed.size()) << "a route registered twice";
  const std::vector<http::Router::RouteEntry> table = DescribedRoutes();
  const RouteSet described(table.begin(), table.end());
  EXPECT_EQ(described.size(), table.size()) << "a route described twice";

  // The two directions are checked apart so the message says which side is short: a registered
  // route with no description, or a description whose route was never registered.
  EXPECT_EQ(Names(Difference(registered, described)), "") << "routes without a description";
  EXPECT_EQ(Names(Difference(described, registered)), "") << "descriptions without a route";
  // Spot checks of two known routes, one of them parameterised: if both tables came back empty,
  // both differences would be empty and the test would otherwise pass.
  EXPECT_TRUE(registered.contains({"GET", "/api/openapi.json"}));
  EXPECT_TRUE(registered.contains({"PATCH", "/api/peers/:id"}));

  // The builder takes the router itself, so it can refuse a table that disagrees with its
  // descriptions, as the next test shows.
  Result<std::string> document = BuildOpenApiDocument(engine);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  const json parsed = json::parse(*document);
  EXPECT_EQ(parsed["openapi"], "3.1.0");
  // Every route is one operation of the document.
  size_t operations = 0;
  // Counts the keys of every path item as operations, so two router patterns that became the same
  // templated path must still give one operation each; the total must equal the number of
  // registered routes.
  for (const auto& [path, item] : parsed["paths"].items()) operations += item.size();
  EXPECT_EQ(operations, registered.size());
}

// Two mismatches: a copy of the real table with one extra route, and a router holding only
// /healthz, so that every other described route lacks its route.
TEST(OpenApiRoutes, AMismatchFailsTheBuildNamingTheRoute) {
  http::Router extra;
  Router(extra);
  // Group("/api") with GET("/undescribed") registers the full pattern /api/undescribed, and the
  // error must name it in that joined form.
  extra.Group("/api").GET("/undescribed", [](http::Context&) {});
  Result<std::string> with_extra = BuildOpenApiDocument(extra);
  ASSERT_FALSE(with_extra.has_value());
  EXPECT_NE(with_extra.error().message().find("route without description: GET /api/undescribed"),
            std::string::npos)
      << with_extra.error().message();

  http::Router partial;
  // Only GET /healthz is registered; POST /api/auth/login must then be reported as a description
  // without a route, while /healthz, being described, must not appear in the message at all.
  partial.Group("/").GET("/healthz", [](http::Context&) {});
  Result<std::string> missing = BuildOpenApiDocument(partial);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("description without route: POST /api/auth/login"),
            std::string::npos)
      << missing.error().message();
  EXPECT_EQ(missing.error().message().find("GET /healthz"), std::string::npos)
      << "a route that is described is not named";
}

TEST(OpenApiPaths, RouterPatternsBecomeTemplates) {
  EXPECT_EQ(OpenApiPath("/"), "/");
  EXPECT_EQ(OpenApiPath("/api/peers/:id"), "/api/peers/{id}");
  EXPECT_EQ(OpenApiPath("/api/peers/:id/subscription/rotate"), "/api/peers/{id}/subscription/rotate");
  EXPECT_EQ(OpenApiPath("/assets/*filepath"), "/assets/{filepath}");
}

// A request object with the rules the real ones do not use.
struct ProbeDto {
  // Each member is optional, and Fields() binds it to a JSON key and a rule string; the rules
  // below cover combinations the real request objects leave out.
  std::optional<std::string> code;
  std::optional<std::string> word;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<int64_t>> ids;
  std::optional<int64_t> exact;
  std::optional<bool> flag;
  // Bound under the key "-", so the schema must list it neither as "hidden" nor as "-"; its Field
  // call also passes a Normalization and a fifth argument.
  std::optional<std::string> hidden;

  // The "flag,omitempty" key checks that only the part before the comma becomes the property name,
  // and that "required" still puts flag in the required list.
  static constexpr auto Fields() {
    return std::tuple{
        Field(&ProbeDto::code, "code", "required,len=4"),
        Field(&ProbeDto::word, "word", "omitempty,gt=2,oneof=abc abcd"),
        Field(&ProbeDto::tags, "tags", "omitempty,min=1,max=3"),
        Field(&ProbeDto::ids, "ids", "gt=0"),
        Field(&ProbeDto::exact, "exact", "len=7"),
        Field(&ProbeDto::flag, "flag,omitempty", "required"),
        Field(&ProbeDto::hidden, "-", "", Normalization::kNone, "hidden"),
    };
  }
};

// Declares "madeUpRule", for which DescribeRequest has no description, so describing it must fail
// with that rule named in the message.
struct UnknownRuleDto {
  std::optional<std::string> name;
  static constexpr auto Fields() {
    return std::tuple{Field(&UnknownRuleDto::name, "name", "required,madeUpRule")};
  }
};

// Returns the schema as json, or null json after a non-fatal failure; null json contains no
// pointer, so each later case then fails on its contains check.
template <RequestObject T>
json SchemaOf() {
  Result<RequestDescription> described = DescribeRequest<T>();
  EXPECT_TRUE(described.has_value()) << described.error().message();
  return described.has_value() ? json(described->schema) : json();
}

// Table-driven: each case names one schema, a JSON pointer into it, and the exact value expected
// there.
TEST(OpenApiSchema, RequestSchemasFollowTheDeclarations) {
  struct Case {
    const char* name;
    json schema;
    const char* pointer;  // into the schema
    json expected;
  };
  const json save = SchemaOf<PeerSaveDto>();
  const json page = SchemaOf<PeerPageDto>();
  const json configs = SchemaOf<ConfigsUpdateDto>();
  const json login = SchemaOf<LoginDto>();
  const json log = SchemaOf<LogDto>();
  const json probe = SchemaOf<ProbeDto>();
  // Worked numbers from the rules: gt=2 on a text gives minLength 3, gt=0 on a list gives minItems
  // 1, gt=0 on an integer gives exclusiveMinimum 0, len=4 on a text gives both minLength and
  // maxLength 4, and len=7 on an integer gives const 7.
  const Case kCases[] = {
      {"required list in order", save, "/required",
       json::array({"name", "quotaBytes", "expiresAt", "maxDevices", "disabled"})},
      {"min on an integer", save, "/properties/quotaBytes/minimum", -1},
      {"oneof on an integer", save, "/properties/disabled/enum", json::array({0, 1})},
      {"min and max on a text", save, "/properties/secret",
       json{{"type", "string"},
            {"minLength", 6},
            {"maxLength", 128},
            {"description", "Surrounding white space is removed; a blank value counts as absent."}}},
      {"embedded base in place", page, "/required", json::array({"pageNum", "pageSize"})},
      {"gt on an integer", page, "/properties/pageSize/exclusiveMinimum", 0},
      {"object list items", configs, "/properties/configUpdateDtos/items/required",
       json::array({"key", "value"})},
      {"object list item limits", configs, "/properties/configUpdateDtos/items/properties/key",
       json{{"type", "string"}, {"minLength", 1}, {"maxLength", 128}}},
      {"text list", SchemaOf<ConfigsDto>(), "/properties/keys/items/type", "string"},
      {"custom rule limits", login, "/properties/pass/maxLength", 64},
      {"zero counts as absent", log, "/properties/numLine",
       json{{"type", "integer"},
            {"format", "int64"},
            {"minimum", 1},
            {"maximum", 300},
            {"description", "0 counts as absent."}}},
      {"len on a text", probe, "/properties/code/minLength", 4},
      {"len on a text, upper", probe, "/properties/code/maxLength", 4},
      {"gt on a text counts characters", probe, "/properties/word/minLength", 3},
      {"oneof on a text", probe, "/properties/word/enum", json::array({"abc", "abcd"})},
      {"min and max on a list", probe, "/properties/tags",
       json{{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}, {"maxItems", 3}}},
      {"gt on a list", probe, "/properties/ids/minItems", 1},
      {"len on an integer", probe, "/properties/exact/const", 7},
      {"key before its comma", probe, "/properties/flag/type", "boolean"},
      {"required of a bool", probe, "/required", json::array({"code", "flag"})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The pointer is built from text such as "/properties/quotaBytes/minimum"; contains is
    // asserted first because at() throws on a missing path, and the dump shows the whole schema
    // when it is absent.
    const json::json_pointer pointer(c.pointer);
    ASSERT_TRUE(c.schema.contains(pointer)) << c.schema.dump();
    EXPECT_EQ(c.schema.at(pointer), c.expected);
  }
  // Declaration order, embedded fields at their place; an unbound field is
  // not described.
  Result<RequestDescription> paging = DescribeRequest<PeerPageDto>();
  // Iteration order of the properties must match declaration order, with PeerPageDto's embedded
  // paging fields first, rather than alphabetical order.
  ASSERT_TRUE(paging.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : paging->schema["properties"].items()) keys.push_back(key);
  EXPECT_EQ(JoinStrings(keys, ","), "pageNum,pageSize,startTime,endTime,name,disabled,remark");
  // The unbound field must be absent under its member name and under its "-" key alike.
  EXPECT_FALSE(probe["properties"].contains("hidden"));
  EXPECT_FALSE(probe["properties"].contains("-"));
}

TEST(OpenApiSchema, ItemCodesAreTheValidatorsOwn) {
  // item_codes must be exactly the set of codes the validator can report for this request,
  // including the custom rule's peer_name.
  Result<RequestDescription> save = DescribeRequest<PeerSaveDto>();
  ASSERT_TRUE(save.has_value());
  EXPECT_EQ(save->item_codes, (std::set<std::string>{"required", "peer_name", "min_length",
                                                     "max_length", "min", "oneof"}));
  Result<RequestDescription> configs = DescribeRequest<ConfigsUpdateDto>();
  ASSERT_TRUE(configs.has_value());
  // min_length here comes from the rules on the list's element objects, so codes must be gathered
  // from nested items too.
  EXPECT_TRUE(configs->item_codes.contains("min_length")) << "codes of the list's elements";
}

TEST(OpenApiSchema, AnUndescribedCustomRuleFailsTheBuild) {
  Result<RequestDescription> described = DescribeRequest<UnknownRuleDto>();
  ASSERT_FALSE(described.has_value());
  EXPECT_NE(described.error().message().find("\"madeUpRule\" has no description"),
            std::string::npos)
      << described.error().message();
}

// The patterns written for the custom rules accept what the rules accept.
TEST(OpenApiSchema, CustomRulePatternsAgreeWithTheRules) {
  // Both patterns are compiled with RE2 and FullMatch, which anchors the whole text, then compared
  // sample by sample against IsValidPeerName and IsValidAdminUsername; equality catches a pattern
  // that is too loose as well as one that is too strict.
  const json name = SchemaOf<PeerSaveDto>()["properties"]["name"];
  const json username = SchemaOf<LoginDto>()["properties"]["username"];
  const RE2 name_pattern(name["pattern"].get<std::string>());
  const RE2 username_pattern(username["pattern"].get<std::string>());
  // An invalid pattern would make every FullMatch false and could agree with samples the rules
  // refuse, so compilation is asserted first.
  ASSERT_TRUE(name_pattern.ok()) << name_pattern.error();
  ASSERT_TRUE(username_pattern.ok()) << username_pattern.error();
  // The samples differ by one character in length (5 and 6, 32 and 33), so the pattern's length
  // bounds must agree with the functions' around those lengths; ']', '\\', '^', and the non-ASCII
  // letter probe the escaping inside character classes.
  for (const char* text : {"abcdef", "abcde", "a-b=c+d^e", "with,comma", "with.dot/", " padded1 ",
                           "x]yzzzz", "back\\slash", "caret^^^", "abcdefghijklmnopqrstuvwxyz0123456",
                           "abcdefghijklmnopqrstuvwxyz012345", "ünicode", "semi;colon<="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(RE2::FullMatch(text, name_pattern), IsValidPeerName(text));
    EXPECT_EQ(RE2::FullMatch(text, username_pattern), IsValidAdminUsername(text));
  }
}

using OpenApiServed = testing::ApiServerTest;

// The document as served, checked by the OpenAPI validator of web/ together
// with answers of the running server against the shapes it documents.
TEST_F(OpenApiServed, AnswersWithoutATokenAndPassesAnIndependentValidator) {
  // Sent without the bearer token, so a 200 shows the document route needs no authentication.
  httplib::Result answer = Client().Get("/api/openapi.json");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const json document = json::parse(answer->body, nullptr, false);
  ASSERT_TRUE(document.is_object());
  // PATCH on a peer carries the adminBearer requirement, while login carries an empty array, which
  // overrides any document-wide requirement with none.
  EXPECT_EQ(document["paths"]["/api/peers/{id}"]["patch"]["security"],
            json::parse(R"([{"adminBearer":[]}])"));
  EXPECT_EQ(document["paths"]["/api/auth/login"]["post"]["security"], json::array());
  // Request bodies are referenced by the DTO's name under components/schemas rather than inlined.
  EXPECT_EQ(document["paths"]["/api/auth/login"]["post"]["requestBody"]["content"]
                    ["application/json"]["schema"]["$ref"],
            "#/components/schemas/LoginDto");
  // The same bytes again: built once.
  httplib::Result again = Client().Get("/api/openapi.json");
  ASSERT_TRUE(again);
  // Identical bodies on a second request, as the comment above says the document is built once.
  EXPECT_EQ(again->body, answer->body);

  // Real answers, to be checked against the 200 answer each route documents.
  json samples = json::array();
  // Records the documented path template next to the answer body; target may differ from path by a
  // query string or a concrete id, and with_token=false sends the call unauthenticated.
  const auto sample = [&](const std::string& method, const std::string& path,
                          const std::string& target, const std::string& body = "",
                          bool with_token = true) {
    samples.push_back(json{{"method", method},
                           {"path", path},
                           {"body", Call(method, target, body, with_token)}});
  };
  sample("GET", "/api/admin/me", "/api/admin/me");
  sample("GET", "/api/admin/security", "/api/admin/security");
  sample("GET", "/api/dashboard/summary", "/api/dashboard/summary");
  sample("GET", "/api/dashboard/timeseries", "/api/dashboard/timeseries?range=1h");
  sample("GET", "/api/dashboard/top-peers", "/api/dashboard/top-peers");
  // No paging parameters, so the answer is a validation failure, and the validator also checks the
  // error envelope's documented shape.
  sample("GET", "/api/peers", "/api/peers", "");  // a validation failure
  sample("GET", "/api/peers", "/api/peers?pageNum=1&pageSize=10");
  sample("POST", "/api/peers", "/api/peers", R"({"name":"abc"})");
  // Id 0 is refused as a path id, giving another error-shaped sample.
  sample("GET", "/api/peers/{id}", "/api/peers/0");
  sample("GET", "/api/audit", "/api/audit?pageNum=1&pageSize=10");
  sample("GET", "/api/admin/me", "/api/admin/me", "", /*with_token=*/false);
  sample("POST", "/api/config/listConfig", "/api/config/listConfig",
         R"({"keys":["RESET_TRAFFIC_CRON"]})");

  // The second factor: enrolment, then both steps of a sign-in, the second
  // with a code of the next step (the confirming code's step is spent).
  sample("GET", "/api/admin/totp", "/api/admin/totp");
  // The enrolment answer carries the TOTP secret in Base32; it is decoded here so that the test
  // can compute its own codes.
  const json enrolment = Call("POST", "/api/admin/totp/enrol");
  samples.push_back(json{{"method", "POST"}, {"path", "/api/admin/totp/enrol"}, {"body", enrolment}});
  const Bytes key = DecodeBase32(enrolment["data"]["secret"].get<std::string>()).value_or(Bytes());
  // The current step comes from the Unix time in seconds; the confirm call uses this step and the
  // second login step uses step + 1.
  const int64_t step = TotpStepAt(NowUnixMillis() / 1000);
  sample("POST", "/api/admin/totp/confirm", "/api/admin/totp/confirm",
         json{{"code", TotpCode(key, step)}}.dump());
  Result<std::string> hash = HashPassword("sample-password-1");
  ASSERT_TRUE(hash.has_value());
  // Sets the only administrator's username and password hash directly in the database, so that the
  // login below has known credentials.
  Exec("UPDATE admin_user SET username = 'rootadmin', password_hash = '" + *hash + "'");
  const json challenge = Call("POST", "/api/auth/login",
                              R"({"username":"rootadmin","pass":"sample-password-1"})", false);
  // With the second factor confirmed, the password step must stop at a challenge instead of
  // signing in, and that challenge feeds the next call.
  ASSERT_EQ(challenge["code"], kCodeSecondFactorRequired) << challenge.dump();
  samples.push_back(json{{"method", "POST"}, {"path", "/api/auth/login"}, {"body", challenge}});
  sample("POST", "/api/auth/login/totp", "/api/auth/login/totp",
         json{{"challenge", challenge["data"]["challenge"]}, {"code", TotpCode(key, step + 1)}}
             .dump(),
         false);
  // The second step must end in success, so the last sample is a full sign-in answer.
  EXPECT_EQ(samples.back()["body"]["code"], kCodeSuccess) << samples.back().dump();

  // Only the exact value "true" of CI counts as running in CI.
  const char* ci = std::getenv("CI");
  const bool in_ci = ci != nullptr && std::string(ci) == "true";
  const std::string web = KELTO_WEB_DIR;
  // std::system returns 0 only when node is on the PATH and the swagger-parser package directory
  // exists under the web directory.
  const bool has_validator =
      std::system(("command -v node >/dev/null 2>&1 && test -d '" + web +
                   "/node_modules/@apidevtools/swagger-parser'")
                      .c_str()) == 0;
  // Without the validator, CI fails outright, while a local run skips and says the document went
  // unchecked; FAIL() returns, so the skip is reached only outside CI.
  if (!has_validator) {
    if (in_ci) FAIL() << "node or web/node_modules is missing: run scripts/setup";
    GTEST_SKIP() << "node or web/node_modules/@apidevtools/swagger-parser is missing "
                    "(scripts/setup); the document was not validated";
  }
  // The served bytes, not a rebuilt document, and the samples are written to a temporary directory
  // for the script.
  testing::TempDir dir;
  const std::string document_path = dir.Join("openapi.json");
  const std::string samples_path = dir.Join("samples.json");
  testing::WriteFile(document_path, answer->body);
  testing::WriteFile(samples_path, samples.dump());
  // The script runs from the web directory with stderr merged into stdout and a 60-second limit,
  // so its whole report is available on failure.
  Result<ProbeOutput> checked =
      ExecProbe("cd '" + web + "' && node scripts/validate-openapi.mjs '" + document_path +
                    "' '" + samples_path + "' 2>&1",
                std::chrono::seconds(60));
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  // A non-zero exit prints the script's output; it is printed on success as well.
  EXPECT_EQ(checked->exit_status, 0) << checked->output;
  std::printf("%s", checked->output.c_str());
}

}  // namespace
}  // namespace kelto::api
