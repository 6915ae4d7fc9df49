/*
 * Checks Error's three behaviours: an absent error is false and reads "<nil>", equality is
 * identity of the shared detail rather than of its text, and As<T>() reaches only a detail of that
 * kind.
 */
#include "commons/errors/errors.h"

#include <gtest/gtest.h>

namespace commons::errors {
namespace {

struct Coded final : Detail {
  std::string Text() const override { return "coded"; }
  int code = 7;
};

TEST(ErrorTest, AbsentErrorIsFalseAndReadsNil) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "<nil>");
}

TEST(ErrorTest, NewCarriesItsMessageAndCopiesAreTheSameValue) {
  Error e = New("boom");
  Error copy = e;
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "boom");
  EXPECT_EQ(copy, e);
  // The same text from a second New call is a second detail, so the errors are unequal.
  EXPECT_FALSE(New("boom") == e) << "equality is identity, not text";
}

TEST(ErrorTest, AsReachesTheRicherKindOnly) {
  Error e(std::make_shared<Coded>());
  ASSERT_NE(e.As<Coded>(), nullptr);
  EXPECT_EQ(e.As<Coded>()->code, 7);
  EXPECT_EQ(New("x").As<Coded>(), nullptr);
}

}  // namespace
}  // namespace commons::errors
