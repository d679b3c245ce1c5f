#include "internal/update/stream_get.hpp"

namespace rodiravo::update {

StreamGet defaultStreamGet(std::shared_ptr<base::HttpClient> client) {
  return [client](const base::Context&, const std::string&, const std::function<base::Error(const StreamHead&)>&,
                  const std::function<base::Error(std::string_view)>&) -> base::Error {
    return base::Error::New("streaming download not available");
  };
}

}  // namespace rodiravo::update
