/*
 * Tests which fields take a token, the bit stamping and text layout of UUIDVersion4, and
 * GetIdempotencyToken. The token tests use the system source and fake sources swapped in through
 * ScopedSource.
 */
#include "private/protocol/idempotency.h"

#include <gtest/gtest.h>

#include <set>

namespace kvo::protocol {
namespace {

struct Sample : record::Record {
  std::optional<std::string> Token;
  std::string Plain;
  std::optional<int64_t> Number;
  static const record::Type& StaticType() {
    static const record::Type t = record::make_type<Sample>(
        "Sample", std::nullopt,
        {record::member<&Sample::Token>("Token"), record::member<&Sample::Plain>("Plain"),
         record::member<&Sample::Number>("Number")});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

TEST(CanSetIdempotencyToken, OnlyEmptyTextFieldsThatAreMarked) {
  const record::Tags marked{{"idempotencyToken", "true"}};
  // A mark whose value is empty counts as no mark at all.
  const record::Tags empty_mark{{"idempotencyToken", ""}};
  Sample s;
  EXPECT_TRUE(CanSetIdempotencyToken(*s.field("Token"), marked));
  EXPECT_TRUE(CanSetIdempotencyToken(*s.field("Plain"), marked));
  EXPECT_FALSE(CanSetIdempotencyToken(*s.field("Number"), marked));
  EXPECT_FALSE(CanSetIdempotencyToken(*s.field("Token"), empty_mark));
  EXPECT_FALSE(CanSetIdempotencyToken(*s.field("Token"), {}));
  s.Token = "";  // present, even empty: keeps its value
  s.Plain = "x";
  EXPECT_FALSE(CanSetIdempotencyToken(*s.field("Token"), marked));
  EXPECT_FALSE(CanSetIdempotencyToken(*s.field("Plain"), marked));
}

TEST(UUIDVersion4, SetsVersionAndVariantBits) {
  std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(UUIDVersion4(zeros), "00000000-0000-4000-8000-000000000000");
  // UUIDVersion4 changes the caller's array, not only the text it returns.
  EXPECT_EQ(zeros[6], 0x40);
  EXPECT_EQ(zeros[8], 0x80);
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(UUIDVersion4(ones), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
  std::array<uint8_t, 16> seq;
  for (size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<uint8_t>(i * 17);
  // The bytes run 0x00, 0x11 and so on up to 0xFF. Byte 6 (0x66) becomes 0x46, and byte 8 (0x88)
  // already has the bits 10, so it stays as it is.
  EXPECT_EQ(UUIDVersion4(seq), "00112233-4455-4677-8899-AABBCCDDEEFF");
}

TEST(GetIdempotencyToken, FreshTokensInTheUUIDForm) {
  std::set<std::string> seen;
  // All 64 tokens must differ. Each must have dashes at 8, 13, 18 and 23, a 4 at 14, and 8, 9, A
  // or B at 19.
  for (int i = 0; i < 64; ++i) {
    auto t = GetIdempotencyToken();
    ASSERT_FALSE(t.err) << t.err.Text();
    const std::string& s = t.value;
    ASSERT_EQ(s.size(), 36u);
    for (size_t k = 0; k < s.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(s[k], '-');
      } else {
        EXPECT_TRUE((s[k] >= '0' && s[k] <= '9') || (s[k] >= 'A' && s[k] <= 'F')) << s;
      }
    }
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89AB").find(s[19]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Swaps a fake source in for one test and puts the previous source back when destroyed.
class ScopedSource {
 public:
  explicit ScopedSource(RandomSource s) : old_(SetTokenRandomSource(std::move(s))) {}
  ~ScopedSource() { SetTokenRandomSource(std::move(old_)); }

 private:
  RandomSource old_;
};

TEST(GetIdempotencyToken, ShortReadsAreCompleted) {
  int calls = 0;
  // Odd calls give one 0xAB byte and even calls fail; each success resets the failure count, so 16
  // bytes take 31 calls. Byte 6 becomes 0x4B, and byte 8 stays 0xAB.
  ScopedSource src([&](std::span<uint8_t> buf) -> ReadResult {
    ++calls;
    if (calls % 2 == 0) return {0, commons::errors::New("interrupted")};
    buf[0] = 0xAB;  // one byte per successful read
    return {1, {}};
  });
  auto t = GetIdempotencyToken();
  ASSERT_FALSE(t.err) << t.err.Text();
  EXPECT_EQ(t.value, "ABABABAB-ABAB-4BAB-ABAB-ABABABABABAB");
}

TEST(GetIdempotencyToken, BrokenSourceFailsInsteadOfGivingZeros) {
  // The first read asks for 16 bytes and gets 6; every later read asks for 10 and fails. After 8
  // such failures the error reports 6 of 16 along with the last error text.
  ScopedSource src([](std::span<uint8_t> buf) -> ReadResult {
    if (buf.size() > 10) {
      buf[0] = 1;
      return {6, {}};
    }
    return {0, commons::errors::New("source gone")};
  });
  auto t = GetIdempotencyToken();
  ASSERT_TRUE(t.err);
  EXPECT_NE(t.err.Text().find("6 of 16"), std::string::npos) << t.err.Text();
  EXPECT_NE(t.err.Text().find("source gone"), std::string::npos) << t.err.Text();
  EXPECT_TRUE(t.value.empty());
}

}  // namespace
}  // namespace kvo::protocol
