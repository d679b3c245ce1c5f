// Errors as values: a message, optional wrapped causes, optional typed payload.
// An Error is a cheap immutable handle (shared node); a default-constructed
// Error is "no error". Thread-safe to copy and read from any thread.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace rodiravo::base {

class Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(std::string text);
  // A sentinel: compare with Is() through any wrapping. Bind it to a
  // reference: it is never destroyed, as threads still running at exit
  // (samplers, a context's cancel) may copy one after statics are gone.
  static const Error& Sentinel(std::string text);
  // An error whose full text is `text` and that wraps `causes` (Errorf's %w).
  static Error WithCauses(std::string text, std::vector<Error> causes);
  // An error carrying a typed payload, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string text, T payload, std::vector<Error> causes = {}) {
    Error e = WithCauses(std::move(text), std::move(causes));
    e.node_->payload = std::move(payload);
    return e;
  }

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full rendered text ("" for no error).
  const std::string& Text() const noexcept;
  std::string String() const { return Text(); }
  const std::vector<Error>& Causes() const noexcept;
  const std::any* Payload() const noexcept { return node_ ? &node_->payload : nullptr; }

  // Same node (identity), not same text.
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::any payload;
  };
  std::shared_ptr<Node> node_;
};

// "context: cause" wrapping the cause; a nil cause gives a nil error.
Error Wrap(const Error& cause, std::string_view context);

// True when `err` is `target` or wraps it at any depth.
bool Is(const Error& err, const Error& target) noexcept;

// The first payload of type T along the wrap chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const std::any* p = err.Payload(); p && p->type() == typeid(T)) {
    return std::any_cast<T>(p);
  }
  for (const Error& c : err.Causes()) {
    if (const T* v = As<T>(c)) return v;
  }
  return nullptr;
}

// Joins several errors like Go's errors.Join: texts on separate lines,
// Is() sees every one; nil errors are skipped, all nil gives nil.
Error Join(std::vector<Error> errs);

}  // namespace rodiravo::base
