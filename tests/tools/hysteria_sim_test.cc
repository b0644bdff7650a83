#include "sim.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/loopback_server.h"
#include "support/process.h"

namespace kelto::sim {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// The statistics secret given to every Sim in the fixture. It is also the default Authorization
// value for Get and Post.
constexpr char kSecret[] = "traffic-secret";

// Polls `done` until it holds or a generous deadline passes.
bool WaitFor(const std::function<bool()>& done) {
  // Polls every 10 ms for up to 10 s. A last check after the deadline still counts a condition
  // that turned true at the very end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return done();
}

// The panel's auth endpoint, reduced to a table from secret to answer.
// Anything not in the table is refused with ok false.
class FakePanel {
 public:
  FakePanel() {
    // Every request is recorded under the lock before it is answered. "auth" is read only from a
    // JSON object whose "auth" is a string, and otherwise an empty key is looked up. An unknown
    // key gets the default status 200 with ok false; a known one gets its scripted status and
    // body.
    server_.server().Post("/auth", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      json body = json::parse(req.body, nullptr, false);
      std::string auth = body.is_object() && body.contains("auth") && body["auth"].is_string()
                             ? body["auth"].get<std::string>()
                             : "";
      auto it = answers_.find(auth);
      if (it == answers_.end()) {
        res.set_content(R"({"ok":false,"id":""})", "application/json");
      } else {
        res.status = it->second.first;
        res.set_content(it->second.second, "application/json");
      }
    });
    server_.Start();
  }

  // Scripts a 200 answer with ok true and the given id.
  void Admit(const std::string& secret, const std::string& id) {
    Answer(secret, 200, json{{"ok", true}, {"id", id}}.dump());
  }
  // Replaces any earlier answer for `secret`. The next request sees it, because the handler reads
  // the table under the same mutex.
  void Answer(const std::string& secret, int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[secret] = {status, body};
  }
  std::string url() const {
    return server_.Url("/auth?access_token=machine-token");
  }
  std::vector<httplib::Request> requests() {
    // Returns a copy taken under the lock, so callers can read it while the server thread keeps
    // appending.
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<httplib::Request> requests_;
  // Last, so that it stops serving before the members its handlers use go.
  testing::LoopbackServer server_;
};

class HysteriaSimTest : public ::testing::Test {
 protected:
  // Starts the stand-in; `online_delay` is long by default so that devices
  // come online only when a test settles them.
  void StartSim(milliseconds online_delay = std::chrono::hours(1),
                KickMode kick_mode = KickMode::kAll, bool control_api = false) {
    Options options;
    options.secret = kSecret;
    options.auth_url = panel_.url();
    options.online_delay = online_delay;
    // A 20 ms tick. One-at-a-time kicks are carried out on ticks, which is why those tests wait
    // rather than check at once.
    options.tick = milliseconds(20);
    options.kick_mode = kick_mode;
    options.control_api = control_api;
    // Assigning a new Sim destroys any earlier one only after the new one has been built.
    sim_ = std::make_unique<Sim>(options);
    ASSERT_TRUE(sim_->Start().has_value());
    ASSERT_GT(sim_->stats_port(), 0);
  }

  // Each call makes a new client and so a new connection; the read limit is 5 s by default and the
  // connect limit is 3 s.
  std::unique_ptr<httplib::Client> Client(milliseconds read_timeout = milliseconds(5000)) {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", sim_->stats_port());
    client->set_read_timeout(read_timeout);
    client->set_connection_timeout(std::chrono::seconds(3));
    return client;
  }

  httplib::Result Get(const std::string& path, const std::string& secret = kSecret) {
    // The secret is the whole header value, with no scheme word in front.
    return Client()->Get(path, {{"Authorization", secret}});
  }
  httplib::Result Post(const std::string& path, const std::string& body,
                       const std::string& secret = kSecret) {
    return Client()->Post(path, {{"Authorization", secret}}, body, "application/json");
  }

  // A JSON answer of status 200, or null after a failed expectation.
  json GetJson(const std::string& path) {
    httplib::Result res = Get(path);
    if (!res) {
      ADD_FAILURE() << path << ": " << httplib::to_string(res.error());
      return nullptr;
    }
    EXPECT_EQ(res->status, 200) << path;
    json body = json::parse(res->body, nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << res->body;
    return body;
  }

  // Admits one device of `secret`, which the panel maps to `id`.
  int64_t Admit(const std::string& secret, const std::string& id) {
    panel_.Admit(secret, id);
    ConnectResult result = sim_->Connect(secret);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.id, id);
    EXPECT_GT(result.device, 0);
    return result.device;
  }

  FakePanel panel_;  // outlives the stand-in, whose clients keep connections to it
  std::unique_ptr<Sim> sim_;
};

// Checks all three routes for each Authorization case, then checks that changing the secret takes
// effect straight away.
TEST_F(HysteriaSimTest, EveryRouteWantsTheSecretAsTheWholeAuthorizationValue) {
  StartSim();
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    int status;
  };
  const Case kCases[] = {
      {"no header", std::nullopt, 401},
      {"wrong secret", "nope", 401},
      {"with a scheme word", std::string("Bearer ") + kSecret, 401},
      {"prefix of the secret", "traffic", 401},
      {"the secret", kSecret, 200},
  };
  // One request per route for each case, so after the loop every route has seen five requests,
  // refused or not.
  int sent = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (c.authorization) headers.emplace("Authorization", *c.authorization);
    auto client = Client();
    httplib::Result traffic = client->Get("/traffic", headers);
    httplib::Result online = client->Get("/online", headers);
    // The accepted kick carries an empty list, which is why Kicks() holds one empty entry.
    httplib::Result kick = client->Post("/kick", headers, "[]", "application/json");
    ++sent;
    for (const httplib::Result* res : {&traffic, &online, &kick}) {
      ASSERT_TRUE(*res);
      EXPECT_EQ((*res)->status, c.status);
    }
  }
  // Refused requests count too.
  EXPECT_EQ(sim_->RequestCount("/traffic"), sent);
  EXPECT_EQ(sim_->RequestCount("/online"), sent);
  EXPECT_EQ(sim_->RequestCount("/kick"), sent);
  // Only the accepted kick is recorded.
  EXPECT_THAT(sim_->Kicks(), ElementsAre(IsEmpty()));

  // A changed secret takes effect at once.
  sim_->SetSecret("rotated");
  // The secret is changed on the running Sim, without a restart.
  EXPECT_EQ(Get("/online")->status, 401);
  EXPECT_EQ(Get("/online", "rotated")->status, 200);
}

TEST_F(HysteriaSimTest, ClearingTrafficReadReportsEveryByteOnce) {
  StartSim();
  // Amounts add up per user, so u1 reports tx 100 + 50 = 150 and rx 1000 + 500 = 1500.
  sim_->AddTraffic("u1", 100, 1000);
  sim_->AddTraffic("u1", 50, 500);
  sim_->AddTraffic("u2", 7, 0);

  // A plain read leaves the counters alone.
  json expected = {{"u1", {{"tx", 150}, {"rx", 1500}}}, {"u2", {{"tx", 7}, {"rx", 0}}}};
  EXPECT_EQ(GetJson("/traffic"), expected);
  // The first clearing read still reports everything. The second finds nothing left and answers an
  // empty object rather than a user with zeros.
  EXPECT_EQ(GetJson("/traffic?clear=1"), expected);
  EXPECT_EQ(GetJson("/traffic?clear=1"), json::object());

  // Only what came after the clearing read is reported next.
  sim_->AddTraffic("u2", 3, 4);
  EXPECT_EQ(GetJson("/traffic?clear=1"), (json{{"u2", {{"tx", 3}, {"rx", 4}}}}));
  EXPECT_EQ(GetJson("/traffic"), json::object());
}

TEST_F(HysteriaSimTest, ClearingReadsRacingWithTrafficLoseAndRepeatNothing) {
  StartSim();
  constexpr int kAdds = 2000;
  // 2000 adds of tx 1 and rx 2 race against 20 clearing reads. After the join, one last read
  // collects the rest, so the sums must come to exactly 2000 and 4000; an add that was lost or
  // reported twice would shift them.
  std::thread adder([this] {
    for (int i = 0; i < kAdds; ++i) sim_->AddTraffic("u", 1, 2);
  });
  int64_t tx = 0;
  int64_t rx = 0;
  auto collect = [&] {
    json body = GetJson("/traffic?clear=1");
    // A user with nothing new since the last clearing read is absent from the answer.
    if (body.contains("u")) {
      tx += body["u"]["tx"].get<int64_t>();
      rx += body["u"]["rx"].get<int64_t>();
    }
  };
  for (int i = 0; i < 20; ++i) collect();
  adder.join();
  collect();
  EXPECT_EQ(tx, kAdds);
  EXPECT_EQ(rx, 2 * kAdds);
}

TEST_F(HysteriaSimTest, HandedOverTrafficCountsOnlyClearingReads) {
  StartSim();
  sim_->AddTraffic("u1", 100, 1000);
  sim_->AddTraffic("u2", 7, 70);
  // Unread totals are summed over all users: 100 + 7 = 107 and 1000 + 70 = 1070.
  EXPECT_EQ(sim_->UnreadTraffic(), (TrafficTotals{107, 1070}));

  GetJson("/traffic");  // a plain read hands nothing over
  EXPECT_EQ(sim_->HandedOverTraffic(), (TrafficTotals{0, 0}));
  GetJson("/traffic?clear=1");
  EXPECT_EQ(sim_->HandedOverTraffic(), (TrafficTotals{107, 1070}));
  EXPECT_EQ(sim_->UnreadTraffic(), (TrafficTotals{0, 0}));

  sim_->AddTraffic("u1", 3, 4);
  GetJson("/traffic?clear=1");
  GetJson("/traffic?clear=1");  // nothing left: adds nothing
  // 107 + 3 = 110 and 1070 + 4 = 1074; the second clearing read added nothing.
  EXPECT_EQ(sim_->HandedOverTraffic(), (TrafficTotals{110, 1074}));
}

TEST_F(HysteriaSimTest, PeakDevicesCountsPendingAndOnlineConnectionsAtAdmission) {
  StartSim();
  int64_t first = Admit("alice-secret", "alice");
  sim_->SettleNow();
  // `first` is online and `second` is pending, so alice's peak is 2 and the peak counts both
  // states.
  int64_t second = Admit("alice-secret", "alice");  // one online, one pending
  Admit("bob-secret", "bob");
  EXPECT_THAT(sim_->PeakDevices(), ElementsAre(Pair("alice", 2), Pair("bob", 1)));

  // The peak stays when connections end, and grows only past itself.
  EXPECT_TRUE(sim_->Disconnect(first));
  EXPECT_TRUE(sim_->Disconnect(second));
  // Alice has one live device here, below her peak of 2. The two that follow bring her to 3 and
  // raise the peak.
  Admit("alice-secret", "alice");
  EXPECT_THAT(sim_->PeakDevices(), ElementsAre(Pair("alice", 2), Pair("bob", 1)));
  Admit("alice-secret", "alice");
  Admit("alice-secret", "alice");
  EXPECT_THAT(sim_->PeakDevices(), ElementsAre(Pair("alice", 3), Pair("bob", 1)));

  // Refusals add nothing.
  sim_->Connect("unknown-secret");
  // A refused connection creates no entry, not even one with zero.
  EXPECT_EQ(sim_->PeakDevices().size(), 2u);
}

// A new device stays pending until SettleNow, because the one-hour delay never runs out on its
// own.
TEST_F(HysteriaSimTest, AdmittedDeviceIsPendingUntilSettledThenOnline) {
  StartSim();
  int64_t device = Admit("alice-secret", "alice");

  EXPECT_THAT(sim_->Pending(), ElementsAre(Pair("alice", 1)));
  EXPECT_THAT(sim_->Online(), IsEmpty());
  // /online counts only online devices, so a user who is only pending is absent.
  EXPECT_EQ(GetJson("/online"), json::object());

  sim_->SettleNow();
  EXPECT_THAT(sim_->Pending(), IsEmpty());
  EXPECT_THAT(sim_->Online(), ElementsAre(Pair("alice", 1)));
  EXPECT_EQ(GetJson("/online"), (json{{"alice", 1}}));

  // What the panel was sent, and where.
  std::vector<httplib::Request> requests = panel_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get_param_value("access_token"), "machine-token");
  EXPECT_THAT(requests[0].get_header_value("Content-Type"), HasSubstr("application/json"));
  EXPECT_EQ(json::parse(requests[0].body),
            (json{{"addr", "127.0.0.1:50000"}, {"auth", "alice-secret"}, {"tx", 0}}));

  EXPECT_TRUE(sim_->Disconnect(device));
  // A second Disconnect of the same device reports false.
  EXPECT_FALSE(sim_->Disconnect(device));
  EXPECT_THAT(sim_->Online(), IsEmpty());
}

TEST_F(HysteriaSimTest, AdmittedDeviceComesOnlineByItselfAfterTheDelay) {
  // With a 50 ms delay and a 20 ms tick, the device comes online by itself. The tx given to
  // Connect reaches the panel's request body.
  StartSim(milliseconds(50));
  ConnectResult result;
  panel_.Admit("s", "bob");
  result = sim_->Connect("s", "127.0.0.1:40000", 12345);
  ASSERT_TRUE(result.ok);
  EXPECT_TRUE(WaitFor([&] { return sim_->Online() == std::map<std::string, int64_t>{{"bob", 1}}; }));
  EXPECT_THAT(sim_->Pending(), IsEmpty());
  EXPECT_EQ(json::parse(panel_.requests().back().body)["tx"], 12345);
}

// The per-user counts behind /online, Online() and Pending() are kept up to
// date where devices come and go; each way a device can go must leave them
// agreeing with the devices that remain. Every case starts from alice with
// two devices online and one connecting, bob with one online and carol with
// one connecting, and checks the counts after the removal and again once
// everything still connecting has come online (a device that went while
// connecting must not come online later).
TEST_F(HysteriaSimTest, CountsFollowEveryWayADeviceGoes) {
  // Device numbers from the common starting state, so the removal steps can name devices.
  struct Devices {
    int64_t alice_oldest = 0;
    int64_t alice_online = 0;
    int64_t alice_pending = 0;
    int64_t bob = 0;
    int64_t carol_pending = 0;
  };
  using Counts = std::map<std::string, int64_t>;
  // Each case has a removal step and the expected counts right after it and after a final settle.
  struct Case {
    const char* name;
    KickMode kick_mode;
    // The lambdas capture by reference and so reach `sim_` through `this`. They act on the Sim
    // that StartSim built for the current case. An ASSERT inside one leaves only the lambda.
    std::function<void(const Devices&)> remove;
    Counts online;
    Counts pending;
    Counts online_after_settle;
  };
  const Case kCases[] = {
      {"nothing removed", KickMode::kAll, [](const Devices&) {},
       {{"alice", 2}, {"bob", 1}}, {{"alice", 1}, {"carol", 1}},
       {{"alice", 3}, {"bob", 1}, {"carol", 1}}},
      {"disconnect an online device", KickMode::kAll,
       [&](const Devices& d) { EXPECT_TRUE(sim_->Disconnect(d.alice_oldest)); },
       {{"alice", 1}, {"bob", 1}}, {{"alice", 1}, {"carol", 1}},
       {{"alice", 2}, {"bob", 1}, {"carol", 1}}},
      {"disconnect a connecting device", KickMode::kAll,
       [&](const Devices& d) { EXPECT_TRUE(sim_->Disconnect(d.alice_pending)); },
       {{"alice", 2}, {"bob", 1}}, {{"carol", 1}},
       {{"alice", 2}, {"bob", 1}, {"carol", 1}}},
      {"disconnect a user's last device", KickMode::kAll,
       [&](const Devices& d) {
         EXPECT_TRUE(sim_->Disconnect(d.bob));
         EXPECT_TRUE(sim_->Disconnect(d.carol_pending));
       },
       {{"alice", 2}}, {{"alice", 1}}, {{"alice", 3}}},
      {"disconnect a user", KickMode::kAll, [&](const Devices&) { sim_->DisconnectUser("alice"); },
       {{"bob", 1}}, {{"carol", 1}}, {{"bob", 1}, {"carol", 1}}},
      {"disconnect a user with nothing", KickMode::kAll,
       [&](const Devices&) { sim_->DisconnectUser("nobody"); },
       {{"alice", 2}, {"bob", 1}}, {{"alice", 1}, {"carol", 1}},
       {{"alice", 3}, {"bob", 1}, {"carol", 1}}},
      {"kick every connection", KickMode::kAll,
       [&](const Devices&) { ASSERT_EQ(Post("/kick", R"(["alice","carol","nobody"])")->status, 200); },
       {{"bob", 1}}, {}, {{"bob", 1}}},
      {"kick one at a time", KickMode::kOneAtATime,
       [&](const Devices& d) {
         ASSERT_EQ(Post("/kick", R"(["alice","bob","carol"])")->status, 200);
         // A tick carries the marks out: the oldest online device of each
         // marked user goes; carol, only connecting, keeps hers.
         ASSERT_TRUE(WaitFor([&] { return !sim_->IsConnected(d.alice_oldest); }));
         EXPECT_FALSE(sim_->IsConnected(d.bob));
         EXPECT_TRUE(sim_->IsConnected(d.alice_online));
       },
       {{"alice", 1}}, {{"alice", 1}, {"carol", 1}}, {{"alice", 2}, {"carol", 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StartSim(std::chrono::hours(1), c.kick_mode);
    Devices d;
    // Alice's first two devices and bob's come online at the SettleNow below. Alice's third device
    // and carol's are admitted afterwards and stay pending under the one-hour delay.
    d.alice_oldest = Admit("a", "alice");
    d.alice_online = Admit("a", "alice");
    d.bob = Admit("b", "bob");
    sim_->SettleNow();
    d.alice_pending = Admit("a", "alice");
    d.carol_pending = Admit("c", "carol");

    c.remove(d);
    EXPECT_EQ(sim_->Online(), c.online);
    EXPECT_EQ(sim_->Pending(), c.pending);
    // The answer is what the library's writer makes of the same map.
    httplib::Result answer = Get("/online");
    ASSERT_TRUE(answer);
    // The body must match the library's default compact dump of the same map, with sorted keys and
    // no spaces, byte for byte.
    EXPECT_EQ(answer->body, json(c.online).dump());

    sim_->SettleNow();
    EXPECT_EQ(sim_->Online(), c.online_after_settle);
    EXPECT_THAT(sim_->Pending(), IsEmpty());
    EXPECT_EQ(Get("/online")->body, json(c.online_after_settle).dump());
    sim_.reset();
  }
}

TEST_F(HysteriaSimTest, OnlineAnswerEscapesIdsAsTheJsonWriterDoes) {
  StartSim();
  // The ids cover quotes, a backslash, a tab, control bytes, DEL, HTML characters, non-ASCII bytes
  // and the empty string.
  const std::vector<std::string> kIds = {
      "plain0Id9", "say \"hi\"", "back\\slash", "tab\there", std::string("ctl\x01\x1f", 5),
      "del\x7f", "<&>", "\xc3\xbcml\xc3\xa4ut", "line\xe2\x80\xa8sep", "",
  };
  std::map<std::string, int64_t> expected;
  for (size_t i = 0; i < kIds.size(); ++i) {
    std::string secret = "secret-" + std::to_string(i);
    // Even positions get one device and odd ones get two, each id under its own secret. So "say
    // \"hi\"" at position 1 expects 2.
    for (size_t n = 0; n <= i % 2; ++n) Admit(secret, kIds[i]);
    expected[kIds[i]] = static_cast<int64_t>(i % 2 + 1);
  }
  sim_->SettleNow();
  httplib::Result answer = Get("/online");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(answer->body, json(expected).dump(-1, ' ', false, json::error_handler_t::replace));
  EXPECT_EQ(json::parse(answer->body), json(expected));
}

// Only /online answers actually built are timed. The refused request and the one under a 500 fault
// leave the count at 3.
TEST_F(HysteriaSimTest, RecordsItsOwnTimePerOnlineAnswer) {
  StartSim(std::chrono::hours(1), KickMode::kAll, /*control_api=*/true);
  EXPECT_EQ(sim_->OnlineAnswers().answers, 0);
  Admit("a", "alice");
  sim_->SettleNow();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Get("/online")->status, 200);
  ASSERT_EQ(Get("/online", "wrong")->status, 401);  // refused: no answer built
  sim_->SetFault(ApiFault::kStatus500);
  ASSERT_EQ(Get("/online")->status, 500);
  sim_->SetFault(ApiFault::kNone);

  OnlineAnswerTimes times = sim_->OnlineAnswers();
  EXPECT_EQ(times.answers, 3);
  EXPECT_GT(times.max.count(), 0);
  EXPECT_GE(times.total, times.max);
  json reported = GetJson("/_sim/state")["online_answers"];
  EXPECT_EQ(reported["answers"], 3);
  // /_sim/state reports the recorded maximum divided by 1000 as max_us.
  EXPECT_DOUBLE_EQ(reported["max_us"].get<double>(),
                   static_cast<double>(times.max.count()) / 1000.0);
  EXPECT_GE(reported["total_us"].get<double>(), reported["max_us"].get<double>());
}

TEST_F(HysteriaSimTest, RefusedOrFailedConnectionsBringNothingOnline) {
  // A zero delay would bring any admitted device online at once, so an empty Online() shows that
  // nothing was admitted.
  StartSim(milliseconds(0));
  panel_.Answer("not-json", 200, "<html>");
  panel_.Answer("no-ok", 200, R"({"id":"x"})");
  panel_.Answer("bad-request", 400, R"({"ok":false,"id":""})");
  panel_.Answer("ok-but-500", 500, R"({"ok":true,"id":"x"})");
  struct Case {
    const char* auth;
    int status;
    bool has_error;
  };
  // The HTTP status is reported even for refusals. Error text appears only when the answer cannot
  // be decoded or lacks "ok".
  const Case kCases[] = {
      {"unknown", 200, false},     // the panel answers ok false
      {"not-json", 200, true},     // an answer that cannot be decoded
      {"no-ok", 200, true},        // no "ok" in it
      {"bad-request", 400, false},
      {"ok-but-500", 500, false},  // only a 200 admits
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.auth);
    ConnectResult result = sim_->Connect(c.auth);
    EXPECT_EQ(result.http_status, c.status);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.device, 0);
    EXPECT_EQ(!result.error.empty(), c.has_error) << result.error;
  }
  sim_->SettleNow();
  EXPECT_THAT(sim_->Online(), IsEmpty());
  EXPECT_THAT(sim_->Pending(), IsEmpty());
}

TEST(HysteriaSimConnect, UnreachablePanelIsATransportError) {
  // Nothing listens on a port that was just freed, so the connect fails: http_status stays 0 and
  // the error says why.
  int port = kelto::testing::FreeLoopbackPort();
  Options options;
  options.auth_url = "http://127.0.0.1:" + std::to_string(port) + "/auth";
  Sim sim(options);
  ConnectResult result = sim.Connect("secret");
  EXPECT_EQ(result.http_status, 0);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error.empty());
  EXPECT_THAT(sim.Pending(), IsEmpty());

  Options no_url;
  Sim unconfigured(no_url);
  // A Sim with no auth URL refuses with an error instead of trying to connect.
  EXPECT_FALSE(unconfigured.Connect("secret").error.empty());
}

// A panel that keeps connections alive, as the real one does, and holds
// every answer until `hold_until` requests have arrived (or it is released),
// so that attempts are in progress together.
class KeepAlivePanel {
 public:
  explicit KeepAlivePanel(int hold_until = 0, int keep_alive_seconds = 5)
      : hold_until_(hold_until) {
    // Sixteen worker threads let up to 16 requests wait in the handler together. Each held request
    // keeps a thread busy.
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.set_keep_alive_timeout(keep_alive_seconds);
    server_.Post("/auth", [this](const httplib::Request& req, httplib::Response& res) {
      // Every arrival notifies the handlers already waiting so they check the count again. With
      // `hold_until` 6, the first five wait until the sixth arrives. With 0, each request is
      // answered at once. The 10 s limit keeps a failing test from waiting forever.
      std::unique_lock<std::mutex> lock(mu_);
      ports_.insert(req.remote_port);
      ++requests_;
      arrived_.notify_all();
      arrived_.wait_for(lock, std::chrono::seconds(10),
                        [this] { return released_ || requests_ >= hold_until_; });
      res.set_content(R"({"ok":true,"id":"kept"})", "application/json");
    });
    // Bound first so the port is known, and serving before the constructor returns, as in
    // LoopbackServer.
    port_ = server_.bind_to_any_port("127.0.0.1");
    loop_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~KeepAlivePanel() {
    // Releasing first lets held handlers answer at once, so stop() and join() need not wait out
    // their 10 s limit.
    Release();
    server_.stop();
    loop_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/auth"; }
  int requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Client ports seen: one per connection the panel has served.
  size_t connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_.size();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    arrived_.notify_all();
  }

 private:
  const int hold_until_;
  std::mutex mu_;
  std::condition_variable arrived_;
  int requests_ = 0;
  bool released_ = false;
  std::set<int> ports_;
  httplib::Server server_;
  int port_ = 0;
  std::thread loop_;
};

// Collects the results of ConnectAsync calls.
class Results {
 public:
  // The callback may run on another thread, so each result is appended under the lock.
  std::function<void(ConnectResult)> Add() {
    return [this](ConnectResult result) {
      std::lock_guard<std::mutex> lock(mu_);
      results_.push_back(std::move(result));
    };
  }
  std::vector<ConnectResult> WaitFor(size_t count) {
    // Qualified because the member of the same name hides the free function. After 10 s it returns
    // whatever has arrived, so callers check the size.
    kelto::sim::WaitFor([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return results_.size() >= count;
    });
    std::lock_guard<std::mutex> lock(mu_);
    return results_;
  }

 private:
  std::mutex mu_;
  std::vector<ConnectResult> results_;
};

TEST(HysteriaSimClient, AttemptsInProgressTogetherEachOpenAConnectionAndTwoStayIdle) {
  constexpr int kTogether = 6;
  KeepAlivePanel panel(kTogether);
  Options options;
  options.auth_url = panel.url();
  options.online_delay = std::chrono::hours(1);
  Sim sim(options);
  Results results;
  // Each attempt is held until all six are in flight, so none can reuse another's connection and
  // the panel serves six.
  for (int i = 0; i < kTogether; ++i) sim.ConnectAsync("s", "127.0.0.1:1", 0, results.Add());
  std::vector<ConnectResult> answered = results.WaitFor(kTogether);
  ASSERT_EQ(answered.size(), static_cast<size_t>(kTogether));
  for (const ConnectResult& result : answered) {
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.id, "kept");
  }
  EXPECT_EQ(panel.connections(), static_cast<size_t>(kTogether));
  EXPECT_EQ(sim.ConnectionsOpened(), kTogether);
  // Of the six connections opened, the test expects exactly two to be kept idle afterwards.
  EXPECT_EQ(sim.IdleConnections(), 2u);
  EXPECT_EQ(sim.Pending(), (std::map<std::string, int64_t>{{"kept", kTogether}}));

  // One at a time, the kept connections carry the next attempts.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sim.Connect("s").ok);
  // The three one-at-a-time attempts run over kept connections, so no new connection is opened.
  EXPECT_EQ(sim.ConnectionsOpened(), kTogether);
  EXPECT_EQ(panel.connections(), static_cast<size_t>(kTogether));
}

TEST(HysteriaSimClient, IdleConnectionClosedByThePanelIsNotReused) {
  // A one-second keep-alive limit on the panel side.
  KeepAlivePanel panel(0, /*keep_alive_seconds=*/1);
  Options options;
  options.auth_url = panel.url();
  Sim sim(options);
  ASSERT_TRUE(sim.Connect("s").ok);
  ASSERT_EQ(sim.IdleConnections(), 1u);
  // The panel closes it after its keep-alive time-out; the client drops it
  // without waiting for an attempt to fail on it.
  EXPECT_TRUE(WaitFor([&] { return sim.IdleConnections() == 0; }));
  ConnectResult again = sim.Connect("s");
  EXPECT_TRUE(again.ok) << again.error;
  // The second attempt had to open a fresh connection.
  EXPECT_EQ(sim.ConnectionsOpened(), 2);
}

TEST(HysteriaSimClient, SlowerAnswerThanTheTimeOutIsARefusal) {
  // 1000 arrivals never come, so every answer waits for Release() (or the handler's 10 s limit).
  KeepAlivePanel panel(/*hold_until=*/1000);  // holds every answer until released
  Options options;
  options.auth_url = panel.url();
  options.auth_timeout = milliseconds(200);
  Sim sim(options);
  ConnectResult result = sim.Connect("s");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.http_status, 0);
  EXPECT_EQ(result.device, 0);
  EXPECT_THAT(result.error, HasSubstr("no answer within 200 ms"));
  EXPECT_EQ(sim.IdleConnections(), 0u);  // a timed-out connection is never reused
  panel.Release();
  sim.SettleNow();
  // The answer that arrives after the release admits nobody, even after a settle.
  EXPECT_THAT(sim.Online(), IsEmpty());
}

TEST(HysteriaSimClient, StopEndsAttemptsInProgressAndRefusesLaterOnes) {
  KeepAlivePanel panel(/*hold_until=*/1000);
  Options options;
  options.auth_url = panel.url();
  Sim sim(options);
  Results results;
  for (int i = 0; i < 3; ++i) sim.ConnectAsync("s", "127.0.0.1:1", 0, results.Add());
  // All three attempts are waiting in the panel before Stop.
  ASSERT_TRUE(WaitFor([&] { return panel.requests() == 3; }));
  sim.Stop();
  std::vector<ConnectResult> stopped = results.WaitFor(3);
  ASSERT_EQ(stopped.size(), 3u);
  for (const ConnectResult& result : stopped) {
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "stopped");
  }
  // After Stop, a new attempt is refused at once with the same error.
  EXPECT_EQ(sim.Connect("s").error, "stopped");
  EXPECT_THAT(sim.Pending(), IsEmpty());
}

TEST_F(HysteriaSimTest, KickAllEndsEveryConnectionOfTheKickedUsersAtOnce) {
  StartSim();
  Admit("a", "alice");
  Admit("a", "alice");
  sim_->SettleNow();
  Admit("a", "alice");  // still pending
  int64_t bob = Admit("b", "bob");
  sim_->SettleNow();
  Admit("c", "carol");  // pending

  // In kAll mode the kick ends alice's online and pending devices and carol's pending one before
  // the reply. It also records the list as sent, unknown "nobody" included.
  httplib::Result res = Post("/kick", R"(["alice","carol","nobody"])");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(sim_->Online(), ElementsAre(Pair("bob", 1)));
  EXPECT_THAT(sim_->Pending(), IsEmpty());
  EXPECT_TRUE(sim_->IsConnected(bob));
  EXPECT_THAT(sim_->Kicks(), ElementsAre(ElementsAre("alice", "carol", "nobody")));
  EXPECT_EQ(GetJson("/online"), (json{{"bob", 1}}));
}

TEST_F(HysteriaSimTest, KickBodyThatIsNotAListOfIdsIsRefused) {
  StartSim();
  int64_t device = Admit("a", "alice");
  // Refused bodies: empty, not JSON, an object, a string, a number, a list with null and an object
  // wrapping a list.
  for (const char* body : {"", "not json", "{}", R"("alice")", "[1]", R"(["alice", null])",
                           R"({"ids":["alice"]})"}) {
    SCOPED_TRACE(body);
    httplib::Result res = Post("/kick", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  EXPECT_THAT(sim_->Kicks(), IsEmpty());
  EXPECT_TRUE(sim_->IsConnected(device));
}

// Alice has three devices online, bob and carol have theirs online, then one more alice device is
// left pending.
TEST_F(HysteriaSimTest, KickOneAtATimeEndsTheOldestOnlineDevicePerKick) {
  StartSim(std::chrono::hours(1), KickMode::kOneAtATime);
  int64_t first = Admit("a", "alice");
  int64_t second = Admit("a", "alice");
  int64_t third = Admit("a", "alice");
  int64_t bob = Admit("b", "bob");
  Admit("c", "carol");
  Admit("c", "carol");
  sim_->SettleNow();
  int64_t pending = Admit("a", "alice");

  ASSERT_EQ(Post("/kick", R"(["alice"])")->status, 200);
  // A kick only marks the user. The next tick ends her oldest online device, so the test waits for
  // it.
  ASSERT_TRUE(WaitFor([&] { return !sim_->IsConnected(first); }));
  EXPECT_TRUE(sim_->IsConnected(second));
  EXPECT_TRUE(sim_->IsConnected(third));

  // Once a later kick has been carried out, a tick has passed since the
  // first: its mark is spent and took only one device.
  ASSERT_EQ(Post("/kick", R"(["bob"])")->status, 200);
  ASSERT_TRUE(WaitFor([&] { return !sim_->IsConnected(bob); }));
  EXPECT_THAT(sim_->Online(), ElementsAre(Pair("alice", 2), Pair("carol", 2)));

  ASSERT_EQ(Post("/kick", R"(["alice"])")->status, 200);
  ASSERT_TRUE(WaitFor([&] { return !sim_->IsConnected(second); }));
  ASSERT_EQ(Post("/kick", R"(["alice"])")->status, 200);
  ASSERT_TRUE(WaitFor([&] { return !sim_->IsConnected(third); }));

  EXPECT_TRUE(sim_->IsConnected(pending));  // still connecting: untouched

  // A kick while a user has nothing online leaves no mark behind, so the
  // device that was connecting survives it once it is online.
  ASSERT_EQ(Post("/kick", R"(["alice","carol"])")->status, 200);
  // Alice has only a pending device and so gets no mark, while carol loses one of her two.
  ASSERT_TRUE(WaitFor([&] { return sim_->Online()["carol"] == 1; }));
  // Alice's pending device comes online here, after the kick, and carol's next kick leaves it
  // alone.
  sim_->SettleNow();
  ASSERT_EQ(Post("/kick", R"(["carol"])")->status, 200);
  ASSERT_TRUE(WaitFor([&] { return sim_->Online().count("carol") == 0; }));
  EXPECT_TRUE(sim_->IsConnected(pending));
  EXPECT_THAT(sim_->Online(), ElementsAre(Pair("alice", 1)));

  // Switched to kAll, a kick ends the rest at once.
  sim_->SetKickMode(KickMode::kAll);
  ASSERT_EQ(Post("/kick", R"(["alice"])")->status, 200);
  // No wait here: in kAll mode the device is gone by the time the reply arrives.
  EXPECT_FALSE(sim_->IsConnected(pending));
}

// Each fault is checked on /traffic, /online and /kick as a plain client sees it; only the kick
// made without a fault counts.
TEST_F(HysteriaSimTest, EachFaultIsWhatAPlainClientSees) {
  StartSim();
  sim_->AddTraffic("u", 1, 1);
  struct Case {
    const char* name;
    ApiFault fault;
    bool answered;
    int status;
    std::string body;  // empty: not checked
  };
  const Case kCases[] = {
      {"500", ApiFault::kStatus500, true, 500, ""},
      {"401", ApiFault::kUnauthorized, true, 401, ""},
      {"garbage", ApiFault::kGarbage, true, 200, "<html>not json"},
      {"drop", ApiFault::kDrop, false, 0, ""},
      {"none", ApiFault::kNone, true, 200, R"({"u":{"rx":1,"tx":1}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sim_->SetFault(c.fault);
    for (const char* path : {"/traffic", "/online"}) {
      SCOPED_TRACE(path);
      httplib::Result res = Get(path);
      // Under kDrop the client gets no answer at all.
      ASSERT_EQ(static_cast<bool>(res), c.answered);
      if (!c.answered) continue;
      EXPECT_EQ(res->status, c.status);
      if (!c.body.empty() && std::string(path) == "/traffic") {
        EXPECT_EQ(res->body, c.body);
      }
    }
    // A kick under a fault is not carried out.
    httplib::Result kick = Post("/kick", R"(["u"])");
    ASSERT_EQ(static_cast<bool>(kick), c.answered);
    if (c.answered) {
      EXPECT_EQ(kick->status, c.status);
    }
  }
  EXPECT_EQ(sim_->Kicks().size(), 1u);  // only the one without a fault
}

TEST_F(HysteriaSimTest, LateFaultDelaysTheAnswerButGivesIt) {
  StartSim();
  // Every answer is delayed by 600 ms.
  sim_->SetFault(ApiFault::kLate, milliseconds(600));
  // A client that gives up sooner gets no answer ...
  httplib::Result impatient =
      Client(milliseconds(100))->Get("/online", {{"Authorization", kSecret}});
  EXPECT_FALSE(impatient);
  // ... one that waits gets the normal one, the secret still checked.
  httplib::Result patient = Get("/online");
  ASSERT_TRUE(patient);
  EXPECT_EQ(patient->status, 200);
  // No devices were admitted, so the delayed answer is an empty object.
  EXPECT_EQ(patient->body, "{}");
  httplib::Result wrong = Get("/online", "nope");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

TEST_F(HysteriaSimTest, ControlApiDrivesTheStandInAndIgnoresFaults) {
  StartSim(std::chrono::hours(1), KickMode::kAll, /*control_api=*/true);
  panel_.Admit("s", "dave");

  // The control routes want the same secret as the statistics routes.
  httplib::Result refused = Post("/_sim/connect", R"({"auth":"s"})", "nope");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  httplib::Result connected = Post("/_sim/connect", R"({"auth":"s","addr":"127.0.0.1:1","tx":5})");
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->status, 200);
  json result = json::parse(connected->body);
  EXPECT_EQ(result["http_status"], 200);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["id"], "dave");
  EXPECT_GT(result["device"].get<int64_t>(), 0);
  EXPECT_EQ(result["error"], "");

  ASSERT_EQ(Post("/_sim/traffic", R"({"id":"dave","tx":10,"rx":20})")->status, 200);
  ASSERT_EQ(Post("/_sim/fault", R"({"fault":"500"})")->status, 200);
  // The 500 fault hits /traffic, while the GetJson of /_sim/state below still expects 200.
  EXPECT_EQ(Get("/traffic")->status, 500);

  json state = GetJson("/_sim/state");
  EXPECT_EQ(state["pending"], (json{{"dave", 1}}));
  EXPECT_EQ(state["online"], json::object());
  EXPECT_EQ(state["kicks"], json::array());
  ASSERT_EQ(Post("/_sim/settle", "")->status, 200);
  EXPECT_EQ(GetJson("/_sim/state")["online"], (json{{"dave", 1}}));

  ASSERT_EQ(Post("/_sim/fault", R"({"fault":"none"})")->status, 200);
  EXPECT_EQ(GetJson("/traffic"), (json{{"dave", {{"tx", 10}, {"rx", 20}}}}));

  ASSERT_EQ(Post("/_sim/kick-mode", R"({"mode":"one"})")->status, 200);
  ASSERT_EQ(Post("/kick", R"(["dave"])")->status, 200);
  // Mode "one" carries the kick out on a tick, hence the wait.
  EXPECT_TRUE(WaitFor([&] { return sim_->Online().empty(); }));

  int64_t device = result["device"];
  // The device was already ended by the kick, so disconnecting it reports ok false.
  EXPECT_EQ(json::parse(Post("/_sim/disconnect", json{{"device", device}}.dump())->body)["ok"],
            false);

  struct Bad {
    const char* path;
    const char* body;
  };
  // Refused bodies: missing auth, non-string auth, missing device, a string tx, an unknown fault,
  // a negative delay, an unknown mode and a body that is not JSON.
  const Bad kBad[] = {
      {"/_sim/connect", "{}"},
      {"/_sim/connect", R"({"auth":1})"},
      {"/_sim/disconnect", "{}"},
      {"/_sim/traffic", R"({"id":"x","tx":"1"})"},
      {"/_sim/fault", R"({"fault":"slow"})"},
      {"/_sim/fault", R"({"fault":"late","delay_ms":-1})"},
      {"/_sim/kick-mode", R"({"mode":"some"})"},
      {"/_sim/traffic", "not json"},
  };
  for (const Bad& bad : kBad) {
    SCOPED_TRACE(std::string(bad.path) + " " + bad.body);
    httplib::Result res = Post(bad.path, bad.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
}

TEST_F(HysteriaSimTest, ControlApiIsOffUnlessAsked) {
  StartSim();
  httplib::Result res = Get("/_sim/state");
  ASSERT_TRUE(res);
  // Without `control_api` the /_sim routes do not exist.
  EXPECT_EQ(res->status, 404);
}

TEST_F(HysteriaSimTest, DemoClientsConnectAndMoveTraffic) {
  // A 20 ms delay, so demo devices come online by themselves.
  StartSim(milliseconds(20));
  panel_.Admit("demo-1", "d1");
  panel_.Admit("demo-2", "d2");
  sim_->StartDemo({"demo-1", "demo-2"}, 2);
  EXPECT_TRUE(WaitFor([&] {
    auto online = sim_->Online();
    return online.count("d1") > 0 && online.count("d2") > 0;
  }));
  EXPECT_TRUE(WaitFor([&] {
    json traffic = GetJson("/traffic");
    return traffic.contains("d1") && traffic["d1"]["tx"].get<int64_t>() > 0;
  }));
  // Stop must return even while demo sessions are still running.
  sim_->Stop();  // returns although clients are mid-session
}

TEST(HysteriaSimListen, ReadsTheConfigurationForms) {
  struct Case {
    const char* listen;
    bool ok;
    const char* host;
    int port;
  };
  const Case kCases[] = {
      {":25413", true, "127.0.0.1", 25413},
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"0.0.0.0:9", true, "127.0.0.1", 9},
      {"[::1]:9", true, "::1", 9},
      {"[::]:9", true, "127.0.0.1", 9},
      {"25413", false, "", 0},
      {"127.0.0.1:http", false, "", 0},
      {":70000", false, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.listen);
    // Seeded so that a success that leaves `host` alone shows up as a failure.
    std::string host = "unchanged";
    int port = -1;
    Status parsed = ParseListen(c.listen, &host, &port);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(HysteriaSimConfig, TakesListenSecretAndAuthUrl) {
  kelto::testing::TempDir dir;
  kelto::testing::WriteFile(dir.Join("config.yaml"),
                            "listen: :443\n"
                            "auth:\n"
                            "  type: http\n"
                            "  http:\n"
                            "    url: http://127.0.0.1:8081/internal/hysteria/auth?access_token=t\n"
                            "trafficStats:\n"
                            "  listen: :25413\n"
                            "  secret: s3cret\n");
  Options options;
  ASSERT_TRUE(ReadConfigFile(dir.Join("config.yaml"), &options).has_value());
  // The port of trafficStats.listen ":25413" is taken with host 127.0.0.1. The top-level `listen`
  // plays no part here.
  EXPECT_EQ(options.listen_host, "127.0.0.1");
  EXPECT_EQ(options.stats_port, 25413);
  EXPECT_EQ(options.secret, "s3cret");
  EXPECT_EQ(options.auth_url, "http://127.0.0.1:8081/internal/hysteria/auth?access_token=t");

  // Absent keys leave the options alone.
  kelto::testing::WriteFile(dir.Join("bare.yaml"), "listen: :443\n");
  Options bare;
  bare.secret = "kept";
  ASSERT_TRUE(ReadConfigFile(dir.Join("bare.yaml"), &bare).has_value());
  EXPECT_EQ(bare.secret, "kept");
  // Only trafficStats.listen sets `stats_port`, so a file with just the top-level `listen` leaves
  // it at 0.
  EXPECT_EQ(bare.stats_port, 0);

  EXPECT_FALSE(ReadConfigFile(dir.Join("missing.yaml"), &bare).has_value());
  kelto::testing::WriteFile(dir.Join("bad.yaml"), "trafficStats:\n  listen: [1, 2]\n");
  // A listen value given as a sequence is refused, like a missing file.
  EXPECT_FALSE(ReadConfigFile(dir.Join("bad.yaml"), &bare).has_value());
}

TEST(HysteriaSimProgram, VersionPrintsADottedTripleBehindAV) {
  kelto::testing::TempDir dir;
  // An empty environment besides PATH, run with the "version" argument.
  kelto::testing::ChildProcess child(HYSTERIA_SIM_BIN, {"version"}, {}, dir.path());
  // The program must exit 0 and print the expected name and version.
  ASSERT_EQ(child.Wait(std::chrono::seconds(10)), 0);
  EXPECT_THAT(child.Stdout(), HasSubstr("Hysteria2"));
  EXPECT_THAT(child.Stdout(), HasSubstr("v2.6.1"));
}

TEST(HysteriaSimProgram, ServesFromTheConfigurationUntilTerminated) {
  kelto::testing::TempDir dir;
  int port = kelto::testing::FreeLoopbackPort();
  kelto::testing::WriteFile(dir.Join("config.yaml"),
                            "trafficStats:\n  listen: :" + std::to_string(port) +
                                "\n  secret: from-config\n");
  // No arguments: the configuration comes from the environment.
  kelto::testing::ChildProcess child(HYSTERIA_SIM_BIN, {},
                                     {{"KELTO_HYSTERIA_CONFIG", dir.Join("config.yaml")}},
                                     dir.path());
  ASSERT_TRUE(kelto::testing::WaitForPort(port, std::chrono::seconds(10))) << child.Stderr();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(5));
  httplib::Result refused = client.Get("/online", {{"Authorization", "wrong"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The program answers its control route with the configured secret, which the test expects to be
  // 200.
  httplib::Result traffic =
      client.Post("/_sim/traffic", {{"Authorization", "from-config"}},
                  R"({"id":"p","tx":1,"rx":2})", "application/json");
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->status, 200);
  httplib::Result read = client.Get("/traffic?clear=1", {{"Authorization", "from-config"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(json::parse(read->body), (json{{"p", {{"tx", 1}, {"rx", 2}}}}));

  child.Signal(SIGTERM);
  // SIGTERM must end it with exit status 0.
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0) << child.Stderr();
}

TEST(HysteriaSimProgram, FlagsOverrideTheConfiguration) {
  kelto::testing::TempDir dir;
  int port = kelto::testing::FreeLoopbackPort();
  kelto::testing::WriteFile(dir.Join("config.yaml"),
                            "trafficStats:\n  listen: :1\n  secret: from-config\n");
  // The flags win over the file: the configured port 1 and secret "from-config" are ignored.
  kelto::testing::ChildProcess child(
      HYSTERIA_SIM_BIN,
      {"serve", "--config", dir.Join("config.yaml"), "--listen", "127.0.0.1:" + std::to_string(port),
       "--secret", "from-flag", "--kick-mode", "one"},
      {}, dir.path());
  ASSERT_TRUE(kelto::testing::WaitForPort(port, std::chrono::seconds(10))) << child.Stderr();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(5));
  httplib::Result online = client.Get("/online", {{"Authorization", "from-flag"}});
  ASSERT_TRUE(online);
  EXPECT_EQ(online->status, 200);
  child.Signal(SIGINT);
  // SIGINT must also end it with exit status 0.
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0) << child.Stderr();
}

}  // namespace
}  // namespace kelto::sim
