/*
 * Checks that stamps round-trip, that malformed stamps are refused, and that the comparison and
 * percentile arithmetic match worked numbers.
 */
#include "bench/load/stamp.h"

#include <gtest/gtest.h>

namespace benchload {
namespace {

TEST(Stamp, RoundTripsAtAnySize) {
  // The seq and sentNs values fill all 8 and all 16 digits.
  const Stamp s{0x1234, 0xfffffffe, 0x0123456789abcdefull};
  // Sizes 0 and kStampSize both yield a bare 35-byte stamp.
  for (size_t size : {size_t{0}, kStampSize, size_t{100}, size_t{4096}}) {
    const std::string p = MakePayload(s, size);
    EXPECT_EQ(p.size(), std::max(size, kStampSize));
    EXPECT_EQ(ReadStamp(p), s) << size;
  }
}

TEST(Stamp, RefusesWhatIsNotAStamp) {
  const std::string good = MakePayload(Stamp{1, 2, 3}, 64);
  const std::string cases[] = {
      "",
      good.substr(0, kStampSize - 1),         // cut short
      "0000000g:00000002:0000000000000003:",  // not hex
      "00000001-00000002:0000000000000003:",  // wrong separator
      "0000000A:00000002:0000000000000003:",  // upper case is not written
  };
  for (const auto& c : cases) EXPECT_FALSE(ReadStamp(c).has_value()) << c;
}

TEST(Compare, CountsLostDuplicatedAndUnexpected) {
  auto id = [](uint64_t d, uint64_t s) { return d << 32 | s; };
  // Device 0 sent 3, device 1 sent 2.
  const std::vector<uint32_t> sent = {3, 2};
  // Sorted, the ids run (0,0), (0,2), (0,2), (1,0), (1,1), (1,2), (2,0): four arrived, one
  // duplicate, and (1,2) plus (2,0) fall outside sent.
  const Tally t =
      Compare(sent, {id(0, 0), id(0, 2), id(0, 2), id(1, 1), id(1, 0), id(1, 2), id(2, 0)});
  EXPECT_EQ(t.expected, 5u);
  EXPECT_EQ(t.arrived, 4u);  // (0,1) never came
  EXPECT_EQ(t.lost, 1u);
  EXPECT_EQ(t.duplicated, 1u);  // (0,2) twice
  EXPECT_EQ(t.unexpected, 2u);  // (1,2) and device 2 were never sent
}

TEST(Summarize, PicksMedianAndTail) {
  std::vector<uint64_t> ns;
  for (uint64_t i = 1; i <= 1000; ++i) ns.push_back(i * 1000);  // 1..1000 us
  const auto s = Summarize(ns);
  EXPECT_EQ(s.count, 1000u);
  // Index 500 holds 501000 ns, and index 990 holds 991000 ns.
  EXPECT_DOUBLE_EQ(s.p50us, 501);
  EXPECT_DOUBLE_EQ(s.p99us, 991);
  EXPECT_DOUBLE_EQ(s.maxUs, 1000);
  EXPECT_EQ(Summarize({}).count, 0u);
}

}  // namespace
}  // namespace benchload
