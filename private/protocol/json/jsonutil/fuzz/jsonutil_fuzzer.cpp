// Arbitrary bytes as a JSON reply body: read as a document and into records
// of every shape. A document read back from its own compact form is the
// same; a body that is no document fills no record; a record filled from a
// body is written and read again to the same document; a quote of a
// document keeps to its bound.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commons/testkit/fuzz_check.h"
#include "commons/text/json.h"
#include "private/protocol/json/jsonutil/jsonutil.h"
#include "private/protocol/json/jsonutil/records_test.h"

namespace {

using namespace kvo::protocol::jsonutil;
using commons::testkit::Check;

void CheckDocument(const nlohmann::json& doc) {
  std::string compact;
  Check(!commons::text::AppendJSONDocument(compact, doc, {}), "a read document can be written");
  auto again = commons::text::ReadJSONValue(compact);
  Check(!again.err && again.value == doc, "a document reads back from its compact form");
  constexpr size_t kBound = 16;
  Check(QuoteJSON(doc, kBound).size() <= kBound + 3, "a quote keeps to its bound");
}

// A record filled from the body, written and read into a fresh one, is
// written the same way: nothing read is lost or changed on the way out.
template <class R>
void CheckRecord(std::string_view body, bool parsed) {
  R first;
  if (UnmarshalJSON(first, body)) return;
  Check(parsed || body.empty(), "only a document fills a record");
  auto built = BuildJSON(&first);
  Check(!built.err, "a filled record can be written");
  R second;
  Check(!UnmarshalJSON(second, built.value), "a written record reads back");
  auto rebuilt = BuildJSON(&second);
  Check(!rebuilt.err, "a record read back can be written");
  const auto a = commons::text::ReadJSONValue(built.value.empty() ? "null" : built.value);
  const auto b = commons::text::ReadJSONValue(rebuilt.value.empty() ? "null" : rebuilt.value);
  Check(!a.err && !b.err && a.value == b.value, "a written record reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto doc = commons::text::ReadJSONValue(body);
  if (!doc.err) CheckDocument(doc.value);
  CheckRecord<testing::Kinds>(body, !doc.err);
  CheckRecord<testing::Put>(body, !doc.err);
  CheckRecord<testing::WithPayload>(body, !doc.err);
  return 0;
}
