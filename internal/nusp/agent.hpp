// The NUSP agent: executes the controller's eleven methods against a data
// backend and against a value store of its own, keeps subscriptions and
// sends events, and lets one state-changing request run at a time.
//
// Every member may be called from any number of tasks at once. One
// reader-writer lock guards the store and the subscriptions; it is never
// held while the agent calls a backend, a handler or the event sender, and
// the action slot is always taken before it.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/event.hpp"
#include "internal/nusp/sample.hpp"
#include "internal/nusp/transport.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp {

struct USPAgentOptions {
  std::string FillProfile;  // "max-compressible"; anything else is realistic
  USPTransferHandler UploadHandler;
  USPTransferHandler DownloadHandler;
  USPOperationHandler OperateHandler;
  USPNotifyHandler NotifyHandler;
  std::shared_ptr<DataCollector> Collector;
  std::shared_ptr<DataSetter> Setter;  // may also be a DataAdder
  std::shared_ptr<USPEventSender> EventSender;
  // Operates of commands that guard themselves and may run for minutes
  // (firmware upgrades, backups): they do not hold the action slot, which
  // would stall every other change for as long. None when unset.
  std::function<bool(std::string_view command)> UnqueuedOperate;
};

// "max-compressible" for exactly that text, "realistic" for anything else.
std::string normalizeFillProfile(std::string_view profile);

class USPAgent {
 public:
  explicit USPAgent(USPAgentOptions opts);
  USPAgent(const USPAgent&) = delete;
  USPAgent& operator=(const USPAgent&) = delete;

  // Fills the store with the schema's sample values (empty profile: the
  // agent's own); reset empties the store first.
  base::Error Bootstrap(std::string_view profile, std::string deviceID, Instant t, bool reset);

  // Get: the collector's values with the agent's own Device.NUSP. and
  // root-version entries laid over, or the store alone without a collector.
  base::Result<Message> GetContext(const base::Context& ctx, PathList paths);
  base::Result<Message> GetContext(const base::Context& ctx, std::initializer_list<std::string> paths) {
    std::vector<std::string> v(paths);
    return GetContext(ctx, PathList(v));
  }

  // Writes one parameter: schema check, setter, store, one ValueChange.
  base::Error Set(std::string_view path, const Value& value);
  // Removes parameters, or whole objects for paths ending in ".".
  base::Error Delete(PathList paths);
  base::Error Delete(std::initializer_list<std::string> paths) {
    std::vector<std::string> v(paths);
    return Delete(PathList(v));
  }

  // A new row of a table; the created instance paths.
  base::Result<std::vector<std::string>> Add(std::string_view objectPath, const MessagePtr& message);
  // The instance paths of the requested objects (none: every table).
  base::Result<std::vector<std::string>> GetInstancesContext(const base::Context& ctx, PathList paths);
  base::Result<std::vector<std::string>> GetInstancesContext(const base::Context& ctx,
                                                             std::initializer_list<std::string> paths) {
    std::vector<std::string> v(paths);
    return GetInstancesContext(ctx, PathList(v));
  }

  // One decoded controller request in, one response out; every failure of
  // the method is the response's Error. The only returned error is the one
  // for an unknown method.
  base::Result<USPAgentResponse> HandleRequest(const base::Context& ctx, USPAgentRequest request);

  base::Result<MessagePtr> Operate(const base::Context& ctx, std::string_view commandPath, const MessagePtr& input,
                                   const Metadata& metadata);
  base::Error Notify(const base::Context& ctx, std::string_view eventPath, const MessagePtr& message,
                     const Metadata& metadata);
  USPSupportedDataModel GetSupportedDM(PathList filters) const;
  USPProtocolInfo GetSupportedProtocol() const;

  base::Error Subscribe(USPSubscription subscription);
  void Unsubscribe(std::string_view id);
  // Hands the event to the matching subscriptions' handlers, then sends it
  // to the controller (once per matching subscription, or once untagged).
  base::Error Emit(const base::Context& ctx, const USPEvent& event);
  base::Error EmitValueChange(const base::Context& ctx, std::string_view path, std::string_view value);
  base::Error EmitOnBoardRequest(const base::Context& ctx, const USPOnBoardInfo& info);

  // Waits for the one action slot; call the release when done.
  using Release = std::function<void()>;
  base::Result<Release> acquireActionQueue(const base::Context& ctx);

 private:
  // Entries by path in byte order (object paths select ranges), with a
  // hash index for exact lookups. Not copyable: the index points into the
  // map's nodes.
  class Store {
   public:
    // std::less's byte order, compared with one memcmp: the store holds
    // thousands of paths sharing long prefixes, all placed at every start.
    struct PathLess {
      using is_transparent = void;
      bool operator()(std::string_view a, std::string_view b) const noexcept {
        size_t n = a.size() < b.size() ? a.size() : b.size();
        int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
        return c != 0 ? c < 0 : a.size() < b.size();
      }
    };
    // Keyed by views of the stored fields' own paths: a path is held once.
    using Map = std::map<std::string_view, Field, PathLess>;
    using const_iterator = Map::const_iterator;

    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    size_t size() const { return map_.size(); }
    const_iterator lower_bound(std::string_view key) const { return map_.lower_bound(key); }
    const_iterator find(std::string_view key) const {
      auto it = index_.find(key);
      return it == index_.end() ? map_.end() : const_iterator(it->second);
    }
    // Stores f under its path, replacing an entry (or keeping it when
    // replace is false).
    void put(Field f, bool replace = true) { (void)place(std::move(f), replace); }
    // Stores a sample whose value is made again on every read (Copy): the
    // large samples are pure functions of their row and position, so
    // holding them would only pin megabytes. f carries path and id.
    struct Sample {
      const Param* row = nullptr;
      uint32_t index = 0;
      FillProfile profile = FillProfile::kRealistic;
    };
    void putSample(Field f, Sample s) {
      // A fresh field: assigning an empty value would keep the text's buffer.
      Field slim(f.ID(), std::move(f.Path), Value());
      if (Field* at = place(std::move(slim), true)) samples_[at] = s;
    }
    // A private copy of a stored field, its sample made where it was left out.
    Field Copy(const Field& f) const {
      if (!samples_.empty()) {
        if (auto it = samples_.find(&f); it != samples_.end()) {
          const Sample& s = it->second;
          return Field(f.ID(), f.Path, safeFilledValueForParam(s.index, s.profile, *s.row));
        }
      }
      return f;
    }
    const_iterator erase(const_iterator it) {
      samples_.erase(&it->second);
      index_.erase(std::string_view(it->first));
      return map_.erase(it);
    }
    void erase(std::string_view key) {
      if (auto it = find(key); it != end()) erase(it);
    }
    void clear() {
      samples_.clear();
      index_.clear();
      map_.clear();
    }

   private:
    Field* place(Field f, bool replace) {
      const_iterator hint = map_.cend();
      if (auto at = index_.find(std::string_view(f.Path)); at != index_.end()) {
        if (!replace) return nullptr;
        Field& held = at->second->second;
        samples_.erase(&held);
        // The held path stays, as both keys view it; the old value's
        // buffers leave with f.
        if (held.ID() == f.ID()) {
          std::swap(held.Val, f.Val);
          return &held;
        }
        hint = erase(const_iterator(at->second));
      }
      // The node is made apart, so its key can view its own path before
      // it joins the map. Hinted at the end by default: the filled model
      // comes in path order, and a key that does not go last is searched
      // for as without a hint.
      Map apart;
      auto nh = apart.extract(apart.emplace(std::string_view(), std::move(f)).first);
      nh.key() = nh.mapped().Path;
      auto it = map_.insert(hint, std::move(nh));
      index_.emplace(it->first, it);
      return &it->second;
    }

    Map map_;
    std::unordered_map<std::string_view, Map::iterator> index_;
    std::unordered_map<const Field*, Sample> samples_;  // by the stored field
  };

  base::Result<Message> getStored(PathList paths);
  base::Error storeFields(std::vector<Field> fields, bool prevalidated);
  // The paths of every stored entry, for instance listing and numbering.
  std::vector<std::string> snapshotKeys();
  // The distinct rows of a table (path without final ".") in the store.
  uint64_t countRowsLocked(std::string_view tablePath) const;
  // Recomputes the count parameter of the table whose concrete path (no
  // final ".") is tablePath, only when stored already if onlyExisting;
  // lock must be held for writing.
  void refreshEntryCountLocked(std::string_view tablePath, bool onlyExisting);
  // Every stored count parameter set to the rows its table has.
  void refreshAllCountsLocked();

  base::Result<USPTransferResult> upload(const base::Context& ctx, const USPTransferRequest& t);
  base::Result<USPTransferResult> download(const base::Context& ctx, const USPTransferRequest& t);
  base::Result<USPAgentResponse> handleSubscriptionRequest(const base::Context& ctx, const USPAgentRequest& request);
  base::Error sendEventWire(const base::Context& ctx, USPEventSender& sender, const USPEvent& event);

  std::atomic<uint64_t> nextEventID_{0};
  base::SharedMutex mu_;
  const std::string fillProfile_;
  const USPTransferHandler uploadHandler_;
  const USPTransferHandler downloadHandler_;
  const USPOperationHandler operateHandler_;
  const std::function<bool(std::string_view)> unqueuedOperate_;
  const USPNotifyHandler notifyHandler_;
  const std::shared_ptr<DataCollector> collector_;
  const std::shared_ptr<DataSetter> setter_;
  Store values_;
  base::Channel<char> actionQueue_{1};
  std::map<std::string, USPSubscription, std::less<>> subscriptions_;
  const std::shared_ptr<USPEventSender> eventSender_;
};

std::unique_ptr<USPAgent> NewUSPAgent(USPAgentOptions opts);

}  // namespace rodiravo::nusp
