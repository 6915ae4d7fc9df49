/*
 * Fuzzes decoding alone with arbitrary bytes: any input may be refused, but the trap fires if a
 * refusal comes with empty error text.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "group/config/groupconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto [config, err] = group::config::DecodeGroupConfig(document);
  if (err && err.Text().empty()) __builtin_trap();  // every refusal says why
  return 0;
}
