// File: hysteria/traffic_stats.h
//
// Client of Hysteria2's Traffic Stats API on 127.0.0.1. Users are named by
// their auth id. Every request carries the shared secret as the whole
// `Authorization` value and has a 3-second deadline over the whole exchange
// (connect, send, read the full body); a request past it is abandoned and its
// connection closed. An answer's head may be at most 64 KiB and its body at
// most 64 MiB; a larger one fails as a body read failure (the head as a
// transport failure) without being buffered past the limit.
//
// Each operation logs its own failure once, at error level, and returns one
// of two fixed errors: kHttpConnectionError (unreachable, timed out, status
// other than 200, body read failure) or kSystemError of util/error.h
// (request construction, JSON encoding or decoding).
//
// Thread-safe: Hysteria2Api is a plain value. Each request runs on the
// calling thread, which waits for it; the operations share only a small pool
// of idle keep-alive connections per port (at most 64, each kept 2 s), safe
// for concurrent use. A connection goes back to the pool only after a request
// on it has ended cleanly within its deadline; a pooled connection that fails
// before any answer is retried once on a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hysteria/online_map.h"
#include "util/error.h"

namespace kelto {

inline constexpr FixedError kHttpConnectionError{"http connection error"};

// One user's traffic since the previous clearing read. The accounting counts
// rx as download and tx as upload.
struct Hysteria2UserTraffic {
  int64_t tx = 0;
  int64_t rx = 0;
};

using Hysteria2TrafficMap = std::map<std::string, Hysteria2UserTraffic>;

class Hysteria2Api {
 public:
  explicit Hysteria2Api(int64_t port) : port_(port) {}

  int64_t port() const { return port_; }

  // GET /traffic, with ?clear=1 when `clear` is set (Hysteria2 then zeroes
  // its counters: a failure after it has answered loses that interval).
  Result<Hysteria2TrafficMap> ListUsers(bool clear, const std::string& secret) const;
  // GET /online.
  Result<Hysteria2OnlineMap> OnlineUsers(const std::string& secret) const;
  // POST /kick with the ids as a JSON array; the answer's body is not read.
  Status KickUsers(const std::vector<std::string>& ids, const std::string& secret) const;

 private:
  int64_t port_;
};

inline Hysteria2Api NewHysteria2Api(int64_t port) { return Hysteria2Api(port); }

// The text logged for a failed exchange: `transport_error` when it is not
// empty; "no response" when there is no status either (`status` 0);
// otherwise "unexpected status <code> <reason>" (the status line's reason
// phrase, left out when the server sent none).
std::string describeFailure(const std::string& transport_error, int status,
                            const std::string& reason);

// The answers of GET /traffic and GET /online decoded; the error is the
// decoder's text. `null` reads as an empty map; fields other than tx and rx
// are ignored. Online counts are clamped to 0..2^31: they are compared with
// device limits and summed. The online answer, read on every admission that
// needs a fresh map and thousands of users long, is read in one pass
// straight into the map (online_answer.cc), taking exactly the bodies and
// values a general JSON reader would: a key given twice keeps its last value.
std::expected<Hysteria2TrafficMap, std::string> DecodeTrafficAnswer(std::string_view body);
std::expected<Hysteria2OnlineMap, std::string> DecodeOnlineAnswer(std::string_view body);

// The deadline of every request is 3 seconds. Tests shorten it; a zero or
// negative value restores the default.
void TEST_SetTrafficStatsDeadline(std::chrono::milliseconds deadline);

}  // namespace kelto
