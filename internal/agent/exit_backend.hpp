// Device.NUSP_ExitNode.: the exit-node feature in the data model, as a
// decorator in the chain of data backends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/exitnode/status.hpp"
#include "internal/nusp/backend.hpp"

namespace rodiravo::agent {

using exitnode::exitNodeController;

std::shared_ptr<nusp::DataBackend> newExitNodeBackend(std::shared_ptr<nusp::DataBackend> inner,
                                                      std::shared_ptr<exitNodeController> exit);

bool exitNodePathsRequested(nusp::PathList paths);
bool exitNodeFieldRequested(std::string_view param, nusp::PathList paths);
void appendExitNodeFields(nusp::Message& msg, const exitnode::ExitNodeStatus& st);

}  // namespace rodiravo::agent
