// File: service/admission/online_query.h
//
// One online query shared by every caller that needs a fresh online map at
// the same moment. A caller is only ever given the answer of a query that was
// sent after it arrived, so sharing never shows it older state than a query
// of its own would have:
//
// - with no query in flight, the caller sends one at once;
// - with a query in flight, that query was sent before the caller arrived,
//   so the caller waits for the next one, which one of the waiting callers
//   sends as soon as the one in flight has ended. Every caller that arrived
//   during one query is served by that single following query.
//
// A failure is shared the same way: every caller of that query receives it.
//
//   SharedOnlineQuery query(hysteria2Online);
//   SharedOnlineQuery::Answer online = query.Get();
//   if (!*online) return Refuse(online->error());
//
// GetAsync() follows the same rule without holding the caller's thread: the
// caller leaves a callback, and queries for such callers are sent from a
// thread of the class's own, which goes on to the next query as soon as one
// ends while the callbacks of the one that ended run on the delivery runner.
//
//   query.GetAsync([](SharedOnlineQuery::Answer online) { Decide(*online); });
//
// Thread-safe. The query function runs with no lock of this class held, on a
// calling thread of Get() or on the class's own thread, and at most one query
// runs at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "hysteria/traffic_stats.h"
#include "util/error.h"
#include "util/mutex.h"

namespace kelto {

inline constexpr FixedError kOnlineQueryThrew{"online query failed with an exception"};

class SharedOnlineQuery {
 public:
  using Query = std::function<Result<Hysteria2OnlineMap>()>;
  // Shared by every caller of one query; never null.
  using Answer = std::shared_ptr<const Result<Hysteria2OnlineMap>>;
  using Callback = std::function<void(const Answer&)>;
  // Runs a batch of callbacks of one answer, now or later, on any thread.
  using Runner = std::function<void(std::function<void()>)>;

  // Without `deliver`, the callbacks of GetAsync() run on the class's own
  // thread before it sends the next query.
  explicit SharedOnlineQuery(Query query, Runner deliver = nullptr);
  ~SharedOnlineQuery();
  SharedOnlineQuery(const SharedOnlineQuery&) = delete;
  SharedOnlineQuery& operator=(const SharedOnlineQuery&) = delete;

  // The answer of a query sent after this call began: waits for at most the
  // query in flight and the one after it.
  Answer Get();

  // Hands `done` the answer of a query sent after this call began, without
  // waiting. A query function that throws gives its callers an error answer
  // (kOnlineQueryThrew).
  void GetAsync(Callback done);

  // Replaces the query function; a query in flight finishes with the old one.
  void SetQuery(Query query);

  // Callers waiting for a query to be sent or to end, the sender of the
  // query in flight not counted; of the callers of GetAsync(), those whose
  // query is not sent yet.
  int64_t waiting() const;
  // Queries sent so far.
  uint64_t sent() const;

 private:
  struct asyncWaiter {
    uint64_t needed;  // the first query whose answer will do
    Callback done;
  };

  // Marks the next query as sent for the waiters of GetAsync() and wakes the
  // class's thread to send it.
  void sendAsyncLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Records the answer of query `number` and takes out the callbacks it
  // serves; starts the next query when callbacks are left waiting for it.
  std::vector<Callback> endLocked(uint64_t number, Answer answer) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The class's own thread: sends the queries of GetAsync().
  void runAsync();
  // Runs the callbacks of one answer through the delivery runner.
  void deliver(std::vector<Callback> ready, const Answer& answer) const;

  mutable Mutex mu_;
  CondVar ended_;  // a query ended (or failed with an exception)
  Query query_ GUARDED_BY(mu_);
  // Queries are numbered from 1 in the order they are sent; `ended_number_`
  // is the highest whose answer is in `answer_`.
  uint64_t sent_number_ GUARDED_BY(mu_) = 0;
  uint64_t ended_number_ GUARDED_BY(mu_) = 0;
  bool in_flight_ GUARDED_BY(mu_) = false;
  Answer answer_ GUARDED_BY(mu_);
  int64_t waiting_ GUARDED_BY(mu_) = 0;
  std::vector<asyncWaiter> async_waiters_ GUARDED_BY(mu_);
  CondVar async_wanted_;  // async_send_ set, or quitting_
  bool async_send_ GUARDED_BY(mu_) = false;  // query sent_number_ is for the async thread
  bool quitting_ GUARDED_BY(mu_) = false;
  const Runner deliver_;
  // Started under mu_ by the first query for GetAsync(); joined by the
  // destructor, when nobody else can reach it.
  std::thread async_thread_;
};

}  // namespace kelto
