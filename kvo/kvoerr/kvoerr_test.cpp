/*
 * Unit tests for the kvoerr error values: the SprintError layout table, New with and without a
 * cause, how OrigErr regroups batched causes, and how a request failure places its status line and
 * forwards code and causes.
 */
#include "kvo/kvoerr/kvoerr.h"

#include <gtest/gtest.h>

namespace kvo::kvoerr {
namespace {

using Err = commons::errors::Error;

TEST(SprintError, Layout) {
  struct Case {
    std::string code, message, extra;
    Err cause;
    std::string want;
  };
  // Covers empty code and message, which still give ": ", an extra line indented by a tab, and a
  // cause whose multi-line text is copied unchanged.
  const Case cases[] = {
      {"RequestError", "send request failed", "", {}, "RequestError: send request failed"},
      {"", "", "", {}, ": "},
      {"C", "m", "status code: 404, request id: ", {}, "C: m\n\tstatus code: 404, request id: "},
      {"C", "m", "", commons::errors::New("boom"), "C: m\ncaused by: boom"},
      {"C", "m", "x", commons::errors::New("a\nb"), "C: m\n\tx\ncaused by: a\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SprintError(c.code, c.message, c.extra, c.cause), c.want) << c.want;
  }
}

TEST(New, WithoutCause) {
  Err e = New("RequestError", "send request failed");
  const auto* k = e.As<Error>();
  ASSERT_NE(k, nullptr);
  // With no cause the text is only code and message.
  EXPECT_EQ(e.Text(), "RequestError: send request failed");
  EXPECT_EQ(k->Code(), "RequestError");
  EXPECT_EQ(k->Message(), "send request failed");
  EXPECT_FALSE(k->OrigErr());
  EXPECT_EQ(CodeOf(e), "RequestError");
  // An error built outside kvoerr has no code.
  EXPECT_EQ(CodeOf(commons::errors::New("plain")), "");
}

TEST(New, OneCauseIsReturnedItself) {
  Err cause = commons::errors::New("dial failed\nsecond line");
  Err e = New("RequestError", "send request failed", cause);
  // A single cause is handed back itself rather than wrapped in a batch.
  EXPECT_TRUE(e.As<Error>()->OrigErr() == cause);
  EXPECT_EQ(e.Text(), "RequestError: send request failed\ncaused by: dial failed\nsecond line");
}

TEST(BatchedErrors, PlainCauses) {
  const std::vector<Err> causes = {commons::errors::New("a"), commons::errors::New("b"),
                                   commons::errors::New("c")};
  Err e = NewBatchedErrors("Outer", "outer message", causes);
  // All three causes print under one "caused by:", one per line.
  EXPECT_EQ(e.Text(), "Outer: outer message\ncaused by: a\nb\nc");
  const auto* b = e.As<BatchedErrors>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->OrigErrs(), causes);

  // No cause is a kvoerr error, so OrigErr builds the generic batch over all three.
  Err orig = b->OrigErr();
  const auto* ob = orig.As<BatchedErrors>();
  ASSERT_NE(ob, nullptr);
  EXPECT_EQ(ob->Code(), "BatchedErrors");
  EXPECT_EQ(ob->Message(), "multiple errors occurred");
  EXPECT_EQ(ob->OrigErrs(), causes);
}

TEST(BatchedErrors, FirstCauseOfOwnKindLendsCodeAndMessage) {
  // The first cause's own cause, "dropped", is expected to vanish from the regrouped error.
  Err first = New("First", "first message", commons::errors::New("dropped"));
  Err second = commons::errors::New("second");
  Err third = New("Third", "third message");
  Err e = NewBatchedErrors("Outer", "m", {first, second, third});
  Err orig = e.As<Error>()->OrigErr();
  const auto* ob = orig.As<BatchedErrors>();
  ASSERT_NE(ob, nullptr);
  EXPECT_EQ(ob->Code(), "First");
  EXPECT_EQ(ob->Message(), "first message");
  EXPECT_EQ(ob->OrigErrs(), (std::vector<Err>{second, third}));
  // The regrouped text lists second, then third in its full code and message form.
  EXPECT_EQ(orig.Text(), "First: first message\ncaused by: second\nThird: third message");
}

TEST(RequestFailure, StatusLineBetweenMessageAndCause) {
  Err plain = New("NotFound", "no such group");
  // An empty request id still prints its label.
  Err f = NewRequestFailure(plain, 404, "");
  const auto* rf = f.As<RequestFailure>();
  ASSERT_NE(rf, nullptr);
  EXPECT_EQ(f.Text(), "NotFound: no such group\n\tstatus code: 404, request id: ");
  EXPECT_EQ(rf->StatusCode(), 404);
  EXPECT_EQ(rf->RequestID(), "");
  EXPECT_EQ(rf->Code(), "NotFound");
  EXPECT_EQ(CodeOf(f), "NotFound");

  Err cause = commons::errors::New("eof");
  Err g = NewRequestFailure(New("SerializationError", "failed decoding", cause), 500, "r-1");
  EXPECT_EQ(g.Text(),
            "SerializationError: failed decoding\n\tstatus code: 500, request id: r-1\n"
            "caused by: eof");
  // OrigErr passes through the wrapped error to that error's own cause.
  EXPECT_TRUE(g.As<Error>()->OrigErr() == cause);
  // One-cause failures list that cause; batched ones list their causes.
  EXPECT_EQ(g.As<BatchedErrors>()->OrigErrs(), std::vector<Err>{cause});
  const std::vector<Err> many = {commons::errors::New("x"), commons::errors::New("y")};
  // A batched wrapped error lends its whole cause list.
  Err h = NewRequestFailure(NewBatchedErrors("B", "m", many), 400, "r-2");
  EXPECT_EQ(h.As<BatchedErrors>()->OrigErrs(), many);
}

}  // namespace
}  // namespace kvo::kvoerr
