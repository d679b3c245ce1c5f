/*
 * Builds the Linux host from real files and the plain runner.
 */
#include "internal/exitnode/host.hpp"

namespace rodiravo::exitnode {

Host SystemHost() { return FileHost("linux", ExecRunner); }

}  // namespace rodiravo::exitnode
