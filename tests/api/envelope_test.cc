/*
 * Checks that the response builders write exact JSON envelopes, and that peer errors keep their
 * code and field through wrapping. Each case runs a builder on a fresh Exchange, whose context is
 * made on first use over its request and response. The test then reads back the status, body,
 * content type and abort state. ToJSON is checked on its own for the order of params. failService
 * is checked for how it picks between a field failure and a plain one.
 */
#include "api/envelope.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/exchange.h"

namespace kelto::api {
namespace {

using testing::Exchange;

// The exact bytes matter to the console: key order, left-out keys, null data.
TEST(Envelope, BuildersWriteExactBodies) {
  struct Case {
    const char* name;
    std::function<void(http::Context&)> build;
    std::string body;
  };
  // Keys come as code, type, message, errors, data, and data is null when nothing is passed.
  // errors is left out when there are no items, and an empty field or empty params are left out of
  // an item. Codes are 20000 for success, 50000 for general failures, 50001 for validation, and
  // 50401 and 50403 for the token and access failures.
  const Case kCases[] = {
      {"success", [](http::Context& c) { Success(c, {{"total", 2}}); },
       R"({"code":20000,"type":"ok","message":"","data":{"total":2}})"},
      {"success without data", [](http::Context& c) { Success(c); },
       R"({"code":20000,"type":"ok","message":"","data":null})"},
      {"fail", [](http::Context& c) { Fail(c, "system error"); },
       R"({"code":50000,"type":"no","message":"system error","data":null})"},
      {"domain", [](http::Context& c) { FailDomain(c, "invalid_credentials", "wrong password"); },
       R"({"code":50000,"type":"no","message":"wrong password","errors":[{"code":"invalid_credentials","message":"wrong password"}],"data":null})"},
      {"field", [](http::Context& c) { FailField(c, "peer_name_taken", "name", "taken"); },
       R"({"code":50000,"type":"no","message":"taken","errors":[{"code":"peer_name_taken","field":"name","message":"taken"}],"data":null})"},
      {"field left out when empty",
       [](http::Context& c) { FailField(c, "peer_disconnect_failed", "", "saved"); },
       R"({"code":50000,"type":"no","message":"saved","errors":[{"code":"peer_disconnect_failed","message":"saved"}],"data":null})"},
      {"validation",
       [](http::Context& c) {
         FailValidation(c, "проверка данных не пройдена",
                        {{.code = "max", .field = "numLine", .message = "m1",
                          .params = {{"max", "300"}}},
                         {.code = "required", .field = "pass", .message = "m2", .params = {}}});
       },
       R"({"code":50001,"type":"no","message":"проверка данных не пройдена","errors":[{"code":"max","field":"numLine","message":"m1","params":{"max":"300"}},{"code":"required","field":"pass","message":"m2"}],"data":null})"},
      {"validation without items", [](http::Context& c) { FailValidation(c, "bad", {}); },
       R"({"code":50001,"type":"no","message":"bad","data":null})"},
      {"unauthorized", [](http::Context& c) { FailUnauthorized(c, "token_invalid", "expired"); },
       R"({"code":50401,"type":"no","message":"expired","errors":[{"code":"token_invalid","message":"expired"}],"data":null})"},
      {"forbidden", [](http::Context& c) { FailForbidden(c, "forbidden"); },
       R"({"code":50403,"type":"no","message":"forbidden","data":null})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new exchange per case, so no body or abort state carries over from the case before.
    Exchange exchange("GET");
    c.build(exchange.context());
    // Every outcome, failures included, goes out as HTTP 200; the code field carries the result.
    EXPECT_EQ(exchange.response.status, 200);
    EXPECT_EQ(exchange.response.body, c.body);
    // Each builder also marks the context aborted, besides writing the body.
    EXPECT_TRUE(exchange.context().IsAborted());
    EXPECT_EQ(exchange.response.get_header_value("Content-Type"),
              "application/json; charset=utf-8");
  }
}

TEST(Envelope, ParamsAreWrittenInAscendingKeyOrder) {
  FieldError item{.code = "admin_password_format",
                  .field = "pass",
                  .message = "m",
                  .params = {{"min", "6"}, {"maxBytes", "72"}, {"max", "64"}}};
  // Given as min, maxBytes, max, the params come out byte-wise ascending: max before maxBytes
  // because it is a prefix of it, and maxBytes before min because 'a' sorts before 'i'.
  EXPECT_EQ(ToJSON(item).dump(),
            R"({"code":"admin_password_format","field":"pass","message":"m","params":{"max":"64","maxBytes":"72","min":"6"}})");
}

// A peer error keeps its code and field however far it travels, and its text
// stays the plain message.
TEST(PeerErrorTest, TravelsInsideAnError) {
  Error err = MakePeerError("peer_name_taken", "name", "пир с именем \"alpha1\" уже существует");
  // The error's text is the bare message, with no code or field mixed in.
  EXPECT_EQ(err.message(), "пир с именем \"alpha1\" уже существует");
  std::optional<PeerError> found = AsPeerError(err);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (PeerError{"peer_name_taken", "name", "пир с именем \"alpha1\" уже существует"}));

  // With adds context around the error, yet AsPeerError still finds the peer data, and its message
  // stays free of the added words.
  Error wrapped = err.With("create peer");
  found = AsPeerError(wrapped);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Message, "пир с именем \"alpha1\" уже существует");

  // Each error carries its own values; nothing is shared between messages.
  Error other = MakePeerError("peer_name_taken", "name", "пир с именем \"beta22\" уже существует");
  EXPECT_EQ(AsPeerError(other)->Message, "пир с именем \"beta22\" уже существует");
  EXPECT_EQ(AsPeerError(err)->Message, "пир с именем \"alpha1\" уже существует");
}

TEST(PeerErrorTest, OtherErrorsAreNotPeerErrors) {
  static constexpr FixedError kSystemError{"system error"};
  // An Error whose text happens to be a peer code is still no peer error, and neither is an error
  // of another type.
  EXPECT_FALSE(AsPeerError(Error("peer_name_taken")).has_value());
  EXPECT_FALSE(AsPeerError(kSystemError).has_value());
}

TEST(FailService, MapsPeerErrorsToFieldFailuresAndOthersToPlainFailures) {
  struct Case {
    const char* name;
    Error err;
    std::string body;
  };
  const Case kCases[] = {
      {"peer error", MakePeerError("peer_name_reserved", "name", "reserved"),
       R"({"code":50000,"type":"no","message":"reserved","errors":[{"code":"peer_name_reserved","field":"name","message":"reserved"}],"data":null})"},
      {"wrapped peer error without field",
       MakePeerError("peer_disconnect_failed", "", "saved").With("update"),
       R"({"code":50000,"type":"no","message":"saved","errors":[{"code":"peer_disconnect_failed","message":"saved"}],"data":null})"},
      {"plain error", Error("wrong password"),
       R"({"code":50000,"type":"no","message":"wrong password","data":null})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Exchange exchange("PATCH");
    // A peer error, wrapped or not, yields the FailField body with its code, field and message,
    // the field left out when empty; any other error yields the Fail body with its own text.
    failService(exchange.context(), c.err);
    EXPECT_EQ(exchange.response.body, c.body);
  }
}

}  // namespace
}  // namespace kelto::api
