// Table rows: Add, GetInstances, the NumberOfEntries counts, and the path
// rules they rest on (object templates, instance numbers, instance paths).
#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/format.hpp"
#include "internal/nusp/agent.hpp"
#include "internal/nusp/agent_internal.hpp"
#include "internal/nusp/schema_tables.hpp"
#include "internal/nusp/transport_internal.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp {

using transport_detail::Invalid;
using transport_detail::InvalidPath;
using transport_detail::Trim;

namespace agent_detail {
namespace {

// Stands for an instance number in schema paths. A template segment equal to it matches an
// all-digit segment of a stored key, never a literal "{i}" in that key.
constexpr std::string_view kToken = "{i}";

// Segments between dots, empty ones kept.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t dot = s.find('.');
    // With no dot left, dot is npos and substr takes the whole rest, so the last segment is stored
    // before the return. "a.b." gives "a", "b" and "", and an empty string gives one empty
    // segment.
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Trimmed, one final "." dropped, split at every ".".
std::vector<std::string_view> splitObjectParts(std::string_view path) {
  path = Trim(path);
  // Without this, the closing dot of an object path would add an empty last part: "Device.X.{i}."
  // must give three parts, not four, because callers compare parts one to one.
  if (path.ends_with('.')) path.remove_suffix(1);
  return splitDots(path);
}

size_t countTokens(std::string_view s) {
  size_t n = 0;
  for (size_t at = s.find(kToken); at != std::string_view::npos; at = s.find(kToken, at + kToken.size())) ++n;
  return n;
}

// Exact (case-sensitive) object rows by path.
const std::unordered_map<std::string_view, const Object*>& objectRows() {
  // Built on first use and never freed. The keys are views of the schema's own Path strings, so
  // those rows must stay in place for as long as the map is used.
  static const auto* rows = [] {
    auto* m = new std::unordered_map<std::string_view, const Object*>();
    for (const Object& o : GetSchema().Objects) m->emplace(o.Path, &o);
    return m;
  }();
  return *rows;
}

// The literal text of the template before its first "{i}": every key that
// matches starts with it.
std::string_view literalPrefix(std::string_view objectTemplate) {
  // Without a token, find returns npos and min turns that into the full length, so the whole
  // template becomes the prefix.
  return objectTemplate.substr(0, std::min(objectTemplate.find(kToken), objectTemplate.size()));
}

// Count parameters and their tables, both in schema form: the count's
// full path and the table's path without ".{i}.". Views into the schema's
// rows, which are held for good.
struct tableCountIndex {
  std::unordered_map<std::string_view, std::string_view> countOfTable;
  std::unordered_map<std::string_view, std::string_view> tableOfCount;
};

// Built once, in two passes: first the counts whose names follow from the table's path, then the
// leftovers by likeness of name. The order matters, since the second pass considers only counts
// and tables the first left unmatched.
const tableCountIndex& tableCounts() {
  static const auto* idx = [] {
    auto* out = new tableCountIndex();
    std::unordered_set<std::string_view> params;
    for (const Param& p : GetSchema().Params) params.emplace(p.Path);
    for (const Object& o : GetSchema().Objects) {
      if (!o.MultiInstance || !o.Path.ends_with(".{i}.")) continue;
      // Five is the length of ".{i}.", so "Device.X.{i}." becomes "Device.X".
      const std::string_view table = std::string_view(o.Path).substr(0, o.Path.size() - 5);
      // The parent first, then objects further up while no "{i}" lies in
      // between.
      std::string name;
      // Each round moves one segment from the path into the name. For "Device.X.Y" it tries
      // "Device.X.YNumberOfEntries" first, then "Device.XYNumberOfEntries", and stops at the first
      // one that the schema has.
      for (size_t end = table.size(); end != std::string::npos && end > 0;) {
        size_t dot = table.rfind('.', end - 1);
        if (dot == std::string::npos) break;
        std::string_view seg = std::string_view(table).substr(dot + 1, end - dot - 1);
        // Going above an "{i}" would pick a count that lies outside the row holding this table,
        // where one number would have to serve the tables of several rows.
        if (seg == kToken) break;
        name.insert(0, seg);
        std::string count = std::string(table.substr(0, dot + 1)) + name + "NumberOfEntries";
        if (auto hit = params.find(count); hit != params.end()) {
          // Stores *hit, a view of the schema's string, and not count, which is a local that dies
          // at the end of the round. If two tables reach the same count, both map to it, but
          // emplace leaves the count mapped to the first.
          out->countOfTable.emplace(table, *hit);
          out->tableOfCount.emplace(*hit, table);
          break;
        }
        end = dot;
      }
    }
    // A few imported counts are named apart from their tables
    // (ForwardNumberOfEntries for Forwarding.{i}., BindingTableNumberOfEntries
    // for Binding.{i}.): such a count takes the table of its own object,
    // not counted otherwise, whose name shares the longest start and end
    // with the count's name.
    auto shared = [](std::string_view a, std::string_view b) {
      size_t head = 0;
      while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
      // The tail may not reach back into the characters already counted in the head, so the score
      // never exceeds the shorter name's length. "Forward" against "Forwarding" scores 7 for the
      // head and 0 for the tail.
      size_t tail = 0;
      while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
        ++tail;
      }
      return head + tail;
    };
    constexpr std::string_view kSuffix = "NumberOfEntries";
    for (const Param& p : GetSchema().Params) {
      if (!p.Path.ends_with(kSuffix) || out->tableOfCount.contains(p.Path)) continue;
      const size_t dot = p.Path.rfind('.');
      std::string_view parent = std::string_view(p.Path).substr(0, dot + 1);
      std::string_view name = std::string_view(p.Path).substr(dot + 1, p.Path.size() - dot - 1 - kSuffix.size());
      const Object* best = nullptr;
      // A candidate must score above 3, so at least four characters have to agree. On equal scores
      // the object that comes first in the schema wins.
      size_t bestScore = 3;
      for (const Object& o : GetSchema().Objects) {
        if (!o.MultiInstance || !o.Path.starts_with(parent) || !o.Path.ends_with(".{i}.")) continue;
        // If the object is the parent row itself, the subtraction wraps to a huge length, substr
        // clamps it, and rest comes out empty. The next line drops that case, along with tables
        // that lie deeper than the parent's direct children.
        std::string_view rest = std::string_view(o.Path).substr(parent.size(), o.Path.size() - parent.size() - 5);
        if (rest.empty() || rest.find('.') != std::string_view::npos) continue;
        // Tables matched earlier in this loop are skipped as well, so a table gets at most one
        // count.
        if (out->countOfTable.contains(o.Path.substr(0, o.Path.size() - 5))) continue;
        if (size_t score = shared(name, rest); score > bestScore) {
          best = &o;
          bestScore = score;
        }
      }
      if (best == nullptr) continue;
      const std::string_view table = std::string_view(best->Path).substr(0, best->Path.size() - 5);
      out->countOfTable.emplace(table, p.Path);
      out->tableOfCount.emplace(p.Path, table);
    }
    return out;
  }();
  return *idx;
}

// In a full parameter path the number of dots equals the number of segments before the parameter's
// name; countKeyOfTable relies on this.
size_t dotsIn(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '.')); }

// The first n segments of a dotted path, each followed by its ".".
std::string_view leadingSegments(std::string_view path, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t dot = path.find('.', at);
    // A path with fewer than n dots is returned whole, including a last segment that has no dot
    // after it.
    if (dot == std::string_view::npos) return path;
    at = dot + 1;
  }
  return path.substr(0, at);
}

}  // namespace

// Takes a table path without its final dot and keeps its real instance numbers. The schema's count
// tells how many leading segments to keep: for table "Device.X.3.Y" with count
// "Device.X.{i}.YNumberOfEntries" that is three, which gives "Device.X.3.YNumberOfEntries".
// Returns nullopt for a table that has no count.
std::optional<std::string> countKeyOfTable(std::string_view table) {
  const auto& idx = tableCounts().countOfTable;
  auto it = idx.find(canonicalParamPath(table));
  if (it == idx.end()) return std::nullopt;
  const std::string_view count = it->second;
  const size_t parentDots = dotsIn(count);
  std::string out(leadingSegments(table, parentDots));
  out += count.substr(count.rfind('.') + 1);
  return out;
}

// The reverse of countKeyOfTable. The object part comes from the key, so its instance numbers
// survive, and the rest comes from the schema's table path: "Device.X.3.YNumberOfEntries" gives
// "Device.X.3.Y". The suffix test first spares other keys the lookup.
std::optional<std::string> tableOfCountKey(std::string_view key) {
  if (!key.ends_with("NumberOfEntries")) return std::nullopt;
  const auto& idx = tableCounts().tableOfCount;
  auto it = idx.find(canonicalParamPath(key));
  if (it == idx.end()) return std::nullopt;
  const std::string_view count = it->first;
  const size_t parentLen = count.rfind('.') + 1;
  std::string out(key.substr(0, key.rfind('.') + 1));
  out += it->second.substr(parentLen);
  return out;
}

// Needs sortedKeys in byte order, because it jumps to the prefix by binary search and stops at the
// first key beyond it. It appends one entry per key, not per row, so callers must remove
// duplicates. The entries are views into sortedKeys, which must stay unchanged while rows is in
// use.
void collectTableRows(const std::vector<std::string>& sortedKeys, std::string_view table,
                      std::vector<std::string_view>& rows) {
  // The closing dot keeps the table "Device.X" from also taking keys of "Device.XY".
  std::string prefix = std::string(table) + ".";
  for (auto it = std::lower_bound(sortedKeys.begin(), sortedKeys.end(), prefix);
       it != sortedKeys.end() && it->starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(*it).substr(prefix.size());
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    std::string_view seg = rest.substr(0, dot);
    if (isInstanceNumber(seg)) rows.push_back(seg);
  }
}

// Checks digits only, not size, so a number too large for uint64_t passes here and fails later in
// parseObjectInstanceAt. The empty test is needed because all_of is true for an empty range.
bool isInstanceNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tries the path as given, then as the table's row form, so "Device.X" and "Device.X." can both
// reach the row "Device.X.{i}.". An exact row wins over the row form. The matched string returned
// is the template the other functions work from.
std::optional<ObjectDefinition> lookupObjectDefinition(std::string_view path) {
  std::string canon = canonicalParamPath(Trim(path));
  const auto& rows = objectRows();
  if (auto it = rows.find(canon); it != rows.end()) return ObjectDefinition{it->second, std::move(canon)};
  if (canon.ends_with('.')) canon.pop_back();
  canon += ".{i}.";
  if (auto it = rows.find(canon); it != rows.end() && it->second->MultiInstance) {
    return ObjectDefinition{it->second, std::move(canon)};
  }
  return std::nullopt;
}

// Works by position: wherever the template has "{i}", the path's segment is replaced by the next
// number, whatever stood there. Tokens below the template's depth stay. With template
// "Device.X.{i}." and number 4, "Device.X.{i}.Y.{i}.Z" becomes "Device.X.4.Y.{i}.Z".
std::string materializePathForInstance(std::string_view path, std::string_view objectTemplate,
                                       const std::vector<std::string>& instances) {
  auto tmpl = splitDots(objectTemplate);
  auto segs = splitDots(path);
  std::string out;
  out.reserve(path.size() + 8);
  size_t next = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) out += '.';
    if (i < tmpl.size() && tmpl[i] == kToken && next < instances.size()) {
      out += instances[next++];
    } else {
      out += segs[i];
    }
  }
  return out;
}

// Cuts a key down to the object it lies in: for template "Device.X.{i}.", the key
// "Device.X.3.Name" gives "Device.X.3.". Each part must be followed by a dot in the key, so
// "Device.X.3" alone does not match. The result is a view into key and keeps the final dot.
std::optional<std::string_view> extractActualObjectPath(std::string_view objectTemplate, std::string_view key) {
  auto parts = splitObjectParts(objectTemplate);
  key = Trim(key);
  size_t pos = 0;
  for (std::string_view part : parts) {
    size_t dot = key.find('.', pos);
    if (dot == std::string_view::npos) return std::nullopt;  // too few segments
    std::string_view seg = key.substr(pos, dot - pos);
    // A template entry's literal "{i}" is no instance.
    if (part == kToken ? !isInstanceNumber(seg) : seg != part) return std::nullopt;
    pos = dot + 1;
  }
  return key.substr(0, pos);
}

std::vector<std::string> instancePathsForObject(const std::vector<std::string>& sortedKeys,
                                                std::string_view objectTemplate) {
  std::vector<std::string> out;
  std::string_view prefix = literalPrefix(objectTemplate);
  for (auto it = std::lower_bound(sortedKeys.begin(), sortedKeys.end(), prefix);
       it != sortedKeys.end() && std::string_view(*it).starts_with(prefix); ++it) {
    auto obj = extractActualObjectPath(objectTemplate, *it);
    // In sorted keys the parameters of one row lie side by side, so a look at the last entry drops
    // repeats before they are copied.
    if (obj && (out.empty() || out.back() != *obj)) out.emplace_back(*obj);
  }
  // The order is by bytes, not by number: row 10 comes before row 2.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The ordinal starts at 0 and counts only the numeric segments: in "Device.X.3.Y.7." ordinal 1
// gives 7. A number that overflows uint64_t ends in the same error as a missing one.
base::Result<uint64_t> parseObjectInstanceAt(std::string_view path, size_t ordinal) {
  size_t seen = 0;
  for (std::string_view part : splitObjectParts(path)) {
    if (!isInstanceNumber(part)) continue;
    if (seen++ != ordinal) continue;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || p != part.data() + part.size()) break;
    return n;
  }
  return base::Error::New(base::Sprintf("instance ordinal %d not found in %s", ordinal, path));
}

// Picks the number after the largest in use under the same parents, so gaps are not refilled: rows
// 1 and 4 give 5, and an empty table gives 1. The request must match the template part by part and
// hold exactly one "{i}". sortedKeys must be in byte order.
base::Result<NextInstance> nextObjectInstance(const std::vector<std::string>& sortedKeys,
                                              std::string_view requestForm, std::string_view objectTemplate) {
  auto req = splitObjectParts(requestForm);
  auto tmpl = splitObjectParts(objectTemplate);
  std::string form(Trim(requestForm));
  if (req.size() != tmpl.size()) return InvalidPath(form, "object path shape does not match schema");
  NextInstance next;
  std::vector<size_t> tokenPos;  // part positions of the template's "{i}"
  std::optional<size_t> unresolved;  // index into tokenPos
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != kToken) {
      if (req[i] != tmpl[i]) return InvalidPath(form, "object path does not match schema");
      continue;
    }
    if (req[i] == kToken) {
      if (unresolved) return InvalidPath(form, "only the final instance token may be unresolved");
      unresolved = tokenPos.size();
      // An empty placeholder keeps numbers in step with tokenPos; the chosen number replaces it
      // once the keys have been scanned.
      next.numbers.emplace_back();
    } else if (isInstanceNumber(req[i])) {
      next.numbers.emplace_back(req[i]);
    } else {
      return InvalidPath(form, "instance segments must be numeric or {i}");
    }
    tokenPos.push_back(i);
  }
  if (!unresolved) return InvalidPath(form, "add requires an unresolved {i} token");

  uint64_t largest = 0;
  std::string_view prefix = literalPrefix(objectTemplate);
  for (auto it = std::lower_bound(sortedKeys.begin(), sortedKeys.end(), prefix);
       it != sortedKeys.end() && std::string_view(*it).starts_with(prefix); ++it) {
    auto obj = extractActualObjectPath(objectTemplate, *it);
    if (!obj) continue;
    auto parts = splitObjectParts(*obj);
    bool sameParents = true;
    for (size_t t = 0; t < tokenPos.size() && sameParents; ++t) {
      // Only rows under the same parents count. For "Device.X.2.Y.{i}." the rows of "Device.X.1.Y"
      // must not raise the number. The comparison is by text, not by value.
      if (t != *unresolved) sameParents = parts[tokenPos[t]] == next.numbers[t];
    }
    if (!sameParents) continue;
    auto n = parseObjectInstanceAt(*obj, *unresolved);
    // A row whose number does not fit uint64_t yields an error here and has no say in the maximum.
    if (n && *n > largest) largest = *n;
  }
  next.numbers[*unresolved] = std::to_string(largest + 1);
  size_t t = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    next.path += tmpl[i] == kToken ? std::string_view(next.numbers[t++]) : tmpl[i];
    next.path += '.';
  }
  return next;
}

// Lists the tables a key lies in, outermost first: "Device.X.3.Y.7.Name" gives "Device.X" and
// "Device.X.3.Y". It appends to out without clearing it or removing duplicates.
void tablesOfKey(std::string_view key, std::vector<std::string>& out) {
  size_t start = 0;
  size_t prevDot = std::string_view::npos;  // the dot before the table's name
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) return;  // the last segment names a parameter
    std::string_view seg = key.substr(start, dot - start);
    if (prevDot != std::string_view::npos && isInstanceNumber(seg)) {
      std::string_view table = key.substr(0, prevDot);
      // A table path with "{i}" in it comes from a template entry and has no real rows to count.
      if (table.find(kToken) == std::string_view::npos) out.emplace_back(table);
    }
    prevDot = dot;
    start = dot + 1;
  }
}

}  // namespace agent_detail

using namespace agent_detail;

// Copies the keys so that callers can search them without holding mu_. They arrive in the order of
// values_, which the binary searches above depend on.
std::vector<std::string> USPAgent::snapshotKeys() {
  std::vector<std::string> keys;
  std::shared_lock lock(mu_);
  keys.reserve(values_.size());
  for (const auto& [k, _] : values_) keys.emplace_back(k);
  return keys;
}

// Takes no lock itself, so the caller must hold mu_.
uint64_t USPAgent::countRowsLocked(std::string_view tablePath) const {
  // Keys of one row are adjacent in byte order ("." sorts before digits).
  std::string prefix = std::string(tablePath) + ".";
  uint64_t n = 0;
  std::string_view last;
  for (auto it = values_.lower_bound(prefix); it != values_.end() && it->first.starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    std::string_view seg = rest.substr(0, dot);
    // Because a row's keys are adjacent, comparing with the previous number is enough to count
    // each row once, with no set needed.
    if (!isInstanceNumber(seg) || seg == last) continue;
    last = seg;
    ++n;
  }
  return n;
}

// Writes to values_, so the caller must hold mu_ exclusively. With onlyExisting a count that is
// not stored stays absent; otherwise it is created with ID 0. An existing count keeps its ID.
void USPAgent::refreshEntryCountLocked(std::string_view tablePath, bool onlyExisting) {
  if (tablePath.find("{i}") != std::string_view::npos) return;
  auto count = countKeyOfTable(tablePath);
  if (!count) return;
  auto at = values_.find(*count);
  if (onlyExisting && at == values_.end()) return;
  const uint16_t id = at == values_.end() ? 0 : at->second.ID();
  values_.put(Field(id, *count, Uint(countRowsLocked(tablePath))));
}

// Gathers the counts first and writes them afterwards, so that put does not change values_ while
// it is being walked. The caller must hold mu_ exclusively for both steps.
void USPAgent::refreshAllCountsLocked() {
  std::vector<std::pair<std::string, std::string>> counts;  // key, table
  for (const auto& [key, _] : values_) {
    if (auto table = tableOfCountKey(key)) counts.emplace_back(key, std::move(*table));
  }
  for (const auto& [key, table] : counts) {
    // The key was read from values_ under the same lock and nothing here removes entries, so find
    // needs no check against end.
    const uint16_t id = values_.find(key)->second.ID();
    values_.put(Field(id, key, Uint(countRowsLocked(table))));
  }
}

// Checks the path, offers the add to the setter, and only then builds the row here: number, sample
// values, payload on top, true counts, store. Returns the path of the new row with its final dot.
base::Result<std::vector<std::string>> USPAgent::Add(std::string_view objectPath, const MessagePtr& message) {
  std::string path(Trim(objectPath));
  if (path.empty() || path.back() != '.') return InvalidPath(path, "add requires an object path");
  auto def = lookupObjectDefinition(path);
  if (!def) return PathNotFound(path);
  if (!def->row->MultiInstance) return InvalidPath(path, "object is not multi-instance");
  if (countTokens(def->matched) == 0) return InvalidPath(path, "object path does not expose an instance token");
  if (countTokens(path) > 1) return InvalidPath(path, "add requires parent instances to be concrete");

  // The cast gives null for an empty setter_ as well as for one that cannot add. A successful
  // adder ends the call, and so does a real failure; only ErrPathUnsupported lets the local add go
  // on.
  if (auto* adder = dynamic_cast<DataAdder*>(setter_.get())) {
    auto added = adder->Add(base::Background(), path, message);
    if (added) return added;
    if (!base::Is(added.error(), ErrPathUnsupported)) return added.error();
  }

  const std::string& tmpl = def->matched;
  std::string requestForm = path;
  // A request naming the table, such as "Device.X.", gets its open token appended and becomes
  // "Device.X.{i}.". One already in the template's shape is left as it is, and nextObjectInstance
  // then decides whether it has an open token.
  if (canonicalParamPath(path) != tmpl) {
    requestForm.pop_back();
    requestForm += ".{i}.";
  }
  const std::vector<std::string> keys = snapshotKeys();
  auto next = nextObjectInstance(keys, requestForm, tmpl);
  if (!next) return next.error();
  const std::string& instancePath = next->path;

  // The ordered map does two jobs: a payload field replaces the sample at the same path, and the
  // paths come out sorted, as collectTableRows needs for batchKeys.
  std::map<std::string, Field> fields;
  const auto& params = GetSchema().Params;
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& row = params[i];
    // This also takes in parameters of tables nested in the new row. Their deeper "{i}" stays in
    // the path, so they are template entries and do not count as rows.
    if (!row.Path.starts_with(tmpl)) continue;
    std::string p = materializePathForInstance(row.Path, tmpl, next->numbers);
    fields.insert_or_assign(p, Field(0, p, safeFilledValueForParam(i, FillProfile::kRealistic, row)));
  }
  if (message) {
    std::string_view owner(instancePath.data(), instancePath.size() - 1);
    for (const Field& f : message->Fields()) {
      std::string_view p = Trim(f.Path);
      if (p.empty()) return Invalid("add payload contains empty field path");
      // The new row's numbers overwrite whatever the payload has at the template's instance
      // positions, so the sender need not know the number chosen. A path in another object still
      // differs in a fixed segment and fails the owner check below.
      std::string filled = materializePathForInstance(canonicalParamPath(p), tmpl, next->numbers);
      if (!std::string_view(filled).starts_with(owner)) return InvalidPath(f.Path, "field does not belong to added object");
      fields.insert_or_assign(filled, Field(f.ID(), filled, f.Val));
    }
  }
  // The new row's own counts hold the rows its tables really have (in the
  // store and in this batch), so the setter and the controller see the
  // real numbers, not the samples.
  std::vector<std::string> batchKeys;
  batchKeys.reserve(fields.size());
  for (const auto& [p, _] : fields) batchKeys.push_back(p);
  for (auto& [p, f] : fields) {
    auto table = tableOfCountKey(p);
    if (!table) continue;
    std::vector<std::string_view> rows;
    collectTableRows(keys, *table, rows);
    collectTableRows(batchKeys, *table, rows);
    // The two calls give one entry per key, and a row may show up in both lists. Three keys of row
    // 2 and one of row 5 must count as 2, not 4.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    f.Val = Uint(rows.size());
  }
  std::vector<Field> batch;
  batch.reserve(fields.size());
  for (auto& [_, f] : fields) batch.push_back(std::move(f));
  if (auto err = storeFields(std::move(batch), false)) return err;

  {
    std::unique_lock lock(mu_);
    // Runs after the batch is stored, so the new row is included in the count. Starting rfind at
    // size - 2 skips the final dot: "Device.X.4." is cut to "Device.X". Passing false creates the
    // count if it was not stored yet.
    refreshEntryCountLocked(std::string_view(instancePath).substr(0, instancePath.rfind('.', instancePath.size() - 2)),
                            false);
  }
  return std::vector<std::string>{instancePath};
}

base::Result<std::vector<std::string>> USPAgent::GetInstancesContext(const base::Context& ctx, PathList paths) {
  std::vector<std::string> keys = snapshotKeys();
  if (collector_) {
    auto collected = collector_->Collect(ctx, paths);
    if (!collected) return collected.error();
    for (const Field& f : collected->Fields()) keys.push_back(f.Path);
    // Collected paths are appended in whatever order they come, so the list must be sorted again
    // before instancePathsForObject can search it.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  std::vector<std::string> tables;
  // No paths means every multi-instance object of the schema. The collector has already run by now
  // and was given the empty list.
  if (paths.empty()) {
    for (const Object& o : GetSchema().Objects) {
      if (o.MultiInstance) tables.push_back(o.Path);
    }
    paths = tables;
  }
  std::vector<std::string> out;
  for (const std::string& raw : paths) {
    std::string_view p = Trim(raw);
    if (p.empty()) return Invalid("empty get-instances path");
    std::vector<std::string> found;
    if (auto def = lookupObjectDefinition(p)) {
      found = instancePathsForObject(keys, def->matched);
      // A single object is listed when anything lies below it.
      if (!def->row->MultiInstance && found.empty()) return PathNotFound(p);
    } else if (p.back() != '.') {
      return InvalidPath(p, "get-instances requires object paths");
    } else {
      // The schema does not know this object, but keys may still lie below it, so its canonical
      // form serves as the template. Here an empty result is an error, as nothing else shows that
      // the object exists.
      found = instancePathsForObject(keys, canonicalParamPath(p));
      if (found.empty()) return PathNotFound(p);
    }
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // Requested paths may overlap or repeat, so the same row can be found more than once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace rodiravo::nusp
