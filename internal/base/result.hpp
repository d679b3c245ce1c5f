// Result<T>: a value or an Error, with the std::expected interface we use
// (has_value, value, error, operator*, operator->, value_or). Our own type
// because libstdc++ 12's <expected> does not build under clang 14.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/base/errors.hpp"

namespace rodiravo::base {

// Marks an error return explicitly where T could be built from an Error.
struct Unexpected {
  Error err;
  explicit Unexpected(Error e) : err(std::move(e)) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Unexpected> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // A nil error here is a caller bug; it is kept as an error so it is seen.
  Result(Error e) : v_(std::in_place_index<1>, e ? std::move(e) : Error::New("nil error")) {}
  Result(Unexpected u) : Result(std::move(u.err)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // The error, or a nil Error when there is a value.
  Error error() const {
    return has_value() ? Error{} : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}
  Result(Unexpected u) : err_(std::move(u.err)) {}
  bool has_value() const noexcept { return !err_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  Error error() const { return err_; }

 private:
  Error err_;
};

// Propagate an error from an expression returning Result<...> or Error.
#define RODIRAVO_TRY_VOID(expr)                                          \
  do {                                                                    \
    if (auto _rodiravo_e = ::rodiravo::base::ErrorOf(expr)) return _rodiravo_e; \
  } while (0)

template <class T>
Error ErrorOf(const Result<T>& r) { return r.error(); }
inline Error ErrorOf(const Error& e) { return e; }

}  // namespace rodiravo::base
