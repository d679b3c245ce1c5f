/*
 * Puts the exit-node object on top of another data backend. Collect lets the inner backend answer
 * first, then lays fields built from one status snapshot over its message, filtered by the
 * requested paths. Set handles the two writable exit-node paths itself and hands any other path
 * down. Two filters work in turn: exitNodePathsRequested is coarse and decides whether the status
 * is read at all, exitNodeFieldRequested is exact and decides which fields are written.
 */
#include "internal/agent/exit_backend.hpp"

#include <algorithm>

#include "internal/agent/backend.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::agent {

namespace {

constexpr std::string_view kObj = "Device.NUSP_ExitNode.";
constexpr size_t kMaxCandidates = 64;
constexpr auto kUseWait = std::chrono::seconds(10);

// Cuts at n bytes. Shorter text comes back whole, since substr clamps its count.
std::string cap(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

class exitNodeBackend : public nusp::DataBackend, public nusp::DataAdder, public Warmer {
 public:
  exitNodeBackend(std::shared_ptr<nusp::DataBackend> inner, std::shared_ptr<exitNodeController> exit)
      : inner_(std::move(inner)), exit_(std::move(exit)) {}

  // An inner failure is returned before the status is read, so exit-node fields are not delivered
  // on their own.
  base::Result<nusp::Message> Collect(const base::Context& ctx, nusp::PathList paths) override {
    auto msg = inner_->Collect(ctx, paths);
    if (!msg) return msg;
    if (!exitNodePathsRequested(paths)) return msg;
    nusp::Message ours;
    appendExitNodeFields(ours, exit_->ExitStatus());
    // The snapshot is rendered in full and then filtered: for "Device.NUSP_ExitNode.Candidate.1."
    // five fields pass and the rest are dropped.
    for (const auto& f : ours.Fields()) {
      if (exitNodeFieldRequested(f.Path, paths)) msg->Set(f.Path, f.Val);
    }
    return msg;
  }
  base::Error Set(const base::Context& ctx, std::string_view path, const nusp::Value& v) override {
    const std::string_view p = base::TrimSpace(path);
    if (p == "Device.NUSP_ExitNode.Use") {
      const std::string text(base::TrimSpace(nusp::ValueToString(v)));
      // Empty text is tested before client_supported, so a device that cannot use an exit node can
      // still clear one.
      if (text.empty()) return exit_->ClearExitNode();
      auto addr = base::netip::ParseAddr(text);
      if (!addr || !addr->Is4()) return base::Error::New("exit node must be a peer VPN IPv4 address");
      if (!exit_->ExitStatus().client_supported) return base::Error::New("this device cannot use an exit node");
      // Wait no longer than the request has left, so a grant that comes in
      // time is not reported as a time-out by the caller.
      std::chrono::nanoseconds wait = kUseWait;
      if (auto dl = ctx.Deadline(); dl && *dl != std::chrono::steady_clock::time_point::max()) {
        // 100 ms are held back for the answer: 5 s left gives a wait of 4.9 s, 60 s is clamped to
        // 10 s, and 50 ms would go negative and becomes 0.
        const auto left = *dl - std::chrono::steady_clock::now() - std::chrono::milliseconds(100);
        wait = std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0), wait);
      }
      // The controller gets the parsed address written out again, not the caller's text. The
      // ExitUse it returns is dropped, as a write reports only success or an error.
      auto used = exit_->UseExitNode(addr->String(), wait);
      return used ? base::Error{} : used.error();
    }
    if (p == "Device.NUSP_ExitNode.Offer") {
      if (!exit_->ExitStatus().supported) return base::Error::New("this device cannot share its internet as an exit node");
      const bool on = v.AsBool();  // only the boolean true
      return exit_->SetExitOffer(on);
    }
    return inner_->Set(ctx, path, v);
  }
  base::Error Delete(const base::Context& ctx, nusp::PathList paths) override { return inner_->Delete(ctx, paths); }
  base::Result<std::vector<std::string>> Add(const base::Context& ctx, std::string_view objectPath,
                                             const nusp::MessagePtr& message) override {
    if (auto* a = dynamic_cast<nusp::DataAdder*>(inner_.get())) return a->Add(ctx, objectPath, message);
    return base::Unexpected(nusp::ErrPathUnsupported);
  }
  base::Error Warmup(const base::Context& ctx) override {
    if (auto* w = dynamic_cast<Warmer*>(inner_.get())) return w->Warmup(ctx);
    // A missing Warmer counts as success, unlike a missing DataAdder, which makes Add fail.
    return {};
  }

 private:
  std::shared_ptr<nusp::DataBackend> inner_;
  std::shared_ptr<exitNodeController> exit_;
};

}  // namespace

// Looks both ways: a path below the object starts with kObj, and a path above it, such as
// "Device.", is a prefix of kObj.
bool exitNodePathsRequested(nusp::PathList paths) {
  if (paths.empty()) return true;
  for (const auto& raw : paths) {
    const std::string_view p = base::TrimSpace(raw);
    if (base::HasPrefix(p, kObj) || base::HasPrefix(kObj, p)) return true;
  }
  return false;
}

// A path selects a subtree only if it ends in a dot, so "Device.NUSP_ExitNode.Use" yields Use
// alone and not UseState or UsePath.
bool exitNodeFieldRequested(std::string_view param, nusp::PathList paths) {
  if (paths.empty()) return true;
  for (const auto& raw : paths) {
    const std::string_view p = base::TrimSpace(raw);
    if (p == param || (base::HasSuffix(p, ".") && base::HasPrefix(param, p))) return true;
  }
  return false;
}

void appendExitNodeFields(nusp::Message& m, const exitnode::ExitNodeStatus& st) {
  const std::string o(kObj);
  m.SetBool(o + "Supported", st.supported);
  m.SetString(o + "UnsupportedReason", cap(st.unsupported_reason, 256));
  m.SetBool(o + "ClientSupported", st.client_supported);
  m.SetBool(o + "Offer", st.offering);
  m.SetString(o + "OfferBackend", cap(st.backend, 64));
  m.SetString(o + "OfferError", cap(st.offer_error, 256));
  m.SetUint(o + "ActiveUsers", st.users.size());
  // With no exit in use the Use fields are still written, from this default, so that they do not
  // vanish from the answer.
  exitnode::ExitUse none;
  none.state = "off";
  none.path = "offline";
  const exitnode::ExitUse& u = st.using_ ? *st.using_ : none;
  m.SetString(o + "Use", cap(u.ip, 45));
  m.SetString(o + "UseState", u.state);
  m.SetString(o + "UseHostname", cap(u.hostname, 256));
  m.SetString(o + "UsePath", u.path);
  m.SetString(o + "UseReason", cap(u.reason, 256));
  const size_t n = std::min(st.candidates.size(), kMaxCandidates);
  // Reports the rows written, not the candidates known: 70 candidates give 64.
  m.SetUint(o + "CandidateNumberOfEntries", n);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = st.candidates[i];
    // Rows count from 1 and follow the list's order, so a row number does not identify a peer
    // across snapshots.
    const std::string row = o + "Candidate." + std::to_string(i + 1) + ".";
    m.SetString(row + "IP", cap(c.ip, 45));
    m.SetString(row + "Hostname", cap(c.hostname, 256));
    m.SetString(row + "Offers", c.offers);
    m.SetBool(row + "Online", c.online);
    m.SetString(row + "Path", c.path);
  }
}

std::shared_ptr<nusp::DataBackend> newExitNodeBackend(std::shared_ptr<nusp::DataBackend> inner,
                                                      std::shared_ptr<exitNodeController> exit) {
  return std::make_shared<exitNodeBackend>(std::move(inner), std::move(exit));
}

}  // namespace rodiravo::agent
