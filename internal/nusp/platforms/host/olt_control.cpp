// The OLT glue of the host backend: collector, Set, commands and the
// command-line session, all on the one kept web API client.
#include "internal/base/strings.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/fiberolt/cli.hpp"
#include "internal/nusp/fiberolt/control.hpp"
#include "internal/nusp/fiberolt/telemetry.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"

namespace rodiravo::nusp::platforms {

std::string cliHostFromURL(std::string_view url) {
  std::string_view u = base::TrimSpace(url);
  if (auto at = u.find("://"); at != std::string_view::npos) u = u.substr(at + 3);
  if (base::HasPrefix(u, "[")) {
    auto close = u.find(']');
    return close == std::string_view::npos ? std::string() : std::string(u.substr(0, close + 1));
  }
  return std::string(u.substr(0, u.find_first_of("/:")));
}

std::unique_ptr<fiberolt::CLI> hostBackend::oltCLI() const {
  std::string host = cliHostFromURL(oltAPIURL);
  // The port of the web API is not reused; the session goes to port 23, on the local host when the
  // URL names none.
  std::string addr = host.empty() ? "127.0.0.1:23" : host + ":23";
  auto d = fiberolt::DefaultCredentials();
  // User and password fall back to the defaults independently of each other.
  return std::make_unique<fiberolt::CLI>(addr, oltAPIUser.empty() ? d.user : oltAPIUser,
                                         oltAPIPassword.empty() ? d.password : oltAPIPassword);
}

// The OLT counts as enabled unless a stored flag says false; an unreadable state or a flag that
// was never set gives true.
bool hostBackend::oltEnabled() const {
  auto [st, err] = state_.readState();
  if (err || !st.OLTEnabled) return true;
  return *st.OLTEnabled;
}

void hostBackend::collectOLTStatic(const base::Context& ctx, Message& m) {
  // Must come before oltRows_ is used below, because this call creates it.
  auto& c = oltClient();
  auto cli = oltCLI();
  fiberolt::CollectOLT(ctx, c, cli.get(), oltEnabled(), m, oltRows_.get());
}

// Hands over the same row table that the collection receives, so an ONU instance number refers to
// the rows last collected.
base::Error hostBackend::setOLTParam(const base::Context& ctx, std::string_view path, const Value& value) {
  auto& c = oltClient();
  auto store = [this](bool on) { return state_.updateState([on](hostState& s) { s.OLTEnabled = on; }); };
  return fiberolt::SetOLTParam(ctx, c, path, store, value, oltRows_.get());
}

base::Error hostBackend::OLTOperate(const base::Context& ctx, std::string_view command, MessagePtr input) {
  return OLTOperateWithDir(ctx, command, fiberolt::DefaultStagingDir(), std::move(input));
}

base::Error hostBackend::OLTOperateWithDir(const base::Context& ctx, std::string_view command, const std::string& dir,
                                           MessagePtr input) {
  if (kind_ != kKindOLT) return ErrPathUnsupported;
  // The directory travels with the call, so overlapping commands never see another's.
  return fiberolt::OLTOperate(ctx, oltClient(), command, input.get(), dir);
}

}  // namespace rodiravo::nusp::platforms
