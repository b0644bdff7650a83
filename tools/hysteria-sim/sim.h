// File: tools/hysteria-sim/sim.h
//
// A stand-in for the Hysteria2 server, built from what the panel relies on:
//
//   * the Traffic Stats API on a loopback port: GET /traffic (with ?clear=1
//     the counters are zeroed after the read), GET /online, POST /kick, the
//     shared secret as the whole `Authorization` value, 200 on success;
//   * the client side: every simulated connection attempt posts
//     {"addr","auth","tx"} to the panel's auth URL and, on "ok": true, counts
//     one device online under the returned id after a short delay, so the
//     online count lags behind admissions as it does in the real server. It
//     connects as the real server's HTTP client does (auth_client.h): one
//     POST per attempt under a 10 s overall time-out, a new connection for
//     every attempt made while the others are busy, at most 2 idle ones kept.
//
// Kicks come in two modes. kAll ends every connection of a kicked user at
// once. kOneAtATime only marks the user; each marked user then loses one
// connection (its oldest) per tick and the mark is cleared, so enforcement
// has to come back for the rest, as it must against the real server.
//
// Tests drive it in-process through this class; with `control_api` set (the
// program, main.cc, sets it) the same port also serves a control API, every
// request carrying the same secret in `Authorization`:
//
//   POST /_sim/connect     {"auth","addr","tx"} -> ConnectResult as
//                          {"http_status","ok","id","device","error"}
//   POST /_sim/disconnect  {"device":n} -> {"ok":found}, or {"id":"..."}
//   POST /_sim/traffic     {"id","tx","rx"}
//   POST /_sim/fault       {"fault":"none|500|401|garbage|late|drop","delay_ms":n}
//   POST /_sim/kick-mode   {"mode":"all|one"}
//   POST /_sim/settle      brings every pending device online now
//   GET  /_sim/state       {"online":{},"pending":{},"kicks":[[...]],"traffic":{},
//                           "online_answers":{"answers":n,"total_us":x,"max_us":y}}
//
// Bodies that do not fit get 400 {"error":"..."}. Faults never apply there.
//
// Start() sets SIGPIPE to be ignored process-wide: a write to a connection
// the other side has closed must fail, not end the process.
//
// Thread-safe: every public member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto::sim {

enum class KickMode { kAll, kOneAtATime };

// How the Traffic Stats API misbehaves, for the client's failure tests.
enum class ApiFault {
  kNone,
  kStatus500,     // answers 500 Internal Server Error
  kUnauthorized,  // answers 401 Unauthorized whatever the secret
  kGarbage,       // answers 200 with a body that is not JSON
  kLate,          // sleeps `fault_delay` before answering normally
  kDrop,          // closes the connection without answering
};

struct Options {
  std::string secret;                // expected Authorization value
  std::string listen_host = "127.0.0.1";
  int stats_port = 0;                // 0: pick a free port
  std::string auth_url;              // full URL of the panel's auth endpoint, with
                                     // ?access_token=... when the panel wants it there
  std::chrono::milliseconds online_delay{200};  // admission -> counted online
  std::chrono::milliseconds tick{100};          // kOneAtATime kicks, demo steps
  KickMode kick_mode = KickMode::kAll;
  std::string version = "v2.6.1";
  // Serve the control API under /_sim/ (same secret) besides the Traffic
  // Stats API; its routes are listed at the top of this file.
  bool control_api = false;
  // Worker threads of the API server. Every keep-alive connection holds one
  // while it is open, so this bounds the connections served at once.
  int worker_threads = 128;
  // The client side: overall time-out of one attempt (a slower answer is a
  // refusal) and its I/O threads.
  std::chrono::milliseconds auth_timeout{10'000};
  int client_threads = 2;
};

// "all" / "one"; nullopt for anything else.
std::optional<KickMode> ParseKickMode(std::string_view text);
// "none", "500", "401", "garbage", "late", "drop"; nullopt for anything else.
std::optional<ApiFault> ParseApiFault(std::string_view text);

// Reads a listen address as the server's configuration writes it:
// "HOST:PORT", ":PORT" or "[V6]:PORT". An empty or all-interfaces host
// ("0.0.0.0", "::") is served on 127.0.0.1: the panel only calls over
// loopback.
Status ParseListen(std::string_view listen, std::string* host, int* port);

// Takes `trafficStats.listen`, `trafficStats.secret` and `auth.http.url`
// from the server's YAML configuration at `path` into `options`; keys that
// are absent leave their option as it is.
Status ReadConfigFile(const std::string& path, Options* options);

struct ConnectResult {
  int http_status = 0;    // 0 when the panel could not be reached
  bool ok = false;        // the panel admitted the client
  std::string id;         // the id the panel returned
  int64_t device = 0;     // handle of the connection when admitted, else 0
  std::string error;      // transport or decode failure, else empty
};

// Bytes in both directions, as the Traffic Stats API reports them.
struct TrafficTotals {
  int64_t tx = 0;
  int64_t rx = 0;
  bool operator==(const TrafficTotals&) const = default;
};

// The stand-in's own time spent on /online answers: from the start of the
// answer (after the secret is checked and any kLate delay) to the finished
// body, its wait for the device lock included and the sending not. Lets a
// benchmark tell the stand-in's share of an online query from the panel's.
struct OnlineAnswerTimes {
  int64_t answers = 0;
  std::chrono::nanoseconds total{0};
  std::chrono::nanoseconds max{0};
};

class Sim {
 public:
  explicit Sim(Options options);
  ~Sim();  // stops
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Binds the Traffic Stats API and starts serving and ticking.
  Status Start();
  void Stop();
  int stats_port() const;

  // One connection attempt, as the server makes it for a connecting client:
  // posts to the auth URL and, when admitted, brings the device online after
  // `online_delay`. Blocks until the panel has answered, the time-out has
  // passed or the stand-in stops. Must not be called from a `done` below.
  ConnectResult Connect(const std::string& auth, const std::string& addr = "127.0.0.1:50000",
                        int64_t tx = 0);
  // The same without blocking: `done` runs on one of the client's I/O
  // threads (it must not block), or at once on the caller's thread when no
  // request is made (no usable auth URL, or stopped). Works without Start().
  void ConnectAsync(const std::string& auth, const std::string& addr, int64_t tx,
                    std::function<void(ConnectResult)> done);
  // Connections the client side has opened to the panel so far, and those
  // it keeps idle now.
  int64_t ConnectionsOpened() const;
  size_t IdleConnections() const;
  // Brings every admitted device whose delay has not passed online now.
  void SettleNow();
  // Ends one connection (pending or online). False when it does not exist.
  bool Disconnect(int64_t device);
  // Ends every connection of a user.
  void DisconnectUser(const std::string& id);
  // True while the connection exists, pending or online.
  bool IsConnected(int64_t device) const;

  // Counts traffic for a user (bytes sent by the server = tx, received = rx).
  void AddTraffic(const std::string& id, int64_t tx, int64_t rx);

  // What /online would answer now (users with no device are left out).
  std::map<std::string, int64_t> Online() const;
  // Devices admitted but not yet online, per user.
  std::map<std::string, int64_t> Pending() const;

  void SetFault(ApiFault fault, std::chrono::milliseconds fault_delay = std::chrono::milliseconds(0));
  void SetKickMode(KickMode mode);
  void SetSecret(std::string secret);

  // For each user ever admitted, the most connections (pending and online)
  // it held at once, taken at each admission.
  std::map<std::string, int64_t> PeakDevices() const;
  // The traffic handed over so far: the sum of every /traffic answer read
  // with clearing. Traffic counted but not yet handed over is unread.
  TrafficTotals HandedOverTraffic() const;
  TrafficTotals UnreadTraffic() const;

  // Every /kick body received, in order, as the list of ids.
  std::vector<std::vector<std::string>> Kicks() const;
  // Requests received per path ("/traffic", "/online", "/kick"), including
  // refused ones.
  int64_t RequestCount(const std::string& path) const;
  // The /online answers given so far (refused and faulty requests not
  // counted) and the time spent building them.
  OnlineAnswerTimes OnlineAnswers() const;

  // Demo: `clients` simulated clients per secret that connect, move traffic
  // and go away at random every few ticks. Stops with Stop().
  void StartDemo(const std::vector<std::string>& secrets, int clients_per_secret = 2);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelto::sim
