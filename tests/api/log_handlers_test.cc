// The log endpoints over HTTP: the application log at LogPath and the
// journal through a stand-in journalctl, both views and both downloads, and
// the requests validation refuses.
#include "api/log_handlers.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "api/api_fixture.h"
#include "support/journal_stand_in.h"
#include "support/process.h"
#include "util/paths.h"

namespace kelto {
namespace {

using json = nlohmann::json;

// LogPath is fixed for the process the first time it is asked for. These
// tests fix it inside a temporary folder of their own, so that they never
// write where a real log lives; the folder goes away with the process.
testing::TempDir& LogFolder() {
  // The static folder is made on first call and stays until the process exits, so TestLogPath and
  // every test in this file share it.
  static testing::TempDir dir;
  return dir;
}

const std::string& TestLogPath() {
  // The lambda runs once: KELTO_LOG_DIR points at the folder only while LogPath() is first asked
  // for, and ScopedEnv puts the variable back when the lambda returns.
  static const std::string path = [] {
    ScopedEnv log_dir("KELTO_LOG_DIR", LogFolder().path());
    return LogPath();
  }();
  return path;
}

class LogApiTest : public testing::ApiServerTest {
 protected:
  void SetUp() override {
    ApiServerTest::SetUp();
    // If other code asked for LogPath() first, the path lies outside the folder; stopping here
    // keeps the remove on the next line away from that file.
    ASSERT_EQ(std::filesystem::path(TestLogPath()).parent_path(),
              std::filesystem::path(LogFolder().path()))
        << "LogPath was fixed elsewhere before these tests: " << TestLogPath();
    // Removing the file before and after each test gives every test a start with no log.
    // SystemLogMissingOrUnreadable relies on this for its first request.
    std::filesystem::remove(TestLogPath());
  }
  void TearDown() override {
    std::filesystem::remove(TestLogPath());
    ApiServerTest::TearDown();
  }

  // Posts the export request; the raw answer.
  httplib::Result Export(const std::string& body) {
    // Returns the raw result instead of Call's parsed JSON, so the export tests can read headers
    // and a plain-text body.
    return Client().Post("/api/log/exportLog", Auth(), body, "application/json");
  }

  // Print sets what the next journal run writes, and LastArguments gives the arguments of the last
  // run; the failure cases pass a second argument of 1 and expect an error answer.
  testing::JournalStandIn journal_;
};

TEST_F(LogApiTest, SystemLogNewestFirstWithTotal) {
  std::string content;
  // Line i carries client address suffix i, latency i and token ti, so a record's values show
  // which of the 40 lines it came from.
  for (int i = 1; i <= 40; ++i) {
    content += fmt::format(
        R"({{"clientIP":"10.0.0.{}","latencyTime":{},"level":"info","msg":"line {} token=t{}","reqMethod":"GET","reqPath":"/api/x","statusCode":200,"time":"2025-03-01 14:07:09"}})"
        "\n",
        i, i, i, i);
  }
  testing::WriteFile(TestLogPath(), content, 0600);

  json page = Call("GET", "/api/log/logSystem?numLine=300");
  ASSERT_EQ(page["code"], 20000) << page.dump();
  EXPECT_EQ(page["data"]["total"], 40);
  ASSERT_EQ(page["data"]["records"].size(), 40u);
  EXPECT_EQ(page["data"]["records"][0],
            json::parse(R"({"clientIp":"10.0.0.40","latencyTime":40,"level":"info",
                            "msg":"line 40 token=<redacted>","reqMethod":"GET","reqPath":"/api/x",
                            "reqQueryKeys":"","statusCode":200,"time":"2025-03-01 14:07:09"})"));
  EXPECT_EQ(page["data"]["records"][39]["msg"], "line 1 token=<redacted>");

  json few = Call("GET", "/api/log/logSystem?numLine=3");
  ASSERT_EQ(few["data"]["records"].size(), 3u);
  EXPECT_EQ(few["data"]["records"][2]["msg"], "line 38 token=<redacted>");
  EXPECT_EQ(few["data"]["total"], 40);

  // With no numLine no records come back, but total still reports the file's 40 lines.
  json none = Call("GET", "/api/log/logSystem");
  EXPECT_EQ(none["data"], json::parse(R"({"records":[],"total":40})"));
}

TEST_F(LogApiTest, SystemLogMissingOrUnreadable) {
  // A missing log file is answered as success with zero records, not as an error.
  json missing = Call("GET", "/api/log/logSystem?numLine=100");
  EXPECT_EQ(missing["code"], 20000);
  EXPECT_EQ(missing["data"], json::parse(R"({"records":[],"total":0})"));

  // A single line of 65537 characters fails the whole request with code 50000 and null data; the
  // valid first line is not returned on its own.
  testing::WriteFile(TestLogPath(), R"({"msg":"a"})" "\n" + std::string(65537, 'x') + "\n");
  json too_long = Call("GET", "/api/log/logSystem?numLine=100");
  EXPECT_EQ(too_long["code"], 50000);
  EXPECT_EQ(too_long["message"], "Unable to read log file");
  EXPECT_TRUE(too_long["data"].is_null());
}

TEST_F(LogApiTest, JournalView) {
  // Four lines are printed, one of them not JSON. MESSAGE arrives once as text and twice as an
  // array of numbers that the handler turns into text.
  journal_.Print(
      R"({"MESSAGE":[104,105],"PRIORITY":"6","__REALTIME_TIMESTAMP":"1700000000000000"})" "\n"
      "garbage\n"
      R"({"MESSAGE":"dial https://u:p@h.example/ failed: req={\"password\":\"x y\"}","PRIORITY":"3"})"
      "\n"
      R"({"MESSAGE":[104,255],"PRIORITY":"4"})" "\n");
  json page = Call("GET", "/api/log/logHysteria2?numLine=300");
  ASSERT_EQ(page["code"], 20000) << page.dump();
  // The line that is not JSON is dropped and not counted, so total is 3 of the 4 printed lines.
  EXPECT_EQ(page["data"]["total"], 3);
  ASSERT_EQ(page["data"]["records"].size(), 3u);
  EXPECT_EQ(page["data"]["records"][0]["msg"], "hi");
  EXPECT_EQ(page["data"]["records"][0]["level"], "info");
  EXPECT_TRUE(RE2::FullMatch(page["data"]["records"][0]["time"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))
      << page["data"]["records"][0]["time"];
  // A record without __REALTIME_TIMESTAMP gets an empty time, and PRIORITY 3 reads as error. The
  // user info in the URL becomes the percent-encoded marker, and the password value is masked,
  // with a space added after its colon.
  EXPECT_EQ(page["data"]["records"][1],
            json::parse(R"({"level":"error","time":"",)"
                        R"("msg":"dial https://%3Credacted%3E@h.example/ failed: req={\"password\": \"<redacted>\"}"})"));
  // Bytes that are no UTF-8 reach the answer as U+FFFD.
  EXPECT_EQ(page["data"]["records"][2]["msg"], "h\xEF\xBF\xBD");
  // numLine goes straight to journalctl's -n with -o json. The request without numLine below gets
  // -n 100.
  EXPECT_EQ(journal_.LastArguments(), "--no-pager -u hysteria-server.service -n 300 -o json");

  Call("GET", "/api/log/logHysteria2");
  EXPECT_EQ(journal_.LastArguments(), "--no-pager -u hysteria-server.service -n 100 -o json");

  // Empty output with a second argument of 1 counts as a failed run and is answered with code
  // 50000.
  journal_.Print("", 1);
  json failed = Call("GET", "/api/log/logHysteria2?numLine=10");
  EXPECT_EQ(failed["code"], 50000);
  EXPECT_EQ(failed["message"], "Unable to read hysteria journal logs");
}

TEST_F(LogApiTest, ExportsBothLogsAsMaskedTextFiles) {
  // The panel's own log is exported as written, JSON lines: a quoted value
  // inside a message reads with escaped quotes.
  testing::WriteFile(TestLogPath(), R"({"msg":"secret=abc"})" "\n" R"({"msg":"fine"})" "\n"
                                    R"({"msg":"req={\"password\":\"x y\"}"})" "\n");
  // The journal is exported as short-iso text lines and masked in place, including a URL user info
  // that holds a space and a quoted password value.
  journal_.Print("2023-11-14T22:13:20+0000 h hysteria[1]: api_key: k1\n"
                 "2023-11-14T22:13:21+0000 h hysteria[1]: dial socks5://bob:pa ss@h password=\"x y\"\n");
  struct Case {
    const char* body;
    const char* name_pattern;
    const char* content;
  };
  // Option 0 selects the application log and option 1 the journal. Each file name carries a
  // 14-digit stamp.
  const Case kCases[] = {
      {R"({"option":0})", R"(attachment; filename=kelto-admin-\d{14}\.log)",
       "{\"msg\":\"secret=<redacted>\"}\n{\"msg\":\"fine\"}\n"
       R"({"msg":"req={\"password\": \"<redacted>\"}"})" "\n"},
      {R"({"option":1})", R"(attachment; filename=hysteria2-\d{14}\.log)",
       "2023-11-14T22:13:20+0000 h hysteria[1]: api_key: <redacted>\n"
       "2023-11-14T22:13:21+0000 h hysteria[1]: dial socks5://%3Credacted%3E@h password=\"<redacted>\"\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    httplib::Result answer = Export(c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->get_header_value("Content-Transfer-Encoding"), "binary");
    const std::string disposition = answer->get_header_value("Content-Disposition");
    EXPECT_TRUE(RE2::FullMatch(disposition, c.name_pattern)) << disposition;
    EXPECT_EQ(answer->body, c.content);
  }
  // A journal export asks for 5000 lines in short-iso, unlike the views, which use -o json.
  EXPECT_EQ(journal_.LastArguments(), "--no-pager -u hysteria-server.service -n 5000 -o short-iso");
}

TEST_F(LogApiTest, ExportFailuresAndRefusedRequests) {
  journal_.Print("", 1);
  struct Case {
    const char* body;
    int code;
    const char* message;
  };
  // A missing file and a failing journal give 50000. Option 2 and a body without option fail
  // validation with 50001, and an option sent as a string already fails parsing, with its own
  // message.
  const Case kCases[] = {
      {R"({"option":0})", 50000, "log file not exist"},
      {R"({"option":1})", 50000, "failed to export hysteria journal logs"},
      {R"({"option":2})", 50001, "проверка данных не пройдена"},
      {R"({})", 50001, "проверка данных не пройдена"},
      {R"({"option":"0"})", 50001, "запрос не разобран: проверьте формат и типы полей"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    json answer = Call("POST", "/api/log/exportLog", c.body);
    EXPECT_EQ(answer["code"], c.code);
    EXPECT_EQ(answer["message"], c.message);
  }

  // numLine=301 parses but breaks a maximum of 300. The single error names the field and gives
  // that bound as the string "300".
  json over = Call("GET", "/api/log/logSystem?numLine=301");
  EXPECT_EQ(over["code"], 50001);
  ASSERT_EQ(over["errors"].size(), 1u);
  EXPECT_EQ(over["errors"][0]["code"], "max");
  EXPECT_EQ(over["errors"][0]["field"], "numLine");
  EXPECT_EQ(over["errors"][0]["params"]["max"], "300");

  json not_number = Call("GET", "/api/log/logHysteria2?numLine=many");
  EXPECT_EQ(not_number["code"], 50001);
  // The arguments are still those of the export run above, which shows the non-numeric numLine was
  // refused before any journal run.
  EXPECT_EQ(journal_.LastArguments(), "--no-pager -u hysteria-server.service -n 5000 -o short-iso")
      << "a refused request must not run the journal";
}

TEST_F(LogApiTest, NeedsTheAdministratorToken) {
  // Without the administrator token the answer carries code 50401 and no log data.
  json answer = Call("GET", "/api/log/logSystem?numLine=10", "", /*with_token=*/false);
  EXPECT_EQ(answer["code"], 50401);
}

}  // namespace
}  // namespace kelto
