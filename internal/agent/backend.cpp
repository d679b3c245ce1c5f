#include "internal/agent/backend.hpp"

namespace rodiravo::agent {

namespace {

class emptyPlatformBackend : public nusp::DataBackend {
 public:
  explicit emptyPlatformBackend(Options opts) : opts_(std::move(opts)) {}
  base::Result<nusp::Message> Collect(const base::Context&, nusp::PathList) override { return nusp::Message(); }
  base::Error Delete(const base::Context&, nusp::PathList) override { return nusp::ErrPathUnsupported; }
  base::Error Set(const base::Context&, std::string_view, const nusp::Value&) override {
    return nusp::ErrPathUnsupported;
  }

 private:
  Options opts_;
};

}  // namespace

std::shared_ptr<nusp::DataBackend> NewBackend(const Options& opts) {
  return std::make_shared<emptyPlatformBackend>(opts);
}


}  // namespace rodiravo::agent
