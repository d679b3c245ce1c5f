// The bus's unix socket is a router's: a Windows build has no bus to reach.
#include "internal/base/format.hpp"
#include "internal/nusp/platforms/ubus/native.hpp"

namespace rodiravo::nusp::platforms::ubus {

const base::Error& ErrNoData = base::Error::Sentinel("ubus: no data");

base::Result<std::unique_ptr<NativeConn>> NativeConn::Open(const base::Context&, const std::string& path) {
  return base::Unexpected(base::Errorf("ubus %s: not available on Windows", path));
}

NativeConn::~NativeConn() = default;

base::Result<nlohmann::json> NativeConn::Call(const base::Context&, std::string_view, std::string_view,
                                              const nlohmann::json&) {
  return base::Unexpected(base::Error::New("ubus: not available on Windows"));
}

void NativeConn::Close() {}

}  // namespace rodiravo::nusp::platforms::ubus
