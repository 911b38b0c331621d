#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/err/error.h"

// Type-safe printf with Go's verbs, because the system's message texts are
// written with them: %v %s %d %q %x %X %t %c %b %o %U %e %f %g %p and %%,
// the flags '-', '+', '#', ' ', '0', a width and a precision.
//
// Mistakes never crash; they show in the text as Go shows them:
//   Sprintf("%d", "abc")   -> "%!d(string=abc)"
//   Sprintf("%d")          -> "%!d(MISSING)"
//   Sprintf("", "x", 1)    -> "%!(EXTRA string=x, int=1)"
//   Sprintf("50%")         -> "50%!(NOVERB)"
//
// Arguments: std::string, std::string_view, const char*, char, bool, every
// integer type, enums (as their underlying integer), float, double,
// err::Error (its message; a no-error value prints "<nil>"), byte sequences
// (std::span<const uint8_t>, std::vector<uint8_t>: %x/%s/%q see them as
// bytes, %v as "[1 2 3]"), pointers (%p), and any type with a ToString().
namespace orvex::fmt {

namespace detail {

enum class Kind : std::uint8_t {
  kString,
  kBytes,
  kInt,  // signed or unsigned; see Arg::isSigned
  kChar,
  kBool,
  kFloat,
  kError,
  kPointer,
  kNil,
};

struct Arg {
  Kind kind = Kind::kNil;
  bool isSigned = false;
  bool isFloat32 = false;
  const char* type = "";  // the type name shown in mismatch texts
  std::uint64_t bits = 0;  // integers (two's complement), chars, bools, pointers
  double real = 0;
  std::string_view text;  // strings, error messages, bytes
  std::string owned;  // the text of a ToString() value; text is empty then

  std::string_view Text() const { return owned.empty() ? text : std::string_view(owned); }
};

template <typename T>
concept Stringer = requires(const T& v) {
  { v.ToString() } -> std::convertible_to<std::string>;
};

template <typename T>
constexpr const char* IntTypeName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, unsigned>) return "uint";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

template <typename T>
Arg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Kind::kBool;
    a.type = "bool";
    a.bits = v ? 1 : 0;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Kind::kChar;
    a.type = "char";
    a.bits = static_cast<unsigned char>(v);
  } else if constexpr (std::is_enum_v<D>) {
    return MakeArg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Kind::kInt;
    a.type = IntTypeName<D>();
    a.isSigned = std::is_signed_v<D>;
    a.bits = static_cast<std::uint64_t>(static_cast<std::conditional_t<std::is_signed_v<D>, std::int64_t, std::uint64_t>>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Kind::kFloat;
    a.isFloat32 = std::is_same_v<D, float>;
    a.type = a.isFloat32 ? "float32" : "float64";
    a.real = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return a;
  } else if constexpr (!std::is_array_v<T> && (std::is_same_v<D, const char*> || std::is_same_v<D, char*>)) {
    if (v == nullptr) return a;
    a.kind = Kind::kString;
    a.type = "string";
    a.text = v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Kind::kString;
    a.type = "string";
    a.text = std::string_view(v);
  } else if constexpr (std::is_same_v<D, err::Error>) {
    if (!v) return a;
    a.kind = Kind::kError;
    a.type = "error";
    a.text = v.Message();
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
    std::span<const std::uint8_t> b(v);
    a.kind = Kind::kBytes;
    a.type = "[]uint8";
    a.text = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  } else if constexpr (std::is_pointer_v<D> && !std::is_array_v<T>) {
    a.kind = Kind::kPointer;
    a.type = "pointer";
    a.bits = reinterpret_cast<std::uintptr_t>(v);
  } else if constexpr (Stringer<D>) {
    a.kind = Kind::kString;
    a.type = "string";
    a.owned = v.ToString();
  } else {
    static_assert(sizeof(T) == 0, "fmt: no text form for this argument type");
  }
  return a;
}

std::string Format(std::string_view format, const Arg* args, std::size_t count);

}  // namespace detail

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::Format(format, nullptr, 0);
  } else {
    const detail::Arg list[] = {detail::MakeArg(args)...};
    return detail::Format(format, list, sizeof...(Args));
  }
}

// An error whose message is the filled format. %w is accepted as %v.
template <typename... Args>
err::Error Errorf(std::string_view format, const Args&... args) {
  return err::New(Sprintf(format, args...));
}

// The same with its kind; a text put around a cause keeps the cause's kind.
template <typename... Args>
err::Error Errorf(err::Kind kind, std::string_view format, const Args&... args) {
  return err::New(kind, Sprintf(format, args...));
}

}  // namespace orvex::fmt
