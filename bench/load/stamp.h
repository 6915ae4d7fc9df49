#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the load tool puts at the start of every payload it sends, so that
// the receiving side can tell who sent it, which one it was and when:
// "DDDDDDDD:SSSSSSSS:TTTTTTTTTTTTTTTT:" in hex (device index, sequence
// number, CLOCK_MONOTONIC nanoseconds), padded with dots to the payload size.
// Plain text, so that it passes unchanged through JSON records.
namespace benchload {

inline constexpr size_t kStampSize = 8 + 1 + 8 + 1 + 16 + 1;

struct Stamp {
  uint32_t device = 0;
  uint32_t seq = 0;
  uint64_t sentNs = 0;
  bool operator==(const Stamp&) const = default;
};

// Writes the stamp and the padding into out (size bytes, at least kStampSize).
void WriteStamp(const Stamp& s, char* out, size_t size);
std::string MakePayload(const Stamp& s, size_t size);
// Nothing for a payload that does not start with a well-formed stamp.
std::optional<Stamp> ReadStamp(std::string_view payload);

uint64_t MonotonicNs();

// Median and tail of a set of latencies (nanoseconds), in microseconds.
struct LatencySummary {
  size_t count = 0;
  double p50us = 0;
  double p99us = 0;
  double maxUs = 0;
};
LatencySummary Summarize(std::vector<uint64_t> latenciesNs);

// Compares what arrived with what was sent: sent[d] messages with sequence
// numbers 0..sent[d]-1 from device d. (device << 32 | seq) per arrival.
struct Tally {
  uint64_t expected = 0;
  uint64_t arrived = 0;     // arrivals of expected messages, once each
  uint64_t lost = 0;        // expected, never arrived
  uint64_t duplicated = 0;  // arrivals beyond the first of one message
  uint64_t unexpected = 0;  // arrivals of messages never sent
};
Tally Compare(const std::vector<uint32_t>& sent, std::vector<uint64_t> arrivals);

}  // namespace benchload
