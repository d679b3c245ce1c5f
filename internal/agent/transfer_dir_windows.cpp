// The transfer folder on Windows: a private folder is an ACL of its own and
// entering it without following links takes handle calls this build does
// not make yet, so transfers into the folder answer that they are not
// available (a transfer to a path of its own still runs).
#include "internal/agent/transfer.hpp"
#include "internal/base/format.hpp"

namespace rodiravo::agent {

base::Result<int> openTransferDirectory(const std::string& dir) {
  return base::Unexpected(base::Errorf("transfer directory %s: not available on Windows yet", dir));
}

base::Result<int> createInTransferDirectory(const std::string& dir, const std::string&, mode_t) {
  return base::Unexpected(base::Errorf("transfer directory %s: not available on Windows yet", dir));
}

}  // namespace rodiravo::agent
