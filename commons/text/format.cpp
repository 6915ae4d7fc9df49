/*
 * Implements FormatArgs, which scans the format for "%", parses each directive's flags, width,
 * precision and verb into a Directive, and hands it with the next argument to FormatOne. FormatOne
 * picks the text for each verb and argument kind, Default gives the %v form, and Pad applies width
 * and alignment. A verb that fits no kind, a missing or extra argument, or a trailing "%" becomes
 * a "%!" report in the output.
 */
#include "commons/text/format.h"

#include <cinttypes>
#include <cstdio>

#include "commons/text/strings.h"

namespace commons::text {
namespace {

// One directive of a format text: the flags, width, precision and verb
// after a "%".
struct Directive {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// The kind names printed by %T and inside "%!" reports. The final return covers a value outside
// the enum.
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

// Digits only, with no sign or prefix. 32 bytes hold the longest case: 22 octal digits of a 64-bit
// value plus the terminator.
std::string UintText(uint64_t v, int base, bool upper) {
  char buf[32];
  const char* fmt = base == 16 ? (upper ? "%" PRIX64 : "%" PRIx64) : base == 8 ? "%" PRIo64 : "%" PRIu64;
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Pads a formatted value to the width; zero padding goes after any sign.
void Pad(std::string& out, std::string body, const Directive& d, bool numeric) {
  const int len = static_cast<int>(body.size());
  // A width of -1 (none given) or one no larger than the body leaves the body as it is.
  if (d.width <= len) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(d.width - len);
  // Left alignment wins over zero padding when both flags are given.
  if (d.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (d.zero && numeric) {
    // For "%05d" with -42, the body is "-42" and the fill is 2, so the sign comes first, then
    // "00", then "42", giving "-0042".
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body, 0, signLen);
    out.append(fill, '0');
    out.append(body, signLen, std::string::npos);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string SignedText(int64_t v, const Directive& d, int base) {
  // The magnitude is taken in unsigned arithmetic, so the most negative int64 also gets its
  // digits.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits = UintText(mag, base, d.verb == 'X');
  // The prefix goes on the digits before the sign, so %#x of -255 gives "-0xff".
  if (d.sharp && base == 16) digits = (d.verb == 'X' ? "0X" : "0x") + digits;
  if (v < 0) return "-" + digits;
  // For non-negative values a "+" flag wins over " ".
  if (d.plus) return "+" + digits;
  if (d.space) return " " + digits;
  return digits;
}

// Format("%t", 5) gives "%!t(int=5)": the verb, the kind name, then the value in its plain %v
// form.
std::string BadVerb(const Directive& d, const Arg& a, const std::string& value) {
  std::string out = "%!";
  out += d.verb;
  out += '(';
  out += KindName(a);
  out += '=';
  out += value;
  out += ')';
  return out;
}

std::string Truncate(std::string s, const Directive& d) {
  // Precision counts bytes, so "%.2s" of "abcd" gives "ab". A precision of -1 means none was
  // given.
  if (d.precision >= 0 && static_cast<size_t>(d.precision) < s.size()) s.resize(d.precision);
  return s;
}

// Only for kError, whose pointer is the errors::Error the Arg was built from.
std::string ErrorText(const Arg& a) { return static_cast<const errors::Error*>(a.ptr())->Text(); }

std::string ListText(const Arg& a, const Directive& d);

// The default text form of an argument (%v), used for bad-verb reports too.
std::string Default(const Arg& a, const Directive& d) {
  switch (a.kind()) {
    case Arg::Kind::kString:
      // %#v quotes a string; plain %v writes it as it is.
      return d.sharp ? Quote(a.str()) : std::string(a.str());
    case Arg::Kind::kInt:
      return SignedText(a.i(), d, 10);
    case Arg::Kind::kUint:
      return UintText(a.u(), 10, false);
    case Arg::Kind::kBool:
      // A bool is kept in Arg's unsigned slot.
      return a.u() ? "true" : "false";
    case Arg::Kind::kFloat:
      return FormatFloat(a.f());
    case Arg::Kind::kError:
      return ErrorText(a);
    case Arg::Kind::kStrings:
    case Arg::Kind::kStringMap:
      return ListText(a, d);
    case Arg::Kind::kBytes: {
      // Under %v, bytes 1 and 255 give "[1 255]". Under %#v, each byte is written as "0x" plus two
      // hex digits, joined by ", " inside "[]byte{...}".
      std::string out = d.sharp ? "[]byte{" : "[";
      bool first = true;
      for (uint8_t b : a.bytes()) {
        if (!first) out += d.sharp ? ", " : " ";
        first = false;
        if (d.sharp) {
          out += "0x";
          AppendHex(out, b, 2);
        } else {
          out += std::to_string(b);
        }
      }
      out += d.sharp ? "}" : "]";
      return out;
    }
    case Arg::Kind::kDuration:
      // %#v of a duration writes its count of nanoseconds rather than the duration text.
      return d.sharp ? std::to_string(a.i()) : FormatDuration(std::chrono::nanoseconds(a.i()));
    case Arg::Kind::kTypeName:
      return std::string(a.str());
    case Arg::Kind::kPointer:
      return "0x" + UintText(reinterpret_cast<uintptr_t>(a.ptr()), 16, false);
    case Arg::Kind::kCustom:
      return d.sharp ? a.CustomDetailed() : a.CustomText();
  }
  return {};
}

// A string list is written "[a b]", with items quoted under %q or %#v. A map is written "map[k:v
// ...]" in the map's sorted key order and never quoted.
std::string ListText(const Arg& a, const Directive& d) {
  std::string out = "[";
  bool first = true;
  auto item = [&](const std::string& s) {
    if (!first) out += ' ';
    first = false;
    out += d.verb == 'q' || d.sharp ? Quote(s) : s;
  };
  if (a.kind() == Arg::Kind::kStrings) {
    for (const auto& s : *static_cast<const std::vector<std::string>*>(a.ptr())) item(s);
  } else {
    // Replaces the opening bracket so that a map starts with "map[".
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

void FormatOne(std::string& out, const Directive& d, const Arg& a) {
  // An empty directive, for the cases where the argument's text must not depend on the flags;
  // padding still uses d.
  const Directive plain{};
  switch (d.verb) {
    case 'v':
      // Only integers are padded with zeros. The flags reach Default, so %+v of 5 gives "+5".
      Pad(out, Default(a, d), d, a.kind() == Arg::Kind::kInt || a.kind() == Arg::Kind::kUint);
      return;
    case 's':
      switch (a.kind()) {
        case Arg::Kind::kString:
        case Arg::Kind::kError:
        case Arg::Kind::kDuration:
        case Arg::Kind::kCustom:
        case Arg::Kind::kStrings:
        case Arg::Kind::kStringMap:
          // For an error whose text is "timeout", "%.3s" gives "tim".
          Pad(out, Truncate(Default(a, plain), d), d, false);
          return;
        case Arg::Kind::kBytes:
          Pad(out,
              Truncate(
                  std::string(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size()),
                  d),
              d, false);
          return;
        default:
          break;
      }
      break;
    case 'q':
      switch (a.kind()) {
        case Arg::Kind::kString:
          // Quoting happens before padding, so the width counts the quotes too.
          Pad(out, Quote(a.str()), d, false);
          return;
        case Arg::Kind::kError:
          Pad(out, Quote(ErrorText(a)), d, false);
          return;
        case Arg::Kind::kCustom:
          Pad(out, Quote(a.CustomText()), d, false);
          return;
        case Arg::Kind::kBytes:
          Pad(out,
              Quote(std::string_view(reinterpret_cast<const char*>(a.bytes().data()),
                                     a.bytes().size())),
              d, false);
          return;
        case Arg::Kind::kStrings:
          // Only a string list has a %q form; a map falls through to a bad-verb report.
          Pad(out, ListText(a, d), d, false);
          return;
        default:
          break;
      }
      break;
    case 'd':
      // A duration under %d gives its nanoseconds as a signed decimal number.
      if (a.kind() == Arg::Kind::kInt || a.kind() == Arg::Kind::kDuration) {
        Pad(out, SignedText(a.i(), d, 10), d, true);
        return;
      }
      if (a.kind() == Arg::Kind::kUint) {
        Directive s = d;
        // An unsigned value can take a "+" sign but never a space.
        Pad(out, (s.plus ? "+" : "") + UintText(a.u(), 10, false), d, true);
        return;
      }
      if (a.kind() == Arg::Kind::kBytes) {
        // %d of bytes gives the same "[1 2 3]" form as %v.
        Pad(out, Default(a, plain), d, false);
        return;
      }
      break;
    case 'x':
    case 'X': {
      const HexCase letters = d.verb == 'X' ? HexCase::kUpper : HexCase::kLower;
      if (a.kind() == Arg::Kind::kInt) {
        // A negative int prints a minus and its magnitude in hex, so -255 gives "-ff" rather than
        // its two's complement.
        Pad(out, SignedText(a.i(), d, 16), d, true);
        return;
      }
      if (a.kind() == Arg::Kind::kUint) {
        // Unsigned values ignore "+" and " " here, and "#" adds "0x".
        Pad(out, (d.sharp ? "0x" : "") + UintText(a.u(), 16, d.verb == 'X'), d, true);
        return;
      }
      if (a.kind() == Arg::Kind::kString) {
        // Strings and bytes under %x are hex-encoded byte by byte. Only the width applies to them.
        Pad(out, HexEncode(a.str(), letters), d, false);
        return;
      }
      if (a.kind() == Arg::Kind::kBytes) {
        const std::span<const uint8_t> bytes = a.bytes();
        Pad(out, HexEncode({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, letters), d,
            false);
        return;
      }
      break;
    }
    case 't':
      if (a.kind() == Arg::Kind::kBool) {
        Pad(out, Default(a, plain), d, false);
        return;
      }
      break;
    case 'p':
      if (a.kind() == Arg::Kind::kPointer) {
        Pad(out, Default(a, plain), d, false);
        return;
      }
      break;
    case 'T':
      // %T never makes a bad-verb report: any argument gives its kind name, or the given name for
      // a TypeName.
      Pad(out, a.kind() == Arg::Kind::kTypeName ? std::string(a.str()) : KindName(a), d, false);
      return;
    case 'f':
    case 'g':
    case 'e':
      if (a.kind() == Arg::Kind::kFloat) {
        char buf[64];
        // Builds "%.*f", "%.*g" or "%.*e", so only the precision reaches snprintf, defaulting to
        // 6. The other flags affect padding only.
        char fmt[8] = {'%', '.', '*', d.verb, 0};
        std::snprintf(buf, sizeof buf, fmt, d.precision < 0 ? 6 : d.precision, a.f());
        Pad(out, buf, d, true);
        return;
      }
      break;
    default:
      break;
  }
  // Every verb and kind pair not handled above ends here, including unknown verbs.
  out += BadVerb(d, a, Default(a, plain));
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  // Reserves room for the literal text plus about 16 bytes per argument; this only saves
  // reallocations.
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
    // A "%" at the very end has no verb.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Directive d;
    // Flags may repeat and come in any order; they stop at the first other character.
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '-') d.minus = true;
      else if (c == '+') d.plus = true;
      else if (c == '#') d.sharp = true;
      else if (c == '0') d.zero = true;
      else if (c == ' ') d.space = true;
      else break;
    }
    auto number = [&](int& into) {
      int v = 0;
      bool any = false;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        // Digits stop adding once the value reaches a million, so a long run of digits cannot
        // overflow int; the value stays under ten million.
        if (v < 1000000) v = v * 10 + (format[i] - '0');
        ++i;
        any = true;
      }
      if (any) into = v;
    };
    number(d.width);
    if (i < n && format[i] == '.') {
      ++i;
      // A "." with no digits means precision 0, so "%.s" prints nothing of a string.
      d.precision = 0;
      number(d.precision);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    d.verb = format[i++];
    // "%%" writes one percent and takes no argument, even with flags or a width in between.
    if (d.verb == '%') {
      out += '%';
      continue;
    }
    // Format("%d %d", 1) gives "1 %!d(MISSING)": the directive is reported and no argument is
    // read.
    if (next >= args.size()) {
      out += "%!";
      out += d.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, d, args[next++]);
  }
  // Format("%d", 1, "a") gives "1%!(EXTRA string=a)", with the leftover arguments joined by ", ".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k != next) out += ", ";
      out += KindName(args[k]);
      out += '=';
      out += Default(args[k], Directive{});
    }
    out += ')';
  }
  return out;
}

}  // namespace commons::text
