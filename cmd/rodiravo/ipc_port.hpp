// The control API's port for clients, read anew on every call.
#pragma once

#include <string>

namespace rodiravo::cli {
std::string IPCPort();
}  // namespace rodiravo::cli
