#include "internal/base/errors.hpp"

#include <deque>
#include <mutex>

namespace rodiravo::base {

namespace {
// Never destroyed, like the sentinels: an Error read at exit still finds
// them. Built on first use, as static initialisers elsewhere read errors.
const std::string& emptyText() {
  static const auto& s = *new std::string;
  return s;
}
const std::vector<Error>& noCauses() {
  static const auto& v = *new std::vector<Error>;
  return v;
}
}  // namespace

Error Error::New(std::string text) { return WithCauses(std::move(text), {}); }

const Error& Error::Sentinel(std::string text) {
  // Kept reachable (not merely leaked) so leak checkers stay quiet; a deque
  // keeps earlier references valid as it grows.
  static auto& mu = *new std::mutex;
  static auto& kept = *new std::deque<Error>;
  std::lock_guard l(mu);
  return kept.emplace_back(New(std::move(text)));
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  Error e;
  e.node_ = std::make_shared<Node>();
  e.node_->text = std::move(text);
  for (auto& c : causes) {
    if (c) e.node_->causes.push_back(std::move(c));
  }
  return e;
}

const std::string& Error::Text() const noexcept { return node_ ? node_->text : emptyText(); }

const std::vector<Error>& Error::Causes() const noexcept {
  return node_ ? node_->causes : noCauses();
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return {};
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error::WithCauses(std::move(text), {cause});
}

bool Is(const Error& err, const Error& target) noexcept {
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::string text;
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (!e) continue;
    if (!kept.empty()) text.push_back('\n');
    text.append(e.Text());
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  return Error::WithCauses(std::move(text), std::move(kept));
}

}  // namespace rodiravo::base
