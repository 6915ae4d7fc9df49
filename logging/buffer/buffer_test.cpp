#include "logging/buffer/buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "commons/testkit/fake_clock.h"

namespace logging::buffer {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock::time_point;

using commons::testkit::FakeClock;

LocalLanternLogEvent Event(std::string data, Wall at) {
  return {std::move(data), at};
}

std::unique_ptr<LocalLanternClientBuffer> Make(FakeClock& fc, size_t size = kMaxCapacity) {
  auto made = NewLocalLanternClientBuffer(size, {fc.WallReader(), fc.MonotonicReader()});
  EXPECT_FALSE(made.err) << made.err.Text();
  return std::move(made.value);
}

TEST(BufferTest, CreationLimit) {
  EXPECT_FALSE(NewLocalLanternClientBuffer(10000).err);
  auto tooBig = NewLocalLanternClientBuffer(10001);
  ASSERT_TRUE(tooBig.err);
  EXPECT_EQ(tooBig.err.Text(), "buffer size can not be larger than 10000");
  EXPECT_EQ(tooBig.value, nullptr);
}

TEST(BufferTest, AppendBeyondCapacityFailsAndChangesNothing) {
  FakeClock fc;
  auto buf = Make(fc, 3);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(buf->AppendEvent(Event("x", fc.wall())));
  auto over = buf->AppendEvent(Event("y", fc.wall()));
  ASSERT_TRUE(over);
  EXPECT_EQ(over.Text(), "buffer is already at its max capacity: 3");
  EXPECT_EQ(buf->GetEvents().size(), 3u);

  auto full = Make(fc);
  for (size_t i = 0; i < kMaxCapacity; ++i) ASSERT_FALSE(full->AppendEvent(Event("x", fc.wall())));
  EXPECT_FALSE(full->ShouldSend(nullptr));
  auto next = Event("z", fc.wall());
  EXPECT_TRUE(full->ShouldSend(&next)) << "a full batch is due";
  EXPECT_EQ(full->AppendEvent(next).Text(), "buffer is already at its max capacity: 10000");
}

TEST(BufferTest, StoredFormAndMillisecondTruncation) {
  FakeClock fc;
  auto buf = Make(fc);
  const Wall at = Wall{} + 1999999999ns;  // 1970-01-01T00:00:01.999999999Z
  ASSERT_FALSE(buf->AppendEvent(Event("héllo", at)));
  ASSERT_FALSE(buf->AppendEvent(Event("before", Wall{} - 1500us)));
  auto events = buf->GetEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->Message, "héllo");
  EXPECT_EQ(events[0]->Timestamp, 1999);
  EXPECT_EQ(events[1]->Timestamp, -1) << "truncated towards zero";
}

// The size rule counts bytes plus 26 per event: a batch that would become
// exactly the limit is not due, one byte more is.
TEST(BufferTest, SizeLimitBoundary) {
  FakeClock fc;
  auto buf = Make(fc);
  const int64_t first = 1000000;  // counted as first + 26
  ASSERT_FALSE(buf->AppendEvent(Event(std::string(first, 'a'), fc.wall())));
  const int64_t room = kMaxBatchBytes - (first + 26) - 26;
  auto exact = Event(std::string(room, 'b'), fc.wall());
  auto over = Event(std::string(room + 1, 'b'), fc.wall());
  EXPECT_FALSE(buf->ShouldSend(&exact));
  EXPECT_TRUE(buf->ShouldSend(&over));
}

TEST(BufferTest, MultiByteLinesCountBytes) {
  FakeClock fc;
  auto buf = Make(fc);
  // 100 bytes of two-byte characters: 50 characters, counted as 126.
  std::string line;
  for (int i = 0; i < 50; ++i) line += "\xc3\xa9";
  const int64_t fill = kMaxBatchBytes - 126 - 26;
  ASSERT_FALSE(buf->AppendEvent(Event(line, fc.wall())));
  auto exact = Event(std::string(fill, 'x'), fc.wall());
  auto over = Event(std::string(fill + 1, 'x'), fc.wall());
  EXPECT_FALSE(buf->ShouldSend(&exact));
  EXPECT_TRUE(buf->ShouldSend(&over));
}

TEST(BufferTest, SpanOfTwentyFourHours) {
  FakeClock fc;
  auto buf = Make(fc);
  const Wall oldest = fc.wall();
  ASSERT_FALSE(buf->AppendEvent(Event("a", oldest)));
  auto atSpan = Event("b", oldest + 24h);
  auto pastSpan = Event("c", oldest + 24h + 1ns);
  EXPECT_FALSE(buf->ShouldSend(&atSpan));
  EXPECT_TRUE(buf->ShouldSend(&pastSpan));

  // After clearing, the empty list is never due on span; the next event
  // becomes the oldest.
  buf->ClearBuffer();
  auto late = Event("d", oldest + 48h);
  EXPECT_FALSE(buf->ShouldSend(&late));
  ASSERT_FALSE(buf->AppendEvent(late));
  auto withinNewSpan = Event("e", oldest + 60h);
  EXPECT_FALSE(buf->ShouldSend(&withinNewSpan));
}

TEST(BufferTest, StaleTimer) {
  FakeClock fc;
  auto buf = Make(fc);
  // The first call starts the timer.
  EXPECT_FALSE(buf->ShouldSend(nullptr));
  fc.Advance(4999ms);
  EXPECT_FALSE(buf->ShouldSend(nullptr));
  ASSERT_FALSE(buf->AppendEvent(Event("a", fc.wall())));
  EXPECT_FALSE(buf->ShouldSend(nullptr));
  fc.Advance(1ms);
  EXPECT_TRUE(buf->ShouldSend(nullptr)) << "ran out with an event held";
  EXPECT_FALSE(buf->ShouldSend(nullptr)) << "one running-out answers once";

  // Running out with nothing held answers no but still restarts the timer.
  buf->ClearBuffer();
  fc.Advance(5s);
  EXPECT_FALSE(buf->ShouldSend(nullptr));
  ASSERT_FALSE(buf->AppendEvent(Event("b", fc.wall())));
  fc.Advance(4s);
  EXPECT_FALSE(buf->ShouldSend(nullptr));
  fc.Advance(1s);
  // An event given to the call that sees the timer run out gets the timer's
  // answer, whatever the other rules would say.
  auto e = Event("c", fc.wall());
  EXPECT_TRUE(buf->ShouldSend(&e));
}

TEST(BufferTest, ClearingKeepsTheTimerRunning) {
  FakeClock fc;
  auto buf = Make(fc);
  auto e = Event("a", fc.wall());
  EXPECT_FALSE(buf->ShouldSend(&e));  // timer starts here
  ASSERT_FALSE(buf->AppendEvent(e));
  fc.Advance(3s);
  buf->ClearBuffer();
  ASSERT_FALSE(buf->AppendEvent(e));
  fc.Advance(2s);
  EXPECT_TRUE(buf->ShouldSend(nullptr)) << "clearing must not restart the timer";
}

TEST(BufferTest, GetEventsIsASnapshot) {
  FakeClock fc;
  auto buf = Make(fc);
  ASSERT_FALSE(buf->AppendEvent(Event("a", fc.wall())));
  auto snap = buf->GetEvents();
  buf->ClearBuffer();
  ASSERT_FALSE(buf->AppendEvent(Event("b", fc.wall())));
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0]->Message, "a");
  ASSERT_EQ(buf->GetEvents().size(), 1u);
  EXPECT_EQ(buf->GetEvents()[0]->Message, "b");
}

// Taking the events empties the buffer as clearing does: the byte count
// starts again and the list is as appended, in order.
TEST(BufferTest, TakeEventsEmptiesTheBuffer) {
  FakeClock fc;
  auto buf = Make(fc);
  const int64_t big = kMaxBatchBytes - 26 - 26 - 1;
  ASSERT_FALSE(buf->AppendEvent(Event("first", fc.wall())));
  ASSERT_FALSE(buf->AppendEvent(Event("second", fc.wall() + 1ms)));
  auto large = Event(std::string(big, 'x'), fc.wall());
  EXPECT_TRUE(buf->ShouldSend(&large));
  auto taken = buf->TakeEvents();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].Data, "first");
  EXPECT_EQ(taken[1].Data, "second");
  EXPECT_EQ(taken[1].Timestamp, fc.wall() + 1ms);
  EXPECT_TRUE(buf->GetEvents().empty());
  EXPECT_FALSE(buf->ShouldSend(&large));

  // The list handed back becomes the next batch's storage, emptied.
  auto reused = taken;
  reused.push_back(Event("stale", fc.wall()));
  ASSERT_FALSE(buf->AppendEvent(Event("third", fc.wall())));
  auto again = buf->TakeEvents(std::move(reused));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Data, "third");
  EXPECT_TRUE(buf->GetEvents().empty());

  auto calls = ToInputLogEvents(std::move(taken));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]->Message, "second");
  EXPECT_EQ(calls[1]->Timestamp, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     (fc.wall() + 1ms).time_since_epoch())
                                     .count());
}

}  // namespace
}  // namespace logging::buffer
