#include "service/admission/online_query.h"

#include <utility>

namespace kelto {

SharedOnlineQuery::SharedOnlineQuery(Query query) : query_(std::move(query)) {}

SharedOnlineQuery::Answer SharedOnlineQuery::Get() {
  MutexLock lock(&mu_);
  // A query in flight was sent before we arrived and does not count; the
  // first one that does is the next to be sent.
  const uint64_t needed = sent_number_ + 1;
  bool counted = false;
  while (ended_number_ < needed) {
    if (!in_flight_) {
      // Nothing in flight and our query not yet sent, so this is the one.
      const uint64_t number = ++sent_number_;
      in_flight_ = true;
      if (counted) --waiting_;
      counted = false;
      Query query = query_;
      Answer answer;
      try {
        MutexUnlock unlocked(&mu_);
        answer = std::make_shared<const Result<Hysteria2OnlineMap>>(query());
      } catch (...) {
        // Let a waiting caller send the next query rather than wait forever.
        in_flight_ = false;
        ended_.SignalAll();
        throw;
      }
      in_flight_ = false;
      // Later queries cannot have ended before this one: only one runs at a time.
      ended_number_ = number;
      answer_ = std::move(answer);
      ended_.SignalAll();
      continue;
    }
    if (!counted) ++waiting_;
    counted = true;
    ended_.Wait(&mu_);
  }
  if (counted) --waiting_;
  // answer_ may already be that of a later query: sent later still, so as good.
  return answer_;
}

void SharedOnlineQuery::SetQuery(Query query) {
  MutexLock lock(&mu_);
  query_ = std::move(query);
}

int64_t SharedOnlineQuery::waiting() const {
  MutexLock lock(&mu_);
  return waiting_;
}

uint64_t SharedOnlineQuery::sent() const {
  MutexLock lock(&mu_);
  return sent_number_;
}

}  // namespace kelto
