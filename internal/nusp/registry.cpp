#include "internal/nusp/registry.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace rodiravo::nusp {
namespace {

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class pathRegistry final : public Registry {
 public:
  explicit pathRegistry(std::vector<std::string> paths) : owned_(std::move(paths)) {
    std::vector<std::string_view> views(owned_.begin(), owned_.end());
    number(std::move(views));
  }
  explicit pathRegistry(std::vector<std::string_view> paths) { number(std::move(paths)); }

  uint16_t IDFor(std::string_view path) const override {
    auto it = pathToID_.find(path);
    return it == pathToID_.end() ? 0 : it->second;
  }
  std::optional<std::string_view> PathForID(uint16_t id) const override {
    if (id == 0 || id > idToPath_.size()) return std::nullopt;
    return idToPath_[id - 1];
  }
  size_t Size() const override { return idToPath_.size(); }
  uint16_t Fingerprint() const override { return fp_; }

 private:
  void number(std::vector<std::string_view> paths) {
    // char_traits<char> compares as unsigned bytes, the registry's order.
    // The schema hands its paths over sorted already.
    if (!std::is_sorted(paths.begin(), paths.end())) std::sort(paths.begin(), paths.end());
    if (paths.size() > 65535) paths.resize(65535);
    idToPath_ = std::move(paths);
    pathToID_.reserve(idToPath_.size());
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < idToPath_.size(); ++i) {
      pathToID_.insert_or_assign(idToPath_[i], static_cast<uint16_t>(i + 1));
      for (unsigned char c : idToPath_[i]) {
        h ^= c;
        h *= 0x01000193u;
      }
    }
    fp_ = static_cast<uint16_t>(h & 0xFFFF);
  }

  std::vector<std::string> owned_;  // the paths when given as texts; never changed
  std::unordered_map<std::string_view, uint16_t, ViewHash, std::equal_to<>> pathToID_;
  std::vector<std::string_view> idToPath_;
  uint16_t fp_ = 0;
};

struct processSlot {
  std::mutex mu;
  std::vector<std::shared_ptr<const Registry>> keep;  // never freed: readers may hold raw refs
  std::atomic<const Registry*> current{nullptr};
};

processSlot& slot() {
  static processSlot* s = [] {
    auto* p = new processSlot;
    auto empty = BuildRegistry({});
    p->current.store(empty.get(), std::memory_order_release);
    p->keep.push_back(std::move(empty));
    return p;
  }();
  return *s;
}

}  // namespace

std::shared_ptr<const Registry> BuildRegistry(std::vector<std::string> paths) {
  return std::make_shared<pathRegistry>(std::move(paths));
}

std::shared_ptr<const Registry> BuildRegistryOfViews(std::vector<std::string_view> paths) {
  return std::make_shared<pathRegistry>(std::move(paths));
}

const Registry& ProcessRegistry() {
  return *slot().current.load(std::memory_order_acquire);
}

void SetProcessRegistry(std::shared_ptr<const Registry> registry) {
  if (!registry) registry = BuildRegistry({});
  processSlot& s = slot();
  std::lock_guard lock(s.mu);
  s.current.store(registry.get(), std::memory_order_release);
  s.keep.push_back(std::move(registry));
}

}  // namespace rodiravo::nusp
