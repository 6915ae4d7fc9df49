// Decoding and encoding a PUBLISH with a 100-byte payload, the gateway's
// common case. items_per_second is packets per second on one core.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "libs/mqttcodec/mqttcodec.h"

namespace {

using namespace mqttcodec;

const std::string kPayload(100, 'v');

Publish Sample() {
  return Publish{
      .qos = 1, .topic = "sensors/dev1/temp", .packet_id = 42, .payload = AsBytes(kPayload)};
}

std::vector<uint8_t> SampleWire() {
  std::vector<uint8_t> wire;
  if (Encode(Sample(), wire)) std::abort();
  return wire;
}

void BM_DecodePublish(benchmark::State& state) {
  const std::vector<uint8_t> wire = SampleWire();
  for (auto _ : state) {
    PacketResult r = DecodePacket(wire);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_DecodePublish);

// The I/O thread's path: a chunk of 64 packets through the stream decoder,
// each decoded in place.
void BM_StreamDecodePublish(benchmark::State& state) {
  std::vector<uint8_t> chunk;
  constexpr int kPerChunk = 64;
  for (int i = 0; i < kPerChunk; ++i) {
    if (Encode(Sample(), chunk)) std::abort();
  }
  StreamDecoder decoder([](const FixedHeader&) { return Admission::AcceptUpTo(65536); });
  for (auto _ : state) {
    Bytes rest = chunk;
    while (!rest.empty()) {
      StreamDecoder::Step step = decoder.Feed(rest);
      rest = rest.subspan(step.consumed);
      DecodeResult r = decoder.Decode();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPerChunk);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_StreamDecodePublish);

// Appending to a reused output buffer, as a connection's output buffer is.
void BM_EncodePublish(benchmark::State& state) {
  const Packet packet = Sample();
  std::vector<uint8_t> out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    Error err = Encode(packet, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodePublish);

// Header only, for a scatter write with the payload from its own buffer.
void BM_EncodePublishHeader(benchmark::State& state) {
  const Publish publish = Sample();
  std::vector<uint8_t> out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    Error err = EncodePublishHeader(publish, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePublishHeader);

}  // namespace
