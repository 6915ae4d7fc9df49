// What one signature costs the sending thread: a form request of the size
// the credentials clients send, signed with a header and as a presigned URL.
#include <benchmark/benchmark.h>

#include <chrono>

#include "commons/http/message.h"
#include "kvo/credentials/credentials.h"
#include "kvo/signer/v4/v4.h"

namespace {

using namespace std::chrono_literals;

// A fixed signing time, so every iteration signs the same request at the same instant and the
// timings stay comparable.
const auto kTime = std::chrono::system_clock::from_time_t(1499159703);

// A form POST whose query repeats a key and holds escaped characters, and whose X-Foo value has
// inner and outer runs of spaces, so signing meets them on every iteration.
commons::http::HTTPRequest FormRequest() {
  commons::http::HTTPRequest req;
  req.method = "POST";
  req.url = commons::http::ParseURL("https://tkr.example.test/?b=2&a=3&a=1&c=a+b%2Bc~").value;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.header.Set("Content-Length", "36");
  req.header.Set("User-Agent", "agent/1.0");
  req.header.Set("X-Foo", "  x   y  ");
  return req;
}

void Sign(benchmark::State& state, std::chrono::nanoseconds expire) {
  auto signer = kvo::signer::v4::NewSigner(
      kvo::credentials::NewStaticCredentials("AKIDEXAMPLE", "secret", "token"));
  const commons::http::HTTPRequest base = FormRequest();
  auto body = std::make_shared<commons::http::BytesReader>("Action=AssumeRole&Version=2011-06-15");
  for (auto _ : state) {
    // Each iteration signs a fresh copy of base, so nothing an earlier signing left on the request
    // is seen by the next.
    commons::http::HTTPRequest req = base;
    auto got = signer->signWithBody(req, body, "tkr", "region-1", expire, kTime);
    benchmark::DoNotOptimize(got);
  }
}

// A zero expiry signs with a header and 90 seconds signs as a presigned URL.
void BM_SignHeader(benchmark::State& state) { Sign(state, 0ns); }
void BM_SignPresigned(benchmark::State& state) { Sign(state, 90s); }

BENCHMARK(BM_SignHeader);
BENCHMARK(BM_SignPresigned);

}  // namespace
