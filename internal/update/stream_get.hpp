// The streaming GET of the archive over the program's HTTP client.
#pragma once

#include <memory>

#include "internal/base/http_client.hpp"
#include "internal/update/manager.hpp"

namespace rodiravo::update {

StreamGet defaultStreamGet(std::shared_ptr<base::HttpClient> client);

}  // namespace rodiravo::update
