// The finish log opened on Windows: a link at its name is replaced, never
// written through. Who owns the file is an ACL question not asked yet.
#include <cerrno>

#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/update/finish.hpp"

namespace rodiravo::update {

int openFinishLog(const std::string& path) {
  for (int tries = 0; tries < 2; ++tries) {
    if (int fd = base::CreateFileFd(path, 0600, false); fd >= 0 || errno != ELOOP) return fd;
    if (base::RemoveFile(path)) return -1;
    if (int fd = base::CreateNewFileFd(path, 0600); fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace rodiravo::update
