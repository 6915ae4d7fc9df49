#include "commons/text/format.h"

#include <cinttypes>
#include <cstdio>

#include "commons/text/strings.h"

namespace commons::text {
namespace {

struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

const char* KindName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kString: return "string";
    case Arg::Kind::kInt: return "int";
    case Arg::Kind::kUint: return "uint";
    case Arg::Kind::kBool: return "bool";
    case Arg::Kind::kFloat: return "float64";
    case Arg::Kind::kError: return "error";
    case Arg::Kind::kStrings: return "[]string";
    case Arg::Kind::kStringMap: return "map[string]string";
    case Arg::Kind::kBytes: return "[]uint8";
    case Arg::Kind::kDuration: return "time.Duration";
    case Arg::Kind::kTypeName: return "type";
    case Arg::Kind::kPointer: return "pointer";
    case Arg::Kind::kCustom: return "value";
  }
  return "value";
}

std::string Hex(std::span<const uint8_t> data, bool upper) {
  static const char* lower = "0123456789abcdef";
  static const char* upperDigits = "0123456789ABCDEF";
  const char* digits = upper ? upperDigits : lower;
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string UintText(uint64_t v, int base, bool upper) {
  char buf[32];
  const char* fmt = base == 16 ? (upper ? "%" PRIX64 : "%" PRIx64) : base == 8 ? "%" PRIo64 : "%" PRIu64;
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Pads a formatted value to the width; zero padding goes after any sign.
void Pad(std::string& out, std::string body, const Spec& spec, bool numeric) {
  const int len = static_cast<int>(body.size());
  if (spec.width <= len) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width - len);
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body, 0, signLen);
    out.append(fill, '0');
    out.append(body, signLen, std::string::npos);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string SignedText(int64_t v, const Spec& spec, int base) {
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits = UintText(mag, base, spec.verb == 'X');
  if (spec.sharp && base == 16) digits = (spec.verb == 'X' ? "0X" : "0x") + digits;
  if (v < 0) return "-" + digits;
  if (spec.plus) return "+" + digits;
  if (spec.space) return " " + digits;
  return digits;
}

std::string BadVerb(const Spec& spec, const Arg& a, const std::string& value) {
  std::string out = "%!";
  out += spec.verb;
  out += '(';
  out += KindName(a);
  out += '=';
  out += value;
  out += ')';
  return out;
}

std::string Truncate(std::string s, const Spec& spec) {
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < s.size()) s.resize(spec.precision);
  return s;
}

std::string ErrorText(const Arg& a) { return static_cast<const errors::Error*>(a.ptr())->Text(); }

std::string ListText(const Arg& a, const Spec& spec);

// The default text form of an argument (%v), used for bad-verb reports too.
std::string Default(const Arg& a, const Spec& spec) {
  switch (a.kind()) {
    case Arg::Kind::kString:
      return spec.sharp ? Quote(a.str()) : std::string(a.str());
    case Arg::Kind::kInt:
      return SignedText(a.i(), spec, 10);
    case Arg::Kind::kUint:
      return UintText(a.u(), 10, false);
    case Arg::Kind::kBool:
      return a.u() ? "true" : "false";
    case Arg::Kind::kFloat:
      return FormatFloat(a.f());
    case Arg::Kind::kError:
      return ErrorText(a);
    case Arg::Kind::kStrings:
    case Arg::Kind::kStringMap:
      return ListText(a, spec);
    case Arg::Kind::kBytes: {
      std::string out = spec.sharp ? "[]byte{" : "[";
      bool first = true;
      for (uint8_t b : a.bytes()) {
        if (!first) out += spec.sharp ? ", " : " ";
        first = false;
        out += spec.sharp ? "0x" + Hex(std::span(&b, 1), false) : std::to_string(b);
      }
      out += spec.sharp ? "}" : "]";
      return out;
    }
    case Arg::Kind::kDuration:
      return spec.sharp ? std::to_string(a.i()) : FormatDuration(std::chrono::nanoseconds(a.i()));
    case Arg::Kind::kTypeName:
      return std::string(a.str());
    case Arg::Kind::kPointer:
      return "0x" + UintText(reinterpret_cast<uintptr_t>(a.ptr()), 16, false);
    case Arg::Kind::kCustom:
      return spec.sharp ? a.CustomDetailed() : a.CustomText();
  }
  return {};
}

std::string ListText(const Arg& a, const Spec& spec) {
  std::string out = "[";
  bool first = true;
  auto item = [&](const std::string& s) {
    if (!first) out += ' ';
    first = false;
    out += spec.verb == 'q' || spec.sharp ? Quote(s) : s;
  };
  if (a.kind() == Arg::Kind::kStrings) {
    for (const auto& s : *static_cast<const std::vector<std::string>*>(a.ptr())) item(s);
  } else {
    out = "map[";
    for (const auto& [k, v] : *static_cast<const std::map<std::string, std::string>*>(a.ptr())) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + v;
    }
  }
  out += ']';
  return out;
}

void FormatOne(std::string& out, const Spec& spec, const Arg& a) {
  const Spec plain{};
  switch (spec.verb) {
    case 'v':
      Pad(out, Default(a, spec), spec, a.kind() == Arg::Kind::kInt || a.kind() == Arg::Kind::kUint);
      return;
    case 's':
      switch (a.kind()) {
        case Arg::Kind::kString:
        case Arg::Kind::kError:
        case Arg::Kind::kDuration:
        case Arg::Kind::kCustom:
        case Arg::Kind::kStrings:
        case Arg::Kind::kStringMap:
          Pad(out, Truncate(Default(a, plain), spec), spec, false);
          return;
        case Arg::Kind::kBytes:
          Pad(out,
              Truncate(std::string(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size()),
                       spec),
              spec, false);
          return;
        default:
          break;
      }
      break;
    case 'q':
      switch (a.kind()) {
        case Arg::Kind::kString:
          Pad(out, Quote(a.str()), spec, false);
          return;
        case Arg::Kind::kError:
          Pad(out, Quote(ErrorText(a)), spec, false);
          return;
        case Arg::Kind::kCustom:
          Pad(out, Quote(a.CustomText()), spec, false);
          return;
        case Arg::Kind::kBytes:
          Pad(out, Quote(std::string_view(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size())),
              spec, false);
          return;
        case Arg::Kind::kStrings:
          Pad(out, ListText(a, spec), spec, false);
          return;
        default:
          break;
      }
      break;
    case 'd':
      if (a.kind() == Arg::Kind::kInt || a.kind() == Arg::Kind::kDuration) {
        Pad(out, SignedText(a.i(), spec, 10), spec, true);
        return;
      }
      if (a.kind() == Arg::Kind::kUint) {
        Spec s = spec;
        Pad(out, (s.plus ? "+" : "") + UintText(a.u(), 10, false), spec, true);
        return;
      }
      if (a.kind() == Arg::Kind::kBytes) {
        Pad(out, Default(a, plain), spec, false);
        return;
      }
      break;
    case 'x':
    case 'X':
      if (a.kind() == Arg::Kind::kInt) {
        Pad(out, SignedText(a.i(), spec, 16), spec, true);
        return;
      }
      if (a.kind() == Arg::Kind::kUint) {
        Pad(out, (spec.sharp ? "0x" : "") + UintText(a.u(), 16, spec.verb == 'X'), spec, true);
        return;
      }
      if (a.kind() == Arg::Kind::kString) {
        Pad(out, Hex(std::span(reinterpret_cast<const uint8_t*>(a.str().data()), a.str().size()),
                     spec.verb == 'X'),
            spec, false);
        return;
      }
      if (a.kind() == Arg::Kind::kBytes) {
        Pad(out, Hex(a.bytes(), spec.verb == 'X'), spec, false);
        return;
      }
      break;
    case 't':
      if (a.kind() == Arg::Kind::kBool) {
        Pad(out, Default(a, plain), spec, false);
        return;
      }
      break;
    case 'p':
      if (a.kind() == Arg::Kind::kPointer) {
        Pad(out, Default(a, plain), spec, false);
        return;
      }
      break;
    case 'T':
      Pad(out, a.kind() == Arg::Kind::kTypeName ? std::string(a.str()) : KindName(a), spec, false);
      return;
    case 'f':
    case 'g':
    case 'e':
      if (a.kind() == Arg::Kind::kFloat) {
        char buf[64];
        char fmt[8] = {'%', '.', '*', spec.verb, 0};
        std::snprintf(buf, sizeof buf, fmt, spec.precision < 0 ? 6 : spec.precision, a.f());
        Pad(out, buf, spec, true);
        return;
      }
      break;
    default:
      break;
  }
  out += BadVerb(spec, a, Default(a, plain));
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '-') spec.minus = true;
      else if (c == '+') spec.plus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == '0') spec.zero = true;
      else if (c == ' ') spec.space = true;
      else break;
    }
    auto number = [&](int& into) {
      int v = 0;
      bool any = false;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        if (v < 1000000) v = v * 10 + (format[i] - '0');
        ++i;
        any = true;
      }
      if (any) into = v;
    };
    number(spec.width);
    if (i < n && format[i] == '.') {
      ++i;
      spec.precision = 0;
      number(spec.precision);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, spec, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k != next) out += ", ";
      out += KindName(args[k]);
      out += '=';
      out += Default(args[k], Spec{});
    }
    out += ')';
  }
  return out;
}

}  // namespace commons::text
