// The application log as records: key matching in any letter case, lines
// that are skipped, masking of the message, and the page over a file.
#include "service/logs/log_service.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace kelto::service {
namespace {

std::string Show(const LogSystemVo& r) {
  return r.client_ip + "|" + std::to_string(r.latency_time) + "|" + r.level + "|" + r.msg + "|" +
         r.req_method + "|" + r.req_path + "|" + r.req_query_keys + "|" +
         std::to_string(r.status_code) + "|" + r.time;
}

TEST(DecodeLogSystemLine, DecodesAndMasks) {
  struct Case {
    const char* name;
    const char* line;
    const char* want;
  };
  const Case kCases[] = {
      {"request line as the logger writes it",
       R"j({"clientIP":"10.0.0.2","latencyTime":12,"level":"info","msg":"GET /api/peers → 200 (12 ms)","reqMethod":"GET","reqPath":"/api/peers","reqQueryKeys":"a,b","statusCode":200,"time":"2025-03-01 14:07:09"})j",
       "10.0.0.2|12|info|GET /api/peers → 200 (12 ms)|GET|/api/peers|a,b|200|2025-03-01 14:07:09"},
      {"keys in other letter cases", R"({"CLIENTIP":"1.2.3.4","Msg":"m","STATUSCODE":404,"Level":"warning"})",
       "1.2.3.4|0|warning|m||||404|"},
      {"missing keys stay empty", R"({"msg":"only"})", "|0||only||||0|"},
      {"null counts as absent", R"({"msg":null,"statusCode":null,"level":"error"})",
       "|0|error|||||0|"},
      {"unknown keys of any type are ignored", R"({"msg":"m","error":{"x":[1]},"authIds":[1,2]})",
       "|0||m||||0|"},
      {"escapes of the log decoded", R"({"msg":"\u003cb\u003e \u0026 x"})", "|0||<b> & x||||0|"},
      {"message masked", R"({"msg":"login password=hunter2 ok"})",
       "|0||login password=<redacted> ok||||0|"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<LogSystemVo> record = decodeLogSystemLine(c.line);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(Show(*record), c.want);
  }
}

TEST(DecodeLogSystemLine, SkipsLinesThatDoNotDecode) {
  const char* kLines[] = {
      "not json",
      "[1,2]",
      "null",
      "\"text\"",
      R"({"msg":"cut)",
      R"({"statusCode":"200"})",
      R"({"latencyTime":1.5})",
      R"({"statusCode":1e3})",
      R"({"statusCode":9223372036854775808})",
      R"({"msg":5})",
      R"({"Level":true})",
      R"({"time":["2025"]})",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(decodeLogSystemLine(line).has_value());
  }
}

TEST(ReadSystemLogAt, NewestFirstTotalCountsEveryLine) {
  testing::TempDir dir;
  const std::string path = dir.Join("kelto-admin.log");
  testing::WriteFile(path,
                     R"({"msg":"first"})" "\n"
                     "garbage\n"
                     "\n"
                     R"({"msg":"second"})" "\r\n"
                     R"({"msg":"third"})" "\n");
  struct Case {
    int64_t count;
    std::vector<std::string> msgs;
  };
  const Case kCases[] = {
      {300, {"third", "second", "first"}},
      {2, {"third", "second"}},
      {3, {"third", "second"}},  // the third newest line is empty
      {0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    Result<SystemLogPage> page = ReadSystemLogAt(path, c.count);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    std::vector<std::string> msgs;
    for (const LogSystemVo& record : page->records) msgs.push_back(record.msg);
    EXPECT_EQ(msgs, c.msgs);
    EXPECT_EQ(page->total, 5);
  }
}

}  // namespace
}  // namespace kelto::service
