#include "service/admission/online_query.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace kelto {

SharedOnlineQuery::SharedOnlineQuery(Query query, Runner deliver)
    : query_(std::move(query)), deliver_(std::move(deliver)) {}

SharedOnlineQuery::~SharedOnlineQuery() {
  {
    MutexLock lock(&mu_);
    quitting_ = true;
    async_wanted_.SignalAll();
  }
  if (async_thread_.joinable()) async_thread_.join();
}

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
        // Let a waiting caller send the next query rather than wait forever;
        // the callers of GetAsync() get theirs from the class's thread.
        in_flight_ = false;
        if (!async_waiters_.empty()) sendAsyncLocked();
        ended_.SignalAll();
        throw;
      }
      std::vector<Callback> ready = endLocked(number, answer);
      if (!ready.empty()) {
        MutexUnlock unlocked(&mu_);
        deliver(std::move(ready), answer);
      }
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

void SharedOnlineQuery::GetAsync(Callback done) {
  MutexLock lock(&mu_);
  async_waiters_.push_back({sent_number_ + 1, std::move(done)});
  if (!in_flight_) sendAsyncLocked();
}

void SharedOnlineQuery::sendAsyncLocked() {
  ++sent_number_;
  in_flight_ = true;
  async_send_ = true;
  if (!async_thread_.joinable()) async_thread_ = std::thread([this] { runAsync(); });
  async_wanted_.Signal();
}

std::vector<SharedOnlineQuery::Callback> SharedOnlineQuery::endLocked(uint64_t number,
                                                                      Answer answer) {
  in_flight_ = false;
  // Later queries cannot have ended before this one: only one runs at a time.
  ended_number_ = number;
  answer_ = std::move(answer);
  ended_.SignalAll();
  std::vector<Callback> ready;
  std::vector<asyncWaiter> later;
  for (asyncWaiter& waiter : async_waiters_) {
    if (waiter.needed <= number) {
      ready.push_back(std::move(waiter.done));
    } else {
      later.push_back(std::move(waiter));
    }
  }
  async_waiters_ = std::move(later);
  // Whoever arrived during this query waits for the next: send it now.
  if (!async_waiters_.empty()) sendAsyncLocked();
  return ready;
}

void SharedOnlineQuery::runAsync() {
  MutexLock lock(&mu_);
  for (;;) {
    while (!async_send_ && !quitting_) async_wanted_.Wait(&mu_);
    if (quitting_) return;
    async_send_ = false;
    const uint64_t number = sent_number_;
    Query query = query_;
    Answer answer;
    {
      MutexUnlock unlocked(&mu_);
      try {
        answer = std::make_shared<const Result<Hysteria2OnlineMap>>(query());
      } catch (...) {
        answer = std::make_shared<const Result<Hysteria2OnlineMap>>(kOnlineQueryThrew);
      }
    }
    std::vector<Callback> ready = endLocked(number, answer);
    if (ready.empty()) continue;
    MutexUnlock unlocked(&mu_);
    deliver(std::move(ready), answer);
  }
}

void SharedOnlineQuery::deliver(std::vector<Callback> ready, const Answer& answer) const {
  if (!deliver_) {
    for (const Callback& done : ready) done(answer);
    return;
  }
  // In slices, so that a runner of several threads shares a large batch.
  constexpr size_t kSlice = 256;
  for (size_t begin = 0; begin < ready.size(); begin += kSlice) {
    const size_t end = std::min(ready.size(), begin + kSlice);
    auto slice = std::make_shared<std::vector<Callback>>(
        std::make_move_iterator(ready.begin() + static_cast<ptrdiff_t>(begin)),
        std::make_move_iterator(ready.begin() + static_cast<ptrdiff_t>(end)));
    deliver_([slice, answer] {
      for (const Callback& done : *slice) done(answer);
    });
  }
}

void SharedOnlineQuery::SetQuery(Query query) {
  MutexLock lock(&mu_);
  query_ = std::move(query);
}

int64_t SharedOnlineQuery::waiting() const {
  MutexLock lock(&mu_);
  int64_t unsent = 0;
  for (const asyncWaiter& waiter : async_waiters_) {
    if (waiter.needed > sent_number_) ++unsent;
  }
  return waiting_ + unsent;
}

uint64_t SharedOnlineQuery::sent() const {
  MutexLock lock(&mu_);
  return sent_number_;
}

}  // namespace kelto
