// Go-style formatting: Sprintf/Errorf take fmt verbs as Go writes them
// (%v %s %q %d %x %X %o %b %c %U %f %e %g %t %T %w %%, flags "-+# 0",
// widths, precisions, '*') and render what Go renders, including its texts
// for wrong verbs ("%!d(string=x)"), missing ("%!v(MISSING)") and extra
// arguments ("%!(EXTRA int=1)"), so a bad format never crashes.
//
// Arguments: bool, integers, floating point, strings (std::string,
// string_view, const char*), char (one-character string), base::Error,
// std::chrono durations (Go's Duration text), byte containers
// (vector/span/array of uint8_t: %x is hex, %s the bytes, %v "[1 2 3]"),
// anything with a String() member, enums (their number), pointers, and
// ranges of these (%v prints "[a b c]", the verb applies to each element).
// Arguments are only borrowed for the duration of the call. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/strings.hpp"  // Quote

namespace rodiravo::base {

namespace detail {

enum class ArgKind : uint8_t { Nil, Bool, Int, Uint, Float, String, Bytes, Error, Duration, Text, List, Pointer };

struct FmtArg {
  ArgKind kind = ArgKind::Nil;
  const char* type = "";
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    const void* p;
  } v{};
  std::string_view s;            // String, Bytes
  const Error* err = nullptr;    // Error
  std::string owned;             // Text: the result of String()
  // List: element `idx` of the range at `list`.
  const void* list = nullptr;
  size_t n = 0;
  FmtArg (*elem)(const void* list, size_t idx) = nullptr;
};

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
struct IsChronoDuration : std::false_type {};
template <class R, class P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept ByteRange = std::ranges::contiguous_range<const T> &&
                    std::ranges::sized_range<const T> &&
                    std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<const T>>, uint8_t>;

template <class I>
constexpr const char* IntTypeName() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "int8";
    else if constexpr (sizeof(I) == 2) return "int16";
    else if constexpr (std::is_same_v<I, int>) return "int";
    else if constexpr (sizeof(I) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(I) == 1) return "uint8";
    else if constexpr (sizeof(I) == 2) return "uint16";
    else if constexpr (std::is_same_v<I, unsigned>) return "uint";
    else if constexpr (sizeof(I) == 4) return "uint32";
    else return "uint64";
  }
}

template <class T>
FmtArg MakeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = ArgKind::Bool; a.type = "bool"; a.v.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = ArgKind::String; a.type = "string"; a.s = std::string_view(&v, 1);
  } else if constexpr (std::is_enum_v<D>) {
    return MakeArg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D>) {
    a.type = IntTypeName<D>();
    if constexpr (std::is_signed_v<D>) {
      a.kind = ArgKind::Int; a.v.i = static_cast<int64_t>(v);
    } else {
      a.kind = ArgKind::Uint; a.v.u = static_cast<uint64_t>(v);
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = ArgKind::Float; a.type = sizeof(D) == 4 ? "float32" : "float64"; a.v.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, Error>) {
    if (v) {
      a.kind = ArgKind::Error; a.type = "*errors.errorString"; a.err = &v;
    }
  } else if constexpr (IsChronoDuration<D>::value) {
    a.kind = ArgKind::Duration; a.type = "time.Duration";
    a.v.i = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    // Nil.
  } else if constexpr (std::is_pointer_v<D> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<D>>, char>) {
    if (v != nullptr) {
      a.kind = ArgKind::String; a.type = "string"; a.s = std::string_view(v);
    }
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = ArgKind::String; a.type = "string"; a.s = std::string_view(v);
  } else if constexpr (ByteRange<D>) {
    a.kind = ArgKind::Bytes; a.type = "[]uint8";
    a.s = std::string_view(reinterpret_cast<const char*>(std::ranges::data(v)), std::ranges::size(v));
  } else if constexpr (HasStringMethod<D>) {
    a.kind = ArgKind::Text; a.type = "struct"; a.owned = std::string(std::string_view(v.String()));
  } else if constexpr (std::ranges::forward_range<const D>) {
    a.kind = ArgKind::List; a.type = "slice"; a.list = &v;
    a.n = static_cast<size_t>(std::ranges::distance(v));
    a.elem = [](const void* p, size_t idx) {
      const D& r = *static_cast<const D*>(p);
      return MakeArg(*std::next(std::ranges::begin(r), static_cast<std::ptrdiff_t>(idx)));
    };
  } else if constexpr (std::is_pointer_v<D>) {
    if (v != nullptr) {
      a.kind = ArgKind::Pointer; a.type = "pointer"; a.v.p = static_cast<const void*>(v);
    }
  } else {
    static_assert(sizeof(D) == 0, "Sprintf: unsupported argument type");
  }
  return a;
}

// Appends the rendering to out; when `wrapped` is set, Error arguments
// matched by %w are collected there.
void Format(std::string& out, std::string_view format, std::span<const FmtArg> args,
            std::vector<Error>* wrapped);

}  // namespace detail

// Appends Sprintf(format, args...) to out.
template <class... A>
void Appendf(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    detail::Format(out, format, {}, nullptr);
  } else {
    const detail::FmtArg a[] = {detail::MakeArg(args)...};
    detail::Format(out, format, std::span<const detail::FmtArg>(a, sizeof...(A)), nullptr);
  }
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(A));
  Appendf(out, format, args...);
  return out;
}

// Go's fmt.Errorf: the rendered text; every non-nil Error matched by %w
// becomes a cause, so Is()/As() see through it.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::string out;
  std::vector<Error> wrapped;
  if constexpr (sizeof...(A) == 0) {
    detail::Format(out, format, {}, &wrapped);
  } else {
    const detail::FmtArg a[] = {detail::MakeArg(args)...};
    detail::Format(out, format, std::span<const detail::FmtArg>(a, sizeof...(A)), &wrapped);
  }
  if (wrapped.empty()) return Error::New(std::move(out));
  return Error::WithCauses(std::move(out), std::move(wrapped));
}

}  // namespace rodiravo::base
