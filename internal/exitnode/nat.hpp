// NAT planners: choose the backend, validate a plan, switch IPv4
// forwarding, install / check / remove the rules of one plan, and record in
// a NATState what must be undone. Rules are found again by their names
// (nft table "rodiravo_<mode>", comment tag "rodiravo-<mode>"). Stateless;
// every program runs through the Host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/exitnode/host.hpp"
#include "internal/exitnode/state.hpp"

namespace rodiravo::exitnode {

extern const base::Error& ErrNotSupported;  // "not supported on this platform"

struct IPTRule {
  std::string Table;
  std::string Chain;
  bool Insert = false;
  std::vector<std::string> Args;
  friend bool operator==(const IPTRule&, const IPTRule&) = default;
};

struct NftHandle {
  std::string Chain;
  int64_t Handle = 0;
  friend bool operator==(const NftHandle&, const NftHandle&) = default;
};

inline constexpr const char* kPFAnchor = "com.apple/rodiravo-exit";

std::string PlanTag(const NATPlan& p);    // "rodiravo-exit"
std::string PlanTable(const NATPlan& p);  // "rodiravo_exit"

base::Result<NATBackend> DetectBackend(const Host& h);
// On failure the roll-back has removed what the install added.
base::Result<NATState> EnableNAT(const Host& h, const NATPlan& plan);
base::Error DisableNAT(const Host& h, const NATState& st);
// Re-installs missing rules: true when it did (a pf token it gets is
// stored in *st). No state (nullptr) has nothing to check.
base::Result<bool> EnsureNAT(const Host& h, NATState* st);

std::vector<IPTRule> IPTablesRules(const NATPlan& p);
std::string NftTableScript(const NATPlan& p);
std::string FW4Script(const NATPlan& p);
std::string PFRules(const NATPlan& p);
std::vector<NftHandle> ParseNftHandles(std::string_view listing, std::string_view tag);

base::Error applyRules(const Host& h, NATState& st);
int removeFW4(const Host& h, const NATPlan& p);
base::Result<std::string> enableForwarding(const Host& h);
base::Error restoreForwarding(const Host& h);
std::string iptablesBin(const Host& h);
bool hasNft(const Host& h);

}  // namespace rodiravo::exitnode
