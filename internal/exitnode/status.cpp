#include "internal/exitnode/status.hpp"

#include <algorithm>

#include "internal/base/netip.hpp"

namespace rodiravo::exitnode {

namespace {

int rank(const ExitCandidate& c) {
  return (c.offers != "yes" ? 4 : 0) + (!c.online ? 2 : 0) + (c.path != "direct" ? 1 : 0);
}

}  // namespace

void sortCandidates(std::vector<ExitCandidate>& c) {
  std::stable_sort(c.begin(), c.end(), [](const ExitCandidate& a, const ExitCandidate& b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    auto aa = base::netip::ParseAddr(a.ip), ab = base::netip::ParseAddr(b.ip);
    if (aa && ab) return *aa < *ab;
    return static_cast<bool>(aa) && !static_cast<bool>(ab);
  });
}

}  // namespace rodiravo::exitnode
