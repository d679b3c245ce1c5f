// The agent's value store: construction, Bootstrap, Get, Set, Delete and
// the write path they share.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "internal/nusp/agent.hpp"
#include "internal/nusp/agent_internal.hpp"
#include "internal/nusp/schema_tables.hpp"
#include "internal/nusp/transport_internal.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp {

using agent_detail::isWriteOnlyPath;
using transport_detail::Invalid;
using transport_detail::Trim;

const base::Error& ErrPathUnsupported = base::Error::Sentinel("nusp: path unsupported");
const base::Error& ErrPathNotFound = base::Error::Sentinel("nusp: path not found");
const base::Error& ErrTransferHandlerNotConfigured = base::Error::Sentinel("nusp: transfer handler not configured");

base::Error PathNotFound(std::string_view path) {
  std::string text = ErrPathNotFound.Text();
  text += ": ";
  text += path;
  return base::Error::WithCauses(std::move(text), {ErrPathNotFound});
}

namespace agent_detail {

bool isWriteOnlyPath(std::string_view path) {
  // Last segments of the write-only rows: a cheap first test, since the
  // full lookup builds the schema form of the path.
  static const auto* leaves = [] {
    auto* s = new std::unordered_set<std::string, stringHash, std::equal_to<>>();
    for (const Param& p : GetSchema().Params) {
      if (p.Access == kWriteOnly) s->emplace(p.Path.substr(p.Path.rfind('.') + 1));
    }
    return s;
  }();
  size_t dot = path.rfind('.');
  std::string_view leaf = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (!leaves->contains(leaf)) return false;
  SafeParamLookup hit = lookupSafeParam(path);
  return hit.info != nullptr && hit.info->param.Access == kWriteOnly;
}

}  // namespace agent_detail

namespace {

constexpr std::string_view kNUSPConfigPrefix = "Device.NUSP.";
constexpr std::string_view kRootVersionPrefix = "Device.RootDataModelVersion";

bool hasTemplateToken(std::string_view s) { return s.find("{i}") != std::string_view::npos; }

// A sorted, path-unique list of fields searched like the store.
struct sortedFields {
  std::vector<Field>& list;
  using const_iterator = std::vector<Field>::const_iterator;
  const_iterator begin() const { return list.begin(); }
  const_iterator end() const { return list.end(); }
  size_t size() const { return list.size(); }
  const_iterator lower_bound(std::string_view key) const {
    return std::lower_bound(list.begin(), list.end(), key, [](const Field& f, std::string_view k) { return f.Path < k; });
  }
  const_iterator find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != list.end() && it->Path == key ? it : list.end();
  }
};

template <class It>
std::string_view keyOf(It it) {
  return it->first;
}
template <class It>
const Field& fieldOf(It it) {
  return it->second;
}
std::string_view keyOf(sortedFields::const_iterator it) { return it->Path; }
const Field& fieldOf(sortedFields::const_iterator it) { return *it; }

// Path selection over a map keyed by path: object paths take every entry
// below them (entries holding "{i}" only when the request does), other
// paths their exact entry. Each entry once, sorted by path.
template <class Map>
base::Result<std::vector<const Field*>> selectPaths(const Map& m, PathList paths, bool objectMissFails) {
  std::vector<const Field*> picked;
  for (const std::string& raw : paths) {
    std::string_view p = Trim(raw);
    if (p.empty()) return Invalid("empty get path");
    if (p.back() == '.') {
      const bool withTemplates = hasTemplateToken(p);
      bool any = false;
      for (auto it = m.lower_bound(p); it != m.end() && keyOf(it).starts_with(p); ++it) {
        if (!withTemplates && hasTemplateToken(keyOf(it))) continue;
        picked.push_back(&fieldOf(it));
        any = true;
      }
      if (!any && objectMissFails) return PathNotFound(p);
      continue;
    }
    auto it = m.find(p);
    if (it == m.end()) return PathNotFound(p);
    picked.push_back(&fieldOf(it));
  }
  if (paths.size() > 1) {
    auto byPath = [](const Field* a, const Field* b) { return a->Path < b->Path; };
    if (std::is_sorted(picked.begin(), picked.end(), byPath)) {
      picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    } else if (picked.size() * 4 > m.size()) {
      // A large share of the map: one walk in map order beats sorting.
      std::unordered_set<const Field*> chosen(picked.begin(), picked.end());
      picked.clear();
      for (auto it = m.begin(); it != m.end() && picked.size() < chosen.size(); ++it) {
        if (chosen.contains(&fieldOf(it))) picked.push_back(&fieldOf(it));
      }
    } else {
      std::sort(picked.begin(), picked.end(), byPath);
      picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    }
  }
  return picked;
}

// Samples holding at least this many bytes of text, bytes or list items
// are made again when read instead of being stored.
constexpr size_t kSampleHeldLimit = 1024;

size_t heldBytes(const Value& v) {
  if (v.Tag == TypeTag::kList) {
    size_t n = 0;
    for (const Value& item : v.AsList()) n += sizeof(Value) + heldBytes(item);
    return n;
  }
  return v.AsString().size();
}

}  // namespace

std::string normalizeFillProfile(std::string_view profile) {
  return std::string(profile == kFillMaxCompressible ? kFillMaxCompressible : kFillRealistic);
}

USPAgent::USPAgent(USPAgentOptions opts)
    : fillProfile_(normalizeFillProfile(opts.FillProfile)),
      uploadHandler_(std::move(opts.UploadHandler)),
      downloadHandler_(std::move(opts.DownloadHandler)),
      operateHandler_(std::move(opts.OperateHandler)),
      unqueuedOperate_(std::move(opts.UnqueuedOperate)),
      notifyHandler_(std::move(opts.NotifyHandler)),
      collector_(std::move(opts.Collector)),
      setter_(std::move(opts.Setter)),
      eventSender_(std::move(opts.EventSender)) {}

std::unique_ptr<USPAgent> NewUSPAgent(USPAgentOptions opts) { return std::make_unique<USPAgent>(std::move(opts)); }

base::Error USPAgent::Bootstrap(std::string_view profile, std::string deviceID, Instant t, bool reset) {
  std::string chosen = normalizeFillProfile(profile.empty() ? std::string_view(fillProfile_) : profile);
  auto sample = BuildFilledMessage(chosen, std::move(deviceID), t);
  if (!sample) return sample.error();
  const FillProfile fill = ParseFillProfile(chosen);
  const auto& rows = GetSchema().Params;
  std::unique_lock lock(mu_);
  if (reset) values_.clear();
  // Moved: the sample is the whole model and is dropped here. Field i is
  // the sample of row i; the large ones are left to be made when read.
  auto& fields = sample->MutableFields();
  for (size_t i = 0; i < fields.size(); ++i) {
    Field& f = fields[i];
    const bool ownRow = i < rows.size() && rows[i].Path == f.Path;
    // Secrets are never kept, sample ones included. The sample's paths are
    // unique, so its own row is the one the path finds.
    if (ownRow ? rows[i].Access == kWriteOnly : isWriteOnlyPath(f.Path)) continue;
    if (ownRow && heldBytes(f.Val) >= kSampleHeldLimit) {
      values_.putSample(std::move(f), Store::Sample{&rows[i], uint32_t(i), fill});
    } else {
      values_.put(std::move(f));
    }
  }
  // Counts hold the rows that exist, never the samples of an unbounded
  // unsignedInt.
  refreshAllCountsLocked();
  return {};
}

base::Result<Message> USPAgent::GetContext(const base::Context& ctx, PathList paths) {
  if (!collector_) return getStored(paths);
  auto collected = collector_->Collect(ctx, paths);
  if (!collected) return collected.error();
  // The collected fields sorted by path, the last of equal paths kept; a
  // sorted list instead of a store, as a Get may hold the whole model.
  std::vector<Field> work;
  {
    std::vector<Field>& got = collected->MutableFields();
    std::vector<uint32_t> order;
    order.reserve(got.size());
    for (uint32_t i = 0; i < got.size(); ++i) {
      if (!isWriteOnlyPath(got[i].Path)) order.push_back(i);
    }
    // Positions are sorted rather than the fields: cheap to move.
    auto byPath = [&got](uint32_t a, uint32_t b) { return got[a].Path < got[b].Path; };
    if (!std::is_sorted(order.begin(), order.end(), byPath)) std::stable_sort(order.begin(), order.end(), byPath);
    work.reserve(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      if (k + 1 < order.size() && got[order[k + 1]].Path == got[order[k]].Path) continue;
      work.push_back(std::move(got[order[k]]));
    }
  }
  // Stored configuration fills in what the collector left out.
  const size_t collectedCount = work.size();
  {
    std::shared_lock lock(mu_);
    for (std::string_view prefix : {kNUSPConfigPrefix, kRootVersionPrefix}) {
      for (auto it = values_.lower_bound(prefix); it != values_.end() && it->first.starts_with(prefix); ++it) {
        auto end = work.begin() + static_cast<ptrdiff_t>(collectedCount);
        auto at = std::lower_bound(work.begin(), end, std::string_view(it->first),
                                   [](const Field& f, std::string_view k) { return f.Path < k; });
        if (at != end && at->Path == it->first) continue;
        work.push_back(values_.Copy(it->second));
      }
    }
  }
  if (work.size() != collectedCount) {
    auto byPath = [](const Field& a, const Field& b) { return a.Path < b.Path; };
    std::inplace_merge(work.begin(), work.begin() + static_cast<ptrdiff_t>(collectedCount), work.end(), byPath);
  }
  Message out;
  if (paths.empty()) {
    out.MutableFields() = std::move(work);
    return out;
  }
  auto picked = selectPaths(sortedFields{work}, paths, false);
  if (!picked) return picked.error();
  // The picked fields are distinct and ours: moved, not copied.
  auto& fields = out.MutableFields();
  if (!picked->empty() && picked->size() == work.size()) {
    fields = std::move(work);
    return out;
  }
  fields.reserve(picked->size());
  for (const Field* f : *picked) fields.push_back(std::move(*const_cast<Field*>(f)));
  return out;
}

base::Result<Message> USPAgent::getStored(PathList paths) {
  std::shared_lock lock(mu_);
  Message out;
  auto& fields = out.MutableFields();
  if (paths.empty()) {
    fields.reserve(values_.size());
    for (const auto& [_, f] : values_) fields.push_back(values_.Copy(f));
    return out;
  }
  auto picked = selectPaths(values_, paths, true);
  if (!picked) return picked.error();
  fields.reserve(picked->size());
  for (const Field* f : *picked) fields.push_back(values_.Copy(*f));
  return out;
}

base::Error USPAgent::Set(std::string_view path, const Value& value) {
  std::vector<Field> one;
  one.emplace_back(std::string(Trim(path)), value);
  return storeFields(std::move(one), false);
}

base::Error USPAgent::storeFields(std::vector<Field> fields, bool prevalidated) {
  if (fields.empty()) return {};
  for (Field& f : fields) {
    if (std::string_view t = Trim(f.Path); t.size() != f.Path.size()) f.Path = std::string(t);
  }
  if (!prevalidated) {
    Message batch;
    batch.MutableFields() = std::move(fields);
    base::Error err = ValidateMessageFast(batch);
    fields = std::move(batch.MutableFields());
    if (err) return err;
  }
  if (setter_) {
    for (const Field& f : fields) {
      base::Error err = setter_->Set(base::Background(), f.Path, f.Val);
      if (err && !base::Is(err, ErrPathUnsupported)) return err;
    }
  }
  std::vector<bool> secret(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) secret[i] = isWriteOnlyPath(fields[i].Path);
  const Registry& registry = *GetSchema().ParamRegistry;
  {
    std::unique_lock lock(mu_);
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      if (secret[i]) {
        values_.erase(f.Path);
        continue;
      }
      uint16_t id = registry.IDFor(f.Path);
      if (id == 0) id = f.ID();
      values_.put(Field(id, f.Path, f.Val));
    }
  }
  if (eventSender_) {
    for (size_t i = 0; i < fields.size(); ++i) {
      USPEvent ev;
      ev.Type = USPEventType::ValueChange;
      ev.ObjPath = fields[i].Path;
      ev.EventName = "ValueChange";
      if (!secret[i]) ev.ParamValue = ValueToString(fields[i].Val);
      (void)Emit(base::Background(), ev);  // the write has succeeded either way
    }
  }
  return {};
}

base::Error USPAgent::Delete(PathList paths) {
  if (paths.empty()) return {};
  std::vector<std::string> trimmed;
  trimmed.reserve(paths.size());
  for (const std::string& p : paths) {
    std::string_view t = Trim(p);
    if (t.empty()) return Invalid("empty delete path");
    trimmed.emplace_back(t);
  }
  bool taken = false;
  if (setter_) {
    base::Error err = setter_->Delete(base::Background(), trimmed);
    if (!err) {
      taken = true;
    } else if (!base::Is(err, ErrPathUnsupported)) {
      return err;
    }
  }
  base::Error result;
  std::vector<std::string> tables;
  std::unique_lock lock(mu_);
  for (const std::string& p : trimmed) {
    bool removed = false;
    if (p.back() == '.') {
      auto it = values_.lower_bound(p);
      while (it != values_.end() && it->first.starts_with(p)) {
        agent_detail::tablesOfKey(it->first, tables);
        it = values_.erase(it);
        removed = true;
      }
    } else if (auto it = values_.find(p); it != values_.end()) {
      agent_detail::tablesOfKey(it->first, tables);
      values_.erase(it);
      removed = true;
    }
    if (!removed && !taken) {
      result = PathNotFound(p);
      break;
    }
  }
  // Counts of the tables that lost rows. Only counts still stored are
  // updated: one that went with its deleted parent row must not bring that
  // row back.
  std::sort(tables.begin(), tables.end());
  tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
  for (const std::string& table : tables) refreshEntryCountLocked(table, true);
  return result;
}

}  // namespace rodiravo::nusp
