#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commons/errors/errors.h"

// The one printf dialect of the gateway's messages. Verbs: %s and %v (text
// form), %d (decimal), %q (quoted), %x, %t, %p, %T (type name) and %#v (the
// detailed form); flags "-", "+", "#", "0", " ", a width and a precision.
// Arguments are typed: a verb that does not fit its argument, a missing
// argument, an extra one or a lone "%" is written into the output in the
// "%!verb(...)" form and never read as memory, so any outside text may safely
// end up as a format.
namespace commons::text {

// The name printed by %T, for values whose type name matters ("*mqtt.PubAck").
struct TypeName {
  std::string_view name;
};

// Bytes printed by %v as "[1 2 3]" and by %s as text.
struct Bytes {
  std::span<const uint8_t> data;
};

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasGoString = requires(const T& v) {
  { v.GoString() } -> std::convertible_to<std::string>;
};

// One argument, held by reference for the duration of a Format call.
class Arg {
 public:
  enum class Kind {
    kString, kInt, kUint, kBool, kFloat, kError, kStrings, kBytes, kDuration,
    kTypeName, kPointer, kCustom, kStringMap
  };

  Arg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  Arg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  Arg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  Arg(bool b) : kind_(Kind::kBool), u_(b) {}
  template <std::signed_integral I>
  Arg(I i) : kind_(Kind::kInt), i_(i) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Arg(U u) : kind_(Kind::kUint), u_(u) {}
  Arg(double f) : kind_(Kind::kFloat), f_(f) {}
  Arg(const errors::Error& e) : kind_(Kind::kError), ptr_(&e) {}
  Arg(const std::vector<std::string>& l) : kind_(Kind::kStrings), ptr_(&l) {}
  Arg(const std::map<std::string, std::string>& m) : kind_(Kind::kStringMap), ptr_(&m) {}
  Arg(Bytes b) : kind_(Kind::kBytes), bytes_(b.data) {}
  Arg(const std::vector<uint8_t>& b) : kind_(Kind::kBytes), bytes_(b) {}
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Arg(TypeName t) : kind_(Kind::kTypeName), str_(t.name) {}
  Arg(const void* p) : kind_(Kind::kPointer), ptr_(p) {}
  template <class T>
    requires HasString<T>
  Arg(const T& v)
      : kind_(Kind::kCustom), ptr_(&v), text_([](const void* p) -> std::string {
          return static_cast<const T*>(p)->String();
        }),
        detailed_([](const void* p) -> std::string {
          if constexpr (HasGoString<T>) {
            return static_cast<const T*>(p)->GoString();
          } else {
            return static_cast<const T*>(p)->String();
          }
        }) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const void* ptr() const { return ptr_; }
  std::span<const uint8_t> bytes() const { return bytes_; }
  std::string CustomText() const { return text_(ptr_); }
  std::string CustomDetailed() const { return detailed_(ptr_); }

 private:
  Kind kind_;
  std::string_view str_;
  union {
    int64_t i_;
    uint64_t u_;
    double f_;
  };
  const void* ptr_ = nullptr;
  std::span<const uint8_t> bytes_;
  std::string (*text_)(const void*) = nullptr;
  std::string (*detailed_)(const void*) = nullptr;
};

std::string FormatArgs(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return FormatArgs(format, list);
  }
}

// An error whose text is the filled format.
template <class... A>
errors::Error Errorf(std::string_view format, const A&... args) {
  return errors::New(Format(format, args...));
}

}  // namespace commons::text
