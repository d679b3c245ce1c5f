#include "internal/device/local_access.hpp"

namespace rodiravo::device {

// Windows keeps no link kinds of this sort: the adapter names decide.
std::map<std::string, std::string> linkKinds() { return {}; }

}  // namespace rodiravo::device
