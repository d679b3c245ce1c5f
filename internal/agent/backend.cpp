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

class networkTelemetryBackend : public nusp::DataBackend, public nusp::DataAdder, public Warmer {
 public:
  explicit networkTelemetryBackend(std::shared_ptr<nusp::DataBackend> inner) : inner_(std::move(inner)) {}
  base::Result<nusp::Message> Collect(const base::Context& ctx, nusp::PathList paths) override {
    return inner_->Collect(ctx, paths);
  }
  base::Error Delete(const base::Context& ctx, nusp::PathList paths) override { return inner_->Delete(ctx, paths); }
  base::Error Set(const base::Context& ctx, std::string_view path, const nusp::Value& v) override {
    return inner_->Set(ctx, path, v);
  }
  base::Result<std::vector<std::string>> Add(const base::Context& ctx, std::string_view objectPath,
                                             const nusp::MessagePtr& message) override {
    if (auto* adder = dynamic_cast<nusp::DataAdder*>(inner_.get())) return adder->Add(ctx, objectPath, message);
    return base::Unexpected(nusp::ErrPathUnsupported);
  }
  base::Error Warmup(const base::Context& ctx) override {
    if (auto* w = dynamic_cast<Warmer*>(inner_.get())) return w->Warmup(ctx);
    return {};
  }

 private:
  std::shared_ptr<nusp::DataBackend> inner_;
};

}  // namespace

std::shared_ptr<nusp::DataBackend> NewBackend(const Options& opts) {
  return std::make_shared<emptyPlatformBackend>(opts);
}

std::shared_ptr<nusp::DataBackend> newNetworkTelemetryBackend(std::shared_ptr<nusp::DataBackend> inner) {
  return std::make_shared<networkTelemetryBackend>(std::move(inner));
}

}  // namespace rodiravo::agent
