/*
 * Writes and reads the fixed-width hex stamp at a fixed set of offsets, and turns latency samples
 * or arrival ids into summaries for the load tool.
 */
#include "bench/load/stamp.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "commons/text/strings.h"

namespace benchload {
namespace {

void PutHex(char* out, uint64_t v, int digits) {
  // Fills from the last position backwards, shifting v right four bits per digit, so the first
  // digit is the most significant.
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[i] = commons::text::HexDigit(v);
}

// Only the digits WriteStamp writes: lower case.
bool GetHex(std::string_view s, uint64_t& v) {
  v = 0;
  for (char c : s) {
    const int d = commons::text::HexDigitValue(c);
    // Mapping the value back and comparing it with the character refuses any spelling of a digit
    // that PutHex would not write.
    if (d < 0 || commons::text::HexDigit(d) != c) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

}  // namespace

void WriteStamp(const Stamp& s, char* out, size_t size) {
  if (size < kStampSize) return;
  PutHex(out, s.device, 8);
  out[8] = ':';
  PutHex(out + 9, s.seq, 8);
  out[17] = ':';
  PutHex(out + 18, s.sentNs, 16);
  out[34] = ':';
  // Fields end at offsets 8, 17 and 34, so the padding starts at kStampSize, which is 35.
  std::memset(out + kStampSize, '.', size - kStampSize);
}

std::string MakePayload(const Stamp& s, size_t size) {
  // A size below kStampSize is raised to it; size 0 gives 35 bytes with no padding.
  std::string out(std::max(size, kStampSize), '.');
  WriteStamp(s, out.data(), out.size());
  return out;
}

std::optional<Stamp> ReadStamp(std::string_view p) {
  if (p.size() < kStampSize || p[8] != ':' || p[17] != ':' || p[34] != ':') return std::nullopt;
  uint64_t device, seq, sent;
  if (!GetHex(p.substr(0, 8), device) || !GetHex(p.substr(9, 8), seq) ||
      !GetHex(p.substr(18, 16), sent)) {
    return std::nullopt;
  }
  return Stamp{static_cast<uint32_t>(device), static_cast<uint32_t>(seq), sent};
}

uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

LatencySummary Summarize(std::vector<uint64_t> ns) {
  LatencySummary s;
  s.count = ns.size();
  if (ns.empty()) return s;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    // Index floor(q·n), capped at n-1: with 1000 samples, p50 reads index 500 and p99 reads index
    // 990.
    const size_t i =
        std::min(ns.size() - 1, static_cast<size_t>(q * static_cast<double>(ns.size())));
    return static_cast<double>(ns[i]) / 1000.0;
  };
  s.p50us = at(0.50);
  s.p99us = at(0.99);
  s.maxUs = static_cast<double>(ns.back()) / 1000.0;
  return s;
}

Tally Compare(const std::vector<uint32_t>& sent, std::vector<uint64_t> arrivals) {
  Tally t;
  for (uint32_t n : sent) t.expected += n;
  std::sort(arrivals.begin(), arrivals.end());
  for (size_t i = 0; i < arrivals.size(); ++i) {
    const uint64_t a = arrivals[i];
    const uint64_t device = a >> 32;
    const uint64_t seq = a & 0xffffffffu;
    // After sorting, equal ids sit side by side. The range test comes first, so every copy of an
    // unsent id counts as unexpected; each valid id counts once in arrived, which keeps lost from
    // going below zero.
    if (device >= sent.size() || seq >= sent[device]) {
      ++t.unexpected;
    } else if (i > 0 && arrivals[i - 1] == a) {
      ++t.duplicated;
    } else {
      ++t.arrived;
    }
  }
  t.lost = t.expected - t.arrived;
  return t;
}

}  // namespace benchload
