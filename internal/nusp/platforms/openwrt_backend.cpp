#include "internal/nusp/platforms/openwrt_backend.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Stands in until the OpenWrt backend is built: serves nothing, so the
// agent keeps written values in its own store.
class openWrtPlaceholder : public DataBackend {
 public:
  base::Result<Message> Collect(const base::Context&, PathList) override { return Message(); }
  base::Error Delete(const base::Context&, PathList) override { return ErrPathUnsupported; }
  base::Error Set(const base::Context&, std::string_view, const Value&) override { return ErrPathUnsupported; }
};

}  // namespace

std::shared_ptr<DataBackend> newOpenWrtBackendFromOptions(const Options&) {
  return std::make_shared<openWrtPlaceholder>();
}

}  // namespace rodiravo::nusp::platforms
