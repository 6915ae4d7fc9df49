#include "commons/http/escape.h"

#include <array>

namespace commons::http {
namespace {

using Table = std::array<bool, 256>;

constexpr Table Keep(std::string_view extra) {
  Table t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-._~")) t[static_cast<unsigned char>(c)] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr Table kURLBytes = Keep("/:@$&+,;=");
constexpr Table kUnreservedAndSlashBytes = Keep("/");
constexpr Table kUnreservedBytes = Keep("");

const Table& TableOf(PathEscaping mode) {
  switch (mode) {
    case PathEscaping::kURL:
      return kURLBytes;
    case PathEscaping::kUnreservedAndSlash:
      return kUnreservedAndSlashBytes;
    case PathEscaping::kUnreserved:
      break;
  }
  return kUnreservedBytes;
}

}  // namespace

std::string EscapePath(std::string_view path, PathEscaping mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const Table& keep = TableOf(mode);
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (keep[b]) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

bool KeptInPath(unsigned char byte, PathEscaping mode) {
  return TableOf(mode)[byte];
}

}  // namespace commons::http
