/*
 * Checks that an Error's typed payload survives copying and With context, is released with the
 * last Error holding it, and that plain and fixed errors carry none.
 */
#include "util/error.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace kelto {
namespace {

struct Reason {
  std::string code;
  // Watched through a weak_ptr to show when the payload is destroyed.
  std::shared_ptr<int> tracked;
};

constexpr FixedError kBroken{"broken"};

TEST(ErrorPayload, TravelsThroughCopiesAndContextAndDiesWithTheLastCopy) {
  auto tracked = std::make_shared<int>(7);
  std::weak_ptr<int> watch = tracked;
  {
    Error err = Error::WithPayload(Reason{"taken", std::move(tracked)}, "name taken");
    EXPECT_EQ(err.message(), "name taken");
    Error wrapped = err.With("create");
    EXPECT_EQ(wrapped.message(), "create: name taken");
    ASSERT_NE(wrapped.payload<Reason>(), nullptr);
    EXPECT_EQ(wrapped.payload<Reason>()->code, "taken");
    // Another type reads as none.
    EXPECT_EQ(wrapped.payload<std::string>(), nullptr);
    EXPECT_FALSE(watch.expired());
  }
  // Nothing keeps a payload once its errors are gone.
  EXPECT_TRUE(watch.expired());
}

TEST(ErrorPayload, PlainAndFixedErrorsCarryNone) {
  EXPECT_EQ(Error("x").payload<Reason>(), nullptr);
  Error fixed = kBroken;
  EXPECT_EQ(fixed.payload<Reason>(), nullptr);
  // With adds context to the message yet Is still matches the original fixed error.
  EXPECT_TRUE(fixed.With("ctx").Is(kBroken));
}

}  // namespace
}  // namespace kelto
