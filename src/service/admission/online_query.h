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
// Thread-safe. The query function runs on a calling thread with no lock of
// this class held, and at most one query runs at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "hysteria/traffic_stats.h"
#include "util/error.h"
#include "util/mutex.h"

namespace kelto {

class SharedOnlineQuery {
 public:
  using Query = std::function<Result<Hysteria2OnlineMap>()>;
  // Shared by every caller of one query; never null.
  using Answer = std::shared_ptr<const Result<Hysteria2OnlineMap>>;

  explicit SharedOnlineQuery(Query query);
  SharedOnlineQuery(const SharedOnlineQuery&) = delete;
  SharedOnlineQuery& operator=(const SharedOnlineQuery&) = delete;

  // The answer of a query sent after this call began: waits for at most the
  // query in flight and the one after it.
  Answer Get();

  // Replaces the query function; a query in flight finishes with the old one.
  void SetQuery(Query query);

  // Callers waiting for a query to be sent or to end, the sender of the
  // query in flight not counted.
  int64_t waiting() const;
  // Queries sent so far.
  uint64_t sent() const;

 private:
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
};

}  // namespace kelto
