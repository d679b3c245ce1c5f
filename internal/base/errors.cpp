#include "internal/base/errors.hpp"

namespace rodiravo::base {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) { return WithCauses(std::move(text), {}); }

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  Error e;
  e.node_ = std::make_shared<Node>();
  e.node_->text = std::move(text);
  for (auto& c : causes) {
    if (c) e.node_->causes.push_back(std::move(c));
  }
  return e;
}

const std::string& Error::Text() const noexcept { return node_ ? node_->text : kEmpty; }

const std::vector<Error>& Error::Causes() const noexcept {
  return node_ ? node_->causes : kNoCauses;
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
