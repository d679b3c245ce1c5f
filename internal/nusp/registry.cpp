/*
 * Gives each path a 16-bit id by its place in sorted order, finds ids through a hash table, and
 * reduces the path list to a 16-bit fingerprint. All of this is computed in the constructor, and
 * the registry is read-only afterwards. One registry at a time is current for the process; readers
 * load it without a lock, and replaced ones are kept alive for them.
 */
#include "internal/nusp/registry.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace rodiravo::nusp {
namespace {

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class pathRegistry final : public Registry {
 public:
  // The views point into owned_, so its strings must stay where they are for the registry's whole
  // life.
  explicit pathRegistry(std::vector<std::string> paths) : owned_(std::move(paths)) {
    std::vector<std::string_view> views(owned_.begin(), owned_.end());
    number(std::move(views));
  }
  // Copies no text: the caller's characters must outlive the registry, which means the whole
  // process once it is installed.
  explicit pathRegistry(std::vector<std::string_view> paths) { number(std::move(paths)); }

  uint16_t IDFor(std::string_view path) const override {
    if (slots_.empty()) return 0;
    const size_t h = ViewHash{}(path);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      // Nothing is ever removed from the table, so an empty slot proves the path is absent. The
      // table is never full, so the loop ends.
      if (s.id == 0) return 0;
      // Different paths can share a tag, so the full comparison decides.
      if (s.tag == tagOf(h) && idToPath_[s.id - 1] == path) return s.id;
    }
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
    // Id 0 means "none", leaving 1 to 65535. Paths sorted after that get no id and don't affect
    // the fingerprint.
    if (paths.size() > 65535) paths.resize(65535);
    // Must come before place(), which compares paths through idToPath_.
    idToPath_ = std::move(paths);
    // At most two thirds full.
    size_t n = 16;
    while (n < idToPath_.size() + idToPath_.size() / 2 + 1) n <<= 1;
    // The size is a power of two so that a mask can replace the modulo: 3 paths need 5 slots and
    // get 16, 16 paths need 25 and get 32.
    slots_.assign(n, Slot{});
    // FNV-1a over the sorted paths, so input order doesn't change the result.
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < idToPath_.size(); ++i) {
      place(idToPath_[i], static_cast<uint16_t>(i + 1));
      for (unsigned char c : idToPath_[i]) {
        h ^= c;
        h *= 0x01000193u;
      }
    }
    fp_ = static_cast<uint16_t>(h & 0xFFFF);
  }

  // A repeated path keeps its last id, as an assignment would.
  void place(std::string_view path, uint16_t id) {
    const size_t h = ViewHash{}(path);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.id == 0 || (s.tag == tagOf(h) && idToPath_[s.id - 1] == path)) {
        s = Slot{id, tagOf(h)};
        return;
      }
    }
  }
  // Takes the top bits because the low ones already choose the slot. The shift needs a 64-bit
  // size_t.
  static uint16_t tagOf(size_t h) { return static_cast<uint16_t>(h >> 48); }

  // Four bytes a path: the id, and hash bits that spare most compares.
  struct Slot {
    uint16_t id = 0;  // 0 = empty
    uint16_t tag = 0;
  };

  std::vector<std::string> owned_;  // the paths when given as texts; never changed
  std::vector<Slot> slots_;
  std::vector<std::string_view> idToPath_;
  uint16_t fp_ = 0;
};

struct processSlot {
  std::mutex mu;
  std::vector<std::shared_ptr<const Registry>> keep;  // never freed: readers may hold raw refs
  std::atomic<const Registry*> current{nullptr};
};

processSlot& slot() {
  // Allocated once and never deleted, so references stay usable even during static destruction.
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
  // Acquire pairs with the release store, so a reader sees a fully built registry. Two calls may
  // return different registries; keep one reference where ids must agree.
  return *slot().current.load(std::memory_order_acquire);
}

void SetProcessRegistry(std::shared_ptr<const Registry> registry) {
  if (!registry) registry = BuildRegistry({});
  processSlot& s = slot();
  std::lock_guard lock(s.mu);
  // Read the raw pointer before the move below empties registry.
  s.current.store(registry.get(), std::memory_order_release);
  s.keep.push_back(std::move(registry));
}

}  // namespace rodiravo::nusp
