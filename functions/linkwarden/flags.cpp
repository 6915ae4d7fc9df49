/*
 * Parses the gateway's command line into a CommandLine. ParseCommandLine walks the arguments,
 * accepts only the mqtt port option and help, and passes each value to ParseInteger, which turns
 * an integer literal into an int64_t or reports a syntax or range error. Any failure, and help,
 * sets exit with a complaint that ends in the Usage text.
 */
#include "functions/linkwarden/flags.h"

#include <limits>

#include "commons/text/format.h"
#include "commons/text/strings.h"

namespace linkwarden {
namespace {

using commons::text::Format;

// kSyntax and kRange pick between the "parse error" and "value out of range" complaints.
enum class IntError { kNone, kSyntax, kRange };

// A signed integer literal: optional sign, base prefix (0x, 0o, 0b, or a
// leading 0 for octal), digits with single underscores between them.
IntError ParseInteger(std::string s, int64_t& out) {
  if (s.empty()) return IntError::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    // Or-ing 0x20 lowercases an ASCII letter, so 0X, 0O and 0B are accepted as well.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.erase(0, 2), prefixed = true;
    else if (p == 'o') base = 8, s.erase(0, 2), prefixed = true;
    else if (p == 'b') base = 2, s.erase(0, 2), prefixed = true;
    else base = 8, s.erase(0, 1), prefixed = true;
  }
  if (s.empty()) return IntError::kSyntax;
  uint64_t value = 0;
  bool overflow = false;
  // Starting at '_' after a prefix lets an underscore follow the prefix directly, as in 0x_ff; an
  // unprefixed literal may not begin with one.
  char last = prefixed ? '_' : 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') {
      if (last == '_' && any) return IntError::kSyntax;
      if (!prefixed && !any) return IntError::kSyntax;
      last = '_';
      continue;
    }
    const int d = commons::text::HexDigitValue(c);
    if (d < 0 || d >= base) return IntError::kSyntax;
    // Overflow is only noted, so the rest of the digits are still checked and a later bad digit
    // reports a syntax error rather than a range error.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    last = c;
    any = true;
  }
  if (last == '_' || !any) return IntError::kSyntax;
  // The magnitude may reach 2^63 only when negative: "-9223372036854775808" passes and becomes
  // INT64_MIN through the unsigned negation below.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || value > limit) return IntError::kRange;
  out = neg ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return IntError::kNone;
}

}  // namespace

std::string Usage(const std::string& program) {
  return Format("Usage of %s:\n  -%s int\n    \t%s (default %d)\n", program, kMqttPortFlag, kMqttPortUsage,
                kDefaultMqttPort);
}

CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  CommandLine cl;
  // Returns a copy of cl with exit set, so each failure ends parsing at once, with the usage text
  // after the complaint.
  auto fail = [&](const std::string& complaint) {
    cl.exit = true;
    cl.complaint = complaint + "\n" + Usage(program);
    return cl;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    // The "--" is not consumed; it only stops the loop.
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    ++i;
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // The flag name holds a blank, so "-mqtt port=1" must arrive as a single argument.
    if (name != kMqttPortFlag) {
      // Help gives the usage with no complaint line; "-help=x" is still help, because the value is
      // split off first.
      if (name == "help" || name == "h") {
        cl.exit = true;
        cl.complaint = Usage(program);
        return cl;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken as the value whatever it looks like, even when it begins with a
      // dash.
      value = args[i++];
    }
    int64_t port = 0;
    switch (ParseInteger(value, port)) {
      case IntError::kNone:
        // A repeated flag overwrites the earlier value, so the last one wins.
        cl.mqttPort = port;
        break;
      case IntError::kSyntax:
        return fail(Format("invalid value %q for flag -%s: parse error", value, name));
      case IntError::kRange:
        return fail(Format("invalid value %q for flag -%s: value out of range", value, name));
    }
  }
  return cl;
}

}  // namespace linkwarden
