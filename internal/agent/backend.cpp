/*
 * Builds the platform backend by copying the agent's options one by one into the platform layer's
 * own struct.
 */
#include "internal/agent/backend.hpp"

#include "internal/nusp/platforms/common/platforms.hpp"

namespace rodiravo::agent {

std::shared_ptr<nusp::DataBackend> NewBackend(const Options& opts) {
  nusp::platforms::Options po;
  po.Kind = opts.Kind;
  po.OLTAPIURL = opts.OLTURL;
  po.OLTAPIUser = opts.OLTUser;
  po.OLTAPIPassword = opts.OLTPassword;
  return nusp::platforms::NewBackend(po);
}

}  // namespace rodiravo::agent
