// GET /metrics end to end: who may read it, and a scrape after a scripted
// run through the Hysteria2 stand-in, read as a Prometheus server reads it.
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "api/metrics_handlers.h"
#include "api/routes.h"
#include "http/router.h"
#include "http/server.h"
#include "service/accounting/accounting.h"
#include "service/admission/hysteria2_auth.h"
#include "sim.h"
#include "store/config_store.h"
#include "store/peer_store.h"
#include "store/store_fixture.h"
#include "support/connect_tally.h"
#include "support/allowed_peer.h"
#include "support/process.h"
#include "util/exec.h"
#include "util/metrics.h"
#include "util/version.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The same value is stored as the traffic stats secret, given to sim_ and put in its auth URL; the
// scrape test checks it never appears in the exposition.
constexpr char kScrapeSecret[] = "machine-secret-for-metrics";

// Sample name with its labels, exactly as written ("a_total{k=\"v\"}"), to
// its value.
using Samples = std::map<std::string, double>;

// Each sample line is split at its last space: the key is everything before it and the value is
// parsed with stod. For example a_total{k="v"} 3 gives key a_total{k="v"} and value 3. Comment and
// blank lines are skipped, and a repeated key keeps its last value.
Samples ParseExposition(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    const size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

// Runs promtool's own check of the exposition format and naming rules.
void ExpectPromtoolAccepts(const std::string& exposition, const std::string& dir) {
  // Without promtool the check fails when CI is "true" and is skipped anywhere else. The callers
  // make this their last step, so every other check has already run by then.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") {
      FAIL() << "promtool is missing: install Debian's prometheus package (scripts/setup)";
    }
    GTEST_SKIP() << "promtool is missing (Debian's prometheus package, scripts/setup); the "
                    "scrape was not checked by it";
  }
  const std::string path = dir + "/scrape.txt";
  testing::WriteFile(path, exposition);
  // promtool reads the file through the shell's stdin redirect. 2>&1 puts its complaints into
  // output, so a nonzero exit shows them.
  Result<ProbeOutput> checked =
      ExecProbe("promtool check metrics < " + path + " 2>&1", std::chrono::seconds(30));
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  EXPECT_EQ(checked->exit_status, 0) << checked->output;
}

TEST(MetricsAccessRules, WhoMayRead) {
  // Only this one address is a trusted proxy. no_token keeps the same proxies with an empty token.
  api::MetricsAccess access{.token = "scrape-token",
                            .trusted_proxies = http::TrustedProxies::Parse("10.0.0.2").value()};
  api::MetricsAccess no_token{.token = "", .trusted_proxies = access.trusted_proxies};
  struct Case {
    const char* name;
    const char* remote;
    std::map<std::string, std::string> headers;
    bool with_token_setting;
    bool allowed;
  };
  // Loopback addresses and the trusted proxy pass with no token. A far address passes only with
  // exactly "Bearer " plus the token: a changed case, an extra character, a missing scheme or an
  // empty token setting all refuse. Forwarding headers naming any far client refuse, whether they
  // come from the proxy or from loopback, unless the right token is sent.
  const Case kCases[] = {
      {"loopback v4", "127.0.0.1", {}, true, true},
      {"loopback v6", "::1", {}, true, true},
      {"other loopback address", "127.0.0.9", {}, true, true},
      {"trusted proxy itself", "10.0.0.2", {}, true, true},
      {"far address", "198.51.100.7", {}, true, false},
      {"far address, right token", "198.51.100.7", {{"Authorization", "Bearer scrape-token"}}, true, true},
      {"far address, wrong token", "198.51.100.7", {{"Authorization", "Bearer scrape-tokeN"}}, true, false},
      {"far address, token as prefix", "198.51.100.7", {{"Authorization", "Bearer scrape-token2"}}, true, false},
      {"far address, other scheme", "198.51.100.7", {{"Authorization", "bearer scrape-token"}}, true, false},
      {"far address, bare token", "198.51.100.7", {{"Authorization", "scrape-token"}}, true, false},
      {"far address, empty bearer, no token set", "198.51.100.7", {{"Authorization", "Bearer "}}, false, false},
      {"proxy forwarding a far client", "10.0.0.2", {{"X-Forwarded-For", "198.51.100.7"}}, true, false},
      {"proxy forwarding a far client behind a made-up local one", "10.0.0.2",
       {{"X-Forwarded-For", "127.0.0.1, 198.51.100.7"}}, true, false},
      {"proxy forwarding a local client", "10.0.0.2", {{"X-Forwarded-For", "127.0.0.1"}}, true, true},
      {"proxy naming a far client in X-Real-IP", "10.0.0.2", {{"X-Real-IP", "198.51.100.7"}}, true, false},
      {"local proxy nobody declared, far client", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.4"}}, true, false},
      {"Forwarded header", "127.0.0.1", {{"Forwarded", "for=203.0.113.4"}}, true, false},
      {"far client claiming to be local", "198.51.100.7", {{"X-Forwarded-For", "127.0.0.1"}}, true, false},
      {"proxy forwarding a far client, right token", "10.0.0.2",
       {{"X-Forwarded-For", "198.51.100.7"}, {"Authorization", "Bearer scrape-token"}}, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.method = "GET";
    request.SetTarget("/metrics");
    request.remote_addr = c.remote;
    // The trust flag is set by hand here, and only for the address passed to TrustedProxies::Parse
    // above.
    request.remote_is_trusted_proxy = std::string(c.remote) == "10.0.0.2";
    for (const auto& [name, value] : c.headers) request.headers.emplace(name, value);
    EXPECT_EQ(api::MetricsAllowed(request, c.with_token_setting ? access : no_token), c.allowed);
  }
}

TEST(MetricsAccessRules, TokenComesFromTheEnvironmentAndBlankMeansNone) {
  {
    // Spaces and a trailing newline are trimmed from the variable. A value of only spaces gives an
    // empty token, which is what the second block checks.
    ScopedEnv token("KELTO_METRICS_TOKEN", " scrape-token \n");
    EXPECT_EQ(api::MetricsAccessFromEnv(http::TrustedProxies::Loopback()).token, "scrape-token");
  }
  ScopedEnv blank("KELTO_METRICS_TOKEN", "  ");
  EXPECT_EQ(api::MetricsAccessFromEnv(http::TrustedProxies::Loopback()).token, "");
}

// A refused reader gets exactly what a path nobody serves gets.
TEST(MetricsAccessRules, RefusedLooksLikeAnUnknownPath) {
  // Builds the full route table with a scrape token and calls Serve directly, with no socket or
  // server thread.
  http::Router engine;
  api::Router(engine, std::make_shared<RateLimiter>(), api::SubscriptionLimits{}, nullptr,
              api::MetricsAccess{.token = "scrape-token"});
  const auto serve = [&](const std::string& path, const std::string& remote,
                         const std::string& authorization) {
    http::Request request;
    request.method = "GET";
    request.SetTarget(path);
    request.remote_addr = remote;
    request.remote_port = 40000;
    if (!authorization.empty()) request.headers.emplace("Authorization", authorization);
    http::Response response;
    engine.Serve(request, response);
    return response;
  };
  // The answer to an unserved path is the baseline every refused scrape must match.
  const http::Response unknown = serve("/no-such-page", "198.51.100.7", "");
  for (const std::string authorization : {"", "Bearer wrong"}) {
    SCOPED_TRACE(authorization);
    const http::Response refused = serve("/metrics", "198.51.100.7", authorization);
    // Status, headers, body and borrowed_body must all be equal, so a refused reader cannot tell
    // /metrics exists.
    EXPECT_EQ(refused.status, unknown.status);
    EXPECT_EQ(refused.headers, unknown.headers);
    EXPECT_EQ(refused.body, unknown.body);
    EXPECT_EQ(refused.borrowed_body, unknown.borrowed_body);
  }
  // A far reader with the right token and a loopback reader with none both get the exposition.
  for (const auto& [remote, authorization] :
       {std::pair<std::string, std::string>{"198.51.100.7", "Bearer scrape-token"},
        {"127.0.0.1", ""}}) {
    SCOPED_TRACE(remote);
    const http::Response served = serve("/metrics", remote, authorization);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.get_header_value("Content-Type"), metrics::kExpositionContentType);
    EXPECT_THAT(served.body, HasSubstr("# TYPE kelto_admissions_total counter\n"));
  }
}

// The full route table on loopback beside the stand-in, as Hysteria2AuthTest
// sets it up.
class MetricsScrapeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CaptureLog();
    TEST_ResetAdmissions();
    // The auth route's access_token in auth_url has to match this stored value.
    ASSERT_TRUE(UpsertConfigValue(kConfigTrafficStatsSecret, kScrapeSecret).has_value());
    api::Router(engine_);
    server_ = std::make_unique<http::Server>(engine_, http::ServerOptions{});
    ASSERT_TRUE(server_->Bind().has_value());
    // Serve blocks on its own thread until TearDown calls Shutdown; its result is ignored.
    loop_ = std::thread([this] { (void)server_->Serve(); });

    sim::Options options;
    options.secret = kScrapeSecret;
    options.auth_url = "http://127.0.0.1:" + std::to_string(server_->port()) +
                       "/internal/hysteria/auth?access_token=" + kScrapeSecret;
    options.online_delay = std::chrono::hours(1);  // online when the test settles them
    sim_ = std::make_unique<sim::Sim>(options);
    ASSERT_TRUE(sim_->Start().has_value());
    // Written after Start because the file needs sim_'s stats port. config_env_ already points
    // KELTO_HYSTERIA_CONFIG at this path.
    testing::WriteFile(config_path_, "trafficStats:\n  listen: 127.0.0.1:" +
                                         std::to_string(sim_->stats_port()) +
                                         "\n  secret: " + kScrapeSecret + "\n");
  }

  void TearDown() override {
    // If an assertion in SetUp failed before server_ was made, no thread was started. The null
    // check keeps join off a thread that never ran.
    sim_.reset();
    if (server_ != nullptr) {
      EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(3)).has_value());
      loop_.join();
    }
    TEST_ResetAdmissions();
    StoreTest::TearDown();
  }

  std::string AddPeer(const std::string& secret, int64_t max_devices,
                      void (*change)(Peer&) = nullptr) {
    // change lets a caller alter the peer before it is saved. The AuthId is returned because
    // traffic and kicks in sim_ are keyed by it.
    Peer peer = testing::AllowedPeer(secret, max_devices);
    if (change != nullptr) change(peer);
    Result<int64_t> id = SharedPeerTx().SavePeer(peer);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return *peer.AuthId;
  }

  bool Admitted(const std::string& secret) {
    // The auth route answers 200 to refusals too; status 200 only shows that the route answered,
    // and ok holds the decision.
    sim::ConnectResult result = sim_->Connect(secret);
    EXPECT_EQ(result.http_status, 200) << result.error;
    return result.ok;
  }

  std::string Scrape() {
    // A new client from loopback each time, so the access rules let it read without a token. An
    // empty string on failure parses to no samples.
    httplib::Client client("127.0.0.1", server_->port());
    httplib::Result answer = client.Get("/metrics");
    EXPECT_TRUE(answer) << "no answer";
    if (!answer) return "";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), metrics::kExpositionContentType);
    return answer->body;
  }

  http::Router engine_;
  std::unique_ptr<http::Server> server_;
  std::thread loop_;
  std::unique_ptr<sim::Sim> sim_;
  testing::TempDir config_dir_;
  std::string config_path_ = config_dir_.Join("config.yaml");
  ScopedEnv config_env_{"KELTO_HYSTERIA_CONFIG", config_path_};
};

TEST_F(MetricsScrapeTest, ScriptedRunShowsEveryCounterAtItsValue) {
  // The registry lives as long as the process: the figures of this run are
  // what moved between two scrapes.
  const Samples before = ParseExposition(Scrape());
  // moved gives the change since the first scrape: a sample absent then counts from 0, and a
  // sample absent now fails the check and gives 0.
  const auto moved = [&before](const Samples& after, const std::string& sample) {
    EXPECT_TRUE(after.contains(sample)) << sample;
    const auto was = before.find(sample);
    return after.count(sample) ? after.at(sample) - (was == before.end() ? 0 : was->second) : 0;
  };

  // One attempt of each outcome the stand-in can drive.
  const std::string ok_id = AddPeer("m-ok", 5);
  // One peer for each refusal the table below expects: disabled, expired, over quota, banned, and
  // MaxDevices 0, which counts as no_device_limit.
  const std::string kick_id = AddPeer("m-kick", 1);
  AddPeer("m-one", 1);
  AddPeer("m-disabled", 1, [](Peer& p) { p.Disabled = 1; });
  AddPeer("m-expired", 1, [](Peer& p) { p.ExpiresAt = 1; });
  AddPeer("m-quota", 1, [](Peer& p) { p.QuotaBytes = 10; p.DownloadBytes = 10; });
  AddPeer("m-banned", 1, [](Peer& p) { p.BannedUntil = int64_t{1} << 50; });
  AddPeer("m-limitless", 1, [](Peer& p) { p.MaxDevices = 0; });
  AddPeer("m-queue", 100);

  EXPECT_TRUE(Admitted("m-ok"));
  EXPECT_TRUE(Admitted("m-kick"));
  EXPECT_TRUE(Admitted("m-one"));
  EXPECT_FALSE(Admitted("m-one"));  // its one device is reserved
  EXPECT_FALSE(Admitted("nobody-has-this"));
  EXPECT_FALSE(Admitted("m-disabled"));
  EXPECT_FALSE(Admitted("m-expired"));
  EXPECT_FALSE(Admitted("m-quota"));
  EXPECT_FALSE(Admitted("m-banned"));
  EXPECT_FALSE(Admitted("m-limitless"));
  {
    httplib::Client client("127.0.0.1", server_->port());
    // A direct post that the route answers with 400 adds one bad_request and one 4xx to the auth
    // route's request count.
    httplib::Result bad = client.Post(
        std::string("/internal/hysteria/auth?access_token=") + kScrapeSecret,
        R"({"addr":"127.0.0.1:1","auth":"m-ok"})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
  }
  // A 500 from the online API refuses m-ok and adds one to online_unavailable and to the online
  // query errors.
  sim_->SetFault(sim::ApiFault::kStatus500);
  EXPECT_FALSE(Admitted("m-ok"));
  // Online queries that take half a second pile one peer's attempts up at
  // its gate: the holder and the 8 behind it pass, the rest are refused.
  sim_->SetFault(sim::ApiFault::kLate, std::chrono::milliseconds(500));
  constexpr int kStorm = 20;
  testing::ConnectTally storm;
  // All 20 attempts use one peer and one address, so they queue at the same gate.
  for (int i = 0; i < kStorm; ++i) sim_->ConnectAsync("m-queue", "127.0.0.1:50000", 0, storm.Add());
  ASSERT_TRUE(storm.WaitUntil(std::chrono::seconds(30),
                              [](int admitted, int refused) { return admitted + refused == kStorm; }));
  EXPECT_EQ(storm.admitted(), 9);
  sim_->SetFault(sim::ApiFault::kNone);

  // One accounting cycle: m-ok's traffic is collected, and m-kick, disabled
  // since it connected, is disconnected.
  sim_->SettleNow();
  // SettleNow makes the admitted peers online, which the one-hour delay held back. The traffic is
  // then added under m-ok's AuthId.
  sim_->AddTraffic(ok_id, /*tx=*/200, /*rx=*/1000);
  // The flag is set straight in the database, so only the accounting cycle sees that m-kick is now
  // disabled.
  Exec("UPDATE peer SET disabled = 1 WHERE auth_id = '" + kick_id + "'");
  CronHandleAccount();
  ASSERT_EQ(sim_->Kicks().size(), 1u);
  EXPECT_EQ(sim_->Kicks()[0], std::vector<std::string>{kick_id});

  // Something no route serves.
  httplib::Client client("127.0.0.1", server_->port());
  // An unmatched path adds one request under method any, route unmatched, code 4xx.
  ASSERT_TRUE(client.Get("/no-such-page"));

  const std::string text = Scrape();
  const Samples after = ParseExposition(text);
  struct Expected {
    const char* sample;
    double moved;
  };
  // Admitted is 3 + 9: m-ok, m-kick, the first m-one and the storm's 9. The 11 attempts through
  // sim_ are the ten listed plus the one under fault 500, and with the bad request they make 12
  // durations. The auth route's 2xx count is 11 + kStorm because refusals are also answered 200.
  // /metrics moves by 1 because the first scrape is counted in the second while the second is not
  // yet counted in itself.
  const Expected kExpected[] = {
      {R"(kelto_admissions_total{outcome="admitted"})", 3 + 9},
      {R"(kelto_admissions_total{outcome="bad_request"})", 1},
      {R"(kelto_admissions_total{outcome="unknown_secret"})", 1},
      {R"(kelto_admissions_total{outcome="disabled"})", 1},
      {R"(kelto_admissions_total{outcome="expired"})", 1},
      {R"(kelto_admissions_total{outcome="over_quota"})", 1},
      {R"(kelto_admissions_total{outcome="banned"})", 1},
      {R"(kelto_admissions_total{outcome="device_limit"})", 1},
      {R"(kelto_admissions_total{outcome="queue_full"})", kStorm - 9},
      {R"(kelto_admissions_total{outcome="online_unavailable"})", 1},
      {R"(kelto_admissions_total{outcome="no_device_limit"})", 1},
      {R"(kelto_admissions_total{outcome="overloaded"})", 0},
      {R"(kelto_admissions_total{outcome="error"})", 0},
      // 11 attempts through the stand-in and the bad request before the storm.
      {"kelto_admission_duration_seconds_count", 12 + kStorm},
      {"kelto_online_query_errors_total", 1},
      {R"(kelto_kicks_total{result="sent"})", 1},
      {R"(kelto_kicks_total{result="failed"})", 0},
      {"kelto_accounting_users_collected_total", 1},
      {R"(kelto_accounting_bytes_total{direction="rx"})", 1000},
      {R"(kelto_accounting_bytes_total{direction="tx"})", 200},
      {"kelto_accounting_users_lost_total", 0},
      {R"(kelto_accounting_cycles_total{result="ok"})", 1},
      {R"(kelto_accounting_cycles_total{result="failed"})", 0},
      {"kelto_accounting_cycle_duration_seconds_count", 1},
      {R"(kelto_job_runs_total{job="accounting",result="ok"})", 1},
      {R"(kelto_http_requests_total{method="POST",route="/internal/hysteria/auth",code="2xx"})",
       11 + kStorm},
      {R"(kelto_http_requests_total{method="POST",route="/internal/hysteria/auth",code="4xx"})", 1},
      {R"(kelto_http_requests_total{method="GET",route="/metrics",code="2xx"})", 1},
      {R"(kelto_http_requests_total{method="any",route="unmatched",code="4xx"})", 1},
  };
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.sample);
    EXPECT_EQ(moved(after, e.sample), e.moved);
  }
  // Every attempt, the storm's included, has finished, so none is left in flight.
  EXPECT_EQ(after.at("kelto_admissions_in_flight"), 0);
  // The users of the cycle's map: m-ok, m-kick, m-one and m-queue.
  EXPECT_EQ(after.at("kelto_online_users"), 4);
  // One query at least for each attempt that reached its gate outside the
  // storm (the storm's may share theirs), failures included.
  EXPECT_GE(moved(after, "kelto_online_query_duration_seconds_count"), 6);
  // The storm's attempts and the cycle's writes went through the write lock
  // in transactions.
  EXPECT_GE(moved(after, R"(kelto_db_transactions_total{result="committed"})"), 1);
  EXPECT_GE(moved(after, "kelto_db_write_lock_wait_seconds_count"), 1);
  EXPECT_GE(moved(after, R"(kelto_http_request_duration_seconds_count{group="machine"})"),
            12 + kStorm);
  // Whole seconds since the epoch; the timestamps only have to fall within a minute of it.
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_NEAR(after.at("kelto_accounting_last_success_timestamp_seconds"), now, 60);
  EXPECT_NEAR(after.at(R"(kelto_job_last_run_timestamp_seconds{job="accounting"})"), now, 60);
  EXPECT_EQ(after.at(R"(kelto_job_last_run_success{job="accounting"})"), 1);

  // The process readings.
  EXPECT_GT(after.at("kelto_process_resident_memory_bytes"), 1 << 20);
  // At least 1 MiB resident, more than 3 open descriptors and more than one thread, which the
  // server loop alone ensures, and a start time within the last day.
  EXPECT_GT(after.at("kelto_process_open_fds"), 3);
  EXPECT_GT(after.at("kelto_process_threads"), 1);
  EXPECT_LE(after.at("kelto_process_start_time_seconds"), now);
  EXPECT_GT(after.at("kelto_process_start_time_seconds"), now - 24 * 3600);
  EXPECT_EQ(after.at("kelto_build_info{version=\"" + std::string(kVersion) + "\"}"), 1);
  // Raw paths never become labels.
  EXPECT_THAT(text, Not(HasSubstr("no-such-page")));
  // The secret was sent in the auth route's query string, and it must not reach any label.
  EXPECT_THAT(text, Not(HasSubstr(kScrapeSecret)));

  // Run last, so a skip for a missing promtool leaves every check above already done.
  ExpectPromtoolAccepts(text, dir_);
}

TEST_F(MetricsScrapeTest, ServerCountsConnectionsAndRefusedBodies) {
  const Samples before = ParseExposition(Scrape());
  const auto moved = [&before](const Samples& after, const std::string& sample) {
    EXPECT_TRUE(after.contains(sample)) << sample;
    const auto was = before.find(sample);
    return after.count(sample) ? after.at(sample) - (was == before.end() ? 0 : was->second) : 0;
  };
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  // Each request carries a 5-byte body where none is allowed: the GET gets 400 and the unserved
  // POST gets 413. Both count as not_allowed, and none as too_large.
  const Case kCases[] = {
      {"a GET with a body", "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400"},
      {"a body to a path nobody serves",
       "POST /no-such-page HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 413"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A raw socket sends each request byte for byte as written, body included.
    const int fd = testing::ConnectLoopback(server_->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, c.request));
    // Reading until the server closes shows it drops the connection after the refusal.
    EXPECT_THAT(testing::ReadUntilClosed(fd, std::chrono::seconds(5)), StartsWith(c.status_line));
    ::close(fd);
  }
  const Samples after = ParseExposition(Scrape());
  // Both refusals land under not_allowed even though one status was 413, so the status and the
  // reason label differ.
  EXPECT_EQ(moved(after, R"(kelto_http_bodies_refused_total{reason="not_allowed"})"), 2);
  EXPECT_EQ(moved(after, R"(kelto_http_bodies_refused_total{reason="too_large"})"), 0);
  // The two above and the second scrape's.
  EXPECT_GE(moved(after, "kelto_http_connections_accepted_total"), 3);
  // Refused before routing: no route counted them.
  EXPECT_EQ(moved(after, R"(kelto_http_requests_total{method="GET",route="/healthz",code="4xx"})"), 0);
  // Refused before routing, so neither the GET route nor the unmatched count moved.
  EXPECT_EQ(moved(after, R"(kelto_http_requests_total{method="any",route="unmatched",code="4xx"})"), 0);
  EXPECT_GE(after.at("kelto_http_connections_open"), 1);  // the scrape's own
}

}  // namespace
}  // namespace kelto
