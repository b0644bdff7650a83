#include "service/admission/online_query.h"

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hysteria/traffic_stats.h"
#include "service/scripted_query.h"

namespace kelto {
namespace {

using testing::ScriptedQuery;
using testing::SpinUntil;

// The query number an answer came from, or -1 for a failure.
int64_t QueryOf(const SharedOnlineQuery::Answer& answer) {
  return answer->has_value() ? (*answer)->at("query") : -1;
}

TEST(SharedOnlineQueryTest, CallersArrivingDuringAQueryShareTheNextOne) {
  constexpr int kLateCallers = 6;
  ScriptedQuery script;
  SharedOnlineQuery query(script.AsQuery());

  SharedOnlineQuery::Answer first;
  std::thread sender([&] { first = query.Get(); });
  script.AwaitStarted(1);

  std::vector<SharedOnlineQuery::Answer> late(kLateCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kLateCallers; ++i) {
    callers.emplace_back([&, i] { late[i] = query.Get(); });
  }
  SpinUntil([&] { return query.waiting() == kLateCallers; });
  EXPECT_EQ(script.started(), 1);  // nobody sends while the first is in flight

  script.ReleaseUpTo(2);
  sender.join();
  for (std::thread& caller : callers) caller.join();

  EXPECT_EQ(QueryOf(first), 1);
  for (int i = 0; i < kLateCallers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(QueryOf(late[i]), 2);  // never the one sent before they came
    EXPECT_EQ(late[i], late[0]);     // one answer, shared, not copied
  }
  EXPECT_EQ(script.started(), 2);
  EXPECT_EQ(query.sent(), 2u);
  EXPECT_EQ(query.waiting(), 0);

  // With nothing in flight, a caller sends its own query at once.
  script.ReleaseUpTo(3);
  EXPECT_EQ(QueryOf(query.Get()), 3);
}

TEST(SharedOnlineQueryTest, NoCallerReceivesAnAnswerSentBeforeItArrived) {
  // Callers come and go at random moments while queries are in flight; each
  // notes how many queries had been sent when it arrived and must receive a
  // later one.
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 300;
  std::atomic<int64_t> sent{0};
  std::atomic<int> stale{0};
  std::atomic<int> calls{0};
  SharedOnlineQuery query([&]() -> Result<Hysteria2OnlineMap> {
    int64_t number = sent.fetch_add(1) + 1;
    std::this_thread::yield();  // widen the window in which others arrive
    return Hysteria2OnlineMap{{"query", number}};
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        int64_t sent_before = sent.load();
        if (QueryOf(query.Get()) <= sent_before) stale.fetch_add(1);
        calls.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(calls.load(), kThreads * kCallsPerThread);
  EXPECT_LE(sent.load(), calls.load());
  EXPECT_EQ(static_cast<int64_t>(query.sent()), sent.load());
}

TEST(SharedOnlineQueryTest, AFailureReachesEveryCallerOfThatQueryOnly) {
  ScriptedQuery script;
  script.Fail(2);
  SharedOnlineQuery query(script.AsQuery());

  SharedOnlineQuery::Answer first;
  std::thread sender([&] { first = query.Get(); });
  script.AwaitStarted(1);
  std::vector<SharedOnlineQuery::Answer> late(3);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < late.size(); ++i) {
    callers.emplace_back([&, i] { late[i] = query.Get(); });
  }
  SpinUntil([&] { return query.waiting() == 3; });
  script.ReleaseUpTo(3);
  sender.join();
  for (std::thread& caller : callers) caller.join();

  EXPECT_EQ(QueryOf(first), 1);
  for (const SharedOnlineQuery::Answer& answer : late) {
    ASSERT_FALSE(answer->has_value());
    EXPECT_TRUE(answer->error().Is(kHttpConnectionError));
  }
  EXPECT_EQ(script.started(), 2);
  // The failure is not kept: the next caller asks again and succeeds.
  EXPECT_EQ(QueryOf(query.Get()), 3);
}

TEST(SharedOnlineQueryTest, AQueryThatThrowsDoesNotStrandTheWaiters) {
  std::atomic<int> calls{0};
  std::mutex hold;
  hold.lock();
  SharedOnlineQuery query([&]() -> Result<Hysteria2OnlineMap> {
    if (calls.fetch_add(1) == 0) {
      std::lock_guard wait_for_test(hold);
      throw std::runtime_error("query blew up");
    }
    return Hysteria2OnlineMap{{"query", 2}};
  });
  std::thread sender([&] { EXPECT_THROW(query.Get(), std::runtime_error); });
  SpinUntil([&] { return calls.load() == 1; });
  SharedOnlineQuery::Answer late;
  std::thread waiter([&] { late = query.Get(); });
  SpinUntil([&] { return query.waiting() == 1; });
  hold.unlock();
  sender.join();
  waiter.join();
  EXPECT_EQ(QueryOf(late), 2);
}

// Callers of GetAsync() follow the same rule without a thread each: the
// first sends from the class's own thread, the ones arriving during it share
// the next, callers of Get() arriving meanwhile share it too, and a query
// that throws reaches its asynchronous callers as an error answer.
TEST(SharedOnlineQueryTest, AsynchronousCallersShareTheNextQueryWithoutAThread) {
  ScriptedQuery script;
  script.Fail(3);
  SharedOnlineQuery query(script.AsQuery());
  std::mutex mu;
  std::vector<int64_t> answers;  // the query each callback received, in order
  auto record = [&](const SharedOnlineQuery::Answer& answer) {
    std::lock_guard lock(mu);
    answers.push_back(QueryOf(answer));
  };
  auto received = [&] {
    std::lock_guard lock(mu);
    return answers;
  };

  query.GetAsync(record);  // sends query 1
  script.AwaitStarted(1);
  for (int i = 0; i < 3; ++i) query.GetAsync(record);
  SharedOnlineQuery::Answer sync_answer;
  std::thread sync_caller([&] { sync_answer = query.Get(); });
  SpinUntil([&] { return query.waiting() == 4; });
  EXPECT_TRUE(received().empty());

  script.ReleaseUpTo(2);
  sync_caller.join();
  SpinUntil([&] { return received().size() == 4; });
  EXPECT_EQ(received(), std::vector<int64_t>({1, 2, 2, 2}));
  EXPECT_EQ(QueryOf(sync_answer), 2);

  // Query 3 fails: its caller hears of it, and the next one asks again.
  query.GetAsync(record);
  script.ReleaseUpTo(4);
  SpinUntil([&] { return received().size() == 5; });
  query.GetAsync(record);
  SpinUntil([&] { return received().size() == 6; });
  EXPECT_EQ(received(), std::vector<int64_t>({1, 2, 2, 2, -1, 4}));
  EXPECT_EQ(query.sent(), 4u);
  EXPECT_EQ(query.waiting(), 0);

  // A query that throws is an error answer for the asynchronous callers.
  query.SetQuery([]() -> Result<Hysteria2OnlineMap> { throw std::runtime_error("blew up"); });
  std::promise<bool> threw;
  query.GetAsync([&](const SharedOnlineQuery::Answer& answer) {
    threw.set_value(!answer->has_value() && answer->error().Is(kOnlineQueryThrew));
  });
  EXPECT_TRUE(threw.get_future().get());
}

}  // namespace
}  // namespace kelto
