// The ONU glue of the host backend: the collector, the enable switch kept
// in the host state, and the ONU commands.
#include "internal/nusp/fiberonu/fiberonu.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"

namespace rodiravo::nusp::platforms {
namespace {
const fiberonu::Host& onuHostOf(const hostBackend& b) {
  return b.onuHost ? *b.onuHost : fiberonu::DefaultHost();
}
}  // namespace

base::Error hostBackend::setONUParamDirect(std::string_view path, const std::function<base::Error(bool)>& store,
                                           const Value& v) {
  return fiberonu::SetONUParam(onuHostOf(*this), "", "", "", path, store, v);
}

bool hostBackend::onuEnabled() const {
  auto [st, err] = state_.readState();
  if (err || !st.ONUEnabled) return true;
  return *st.ONUEnabled;
}

void hostBackend::collectONUStatic(const base::Context& ctx, Message& m) {
  fiberonu::CollectONU(onuHostOf(*this), ctx, "", "", "", onuEnabled(), m);
}

base::Error hostBackend::ONUOperate(const base::Context& ctx, std::string_view command, nusp::MessagePtr input) {
  if (kind_ != kKindONU) return ErrPathUnsupported;
  return fiberonu::ONUOperate(onuHostOf(*this), ctx, "", "", "", input, command);
}

base::Error hostBackend::ONUOperateWithDir(const base::Context& ctx, std::string_view command, const std::string& dir,
                                           nusp::MessagePtr input) {
  if (kind_ != kKindONU) return ErrPathUnsupported;
  // The folder goes with this call: two commands at once never see each other's.
  return fiberonu::ONUOperateWithDir(onuHostOf(*this), ctx, "", "", "", input, command, dir);
}

}  // namespace rodiravo::nusp::platforms
