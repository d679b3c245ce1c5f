/*
 * Indexes the object and parameter rows of a device model, finds them by path regardless of ASCII
 * case and outer white space, and converts paths to 64-bit codes and back. NewDevice takes over
 * the rows and builds the entry table, the sorted row list and the code table in that order, as
 * the code pass reads the first two. Lookups then probe the two tables, and the selector methods
 * pair a path's code with the instance numbers taken out of it. Different rows with the same code
 * stop the process. The remaining functions filter or join row lists and write rows as JSON.
 */
#include "internal/nusp/schema.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "internal/base/strings.hpp"

namespace rodiravo::nusp {
namespace {

// The standard 64-bit FNV-1a parameters. Changing either one changes the path codes.
constexpr uint64_t kFNVOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFNVPrime = 0x100000001b3ULL;

inline char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

// Lower-cases while hashing, so the raw path and its lower-cased copy give the same code.
// fastPathCode relies on this to do without the copy.
inline uint64_t fnvLower(std::string_view s) {
  uint64_t h = kFNVOffset;
  for (char c : s) {
    h ^= static_cast<uint8_t>(lowerASCII(c));
    h *= kFNVPrime;
  }
  return h;
}

// Eight bytes at once: 'A'..'Z' get the 0x20 bit, every other byte stays.
inline uint64_t lower8(uint64_t x) {
  // Dropping the top bit of each byte keeps the sums below from carrying into the next byte: the
  // largest is 0x7f + 0x3f = 0xbe. 'A' (0x41) + 0x3f just reaches 0x80, while 'Z' (0x5a) + 0x25
  // stops at 0x7f.
  uint64_t h = x & 0x7f7f7f7f7f7f7f7fULL;
  uint64_t geA = h + 0x3f3f3f3f3f3f3f3fULL;  // high bit set where byte >= 'A'
  uint64_t gtZ = h + 0x2525252525252525ULL;  // high bit set where byte > 'Z'
  // ~x leaves out bytes from 0x80 up, such as 0xc1, whose low seven bits look like 'A'. The
  // remaining mark 0x80, shifted right by two, is the 0x20 that turns 0x41 into 0x61.
  uint64_t upper = geA & ~gtZ & ~x & 0x8080808080808080ULL;
  return x | (upper >> 2);
}

// n must be at most 8; the bytes not read stay zero. The word follows the machine's byte order, so
// hashes made from it are only good inside the process.
inline uint64_t load8(const char* p, size_t n) {
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

// Hash of the lower-cased bytes of a key (the index's own, not a path code).
inline uint64_t keyHash(std::string_view s) {
  // The length goes into the start value because the last word is padded with zeros: "a" and "a"
  // followed by a zero byte would otherwise hash alike.
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
  size_t i = 0, n = s.size();
  for (; i + 8 <= n; i += 8) {
    h = (h ^ lower8(load8(s.data() + i, 8))) * 0xff51afd7ed558ccdULL;
    h ^= h >> 29;
  }
  if (i < n) {
    h = (h ^ lower8(load8(s.data() + i, n - i))) * 0xff51afd7ed558ccdULL;
    h ^= h >> 29;
  }
  h ^= h >> 32;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 29;
  return h;
}

// Must fold exactly as keyHash does, or equal keys would land in different slots. The length test
// comes first, as it keeps the reads of b in bounds and the zero padding unambiguous.
inline bool equalFold8(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (lower8(load8(a.data() + i, 8)) != lower8(load8(b.data() + i, 8))) return false;
  }
  return i == n || lower8(load8(a.data() + i, n - i)) == lower8(load8(b.data() + i, n - i));
}

// Trims only when an end byte may be white space (the common path has none).
inline std::string_view trimFast(std::string_view s) {
  if (s.empty()) return s;
  // Bytes from 0x80 up are not plain either, so a text that starts or ends with one is left to
  // TrimSpace.
  auto plain = [](unsigned char c) { return c > ' ' && c < 0x80; };
  if (plain(uint8_t(s.front())) && plain(uint8_t(s.back()))) return s;
  return base::TrimSpace(s);
}

bool isAllDigits(std::string_view s) {
  // An empty segment, as after a trailing dot, is not a number.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// Keeps empty segments: "Device.IP." gives "Device", "IP" and "", so joining with dots restores
// the trailing dot. The parts are views into s.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// At least 16 and always a power of two, which lets the tables wrap with a mask instead of a
// division: 20 gives 32.
size_t nextPow2(size_t n) {
  size_t p = 16;
  while (p < n) p <<= 1;
  return p;
}

[[noreturn]] void fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

// Takes the first segment of the first object path that has one, then tries the parameters, and
// falls back to "device.". For "Device.IP." the result is "device.", lower-cased and with its dot.
// Blank paths and paths starting with a dot are passed over.
std::string detectDeviceRoot(const std::vector<Object>& objects, const std::vector<Param>& params) {
  auto first = [](std::string_view path) -> std::string {
    std::string_view t = base::TrimSpace(path);
    std::string_view seg = t.substr(0, t.find('.'));
    if (seg.empty()) return "";
    std::string out(seg);
    for (char& c : out) c = lowerASCII(c);
    return out + ".";
  };
  for (const auto& o : objects) {
    if (auto r = first(o.Path); !r.empty()) return r;
  }
  for (const auto& p : params) {
    if (auto r = first(p.Path); !r.empty()) return r;
  }
  return "device.";
}

}  // namespace

// Only segments made up wholly of digits change: "Device.IP.Interface.12.Name" becomes
// "Device.IP.Interface.{i}.Name", while "IEEE80211s" stays. Case and outer spaces are kept.
std::string canonicalParamPath(std::string_view path) {
  if (path.empty()) return "";
  std::string out;
  out.reserve(path.size() + 8);
  bool firstSeg = true;
  for (std::string_view seg : splitDots(path)) {
    if (!firstSeg) out.push_back('.');
    firstSeg = false;
    if (isAllDigits(seg)) {
      out += "{i}";
    } else {
      out += seg;
    }
  }
  return out;
}

std::string normalizeDeviceLookupPath(std::string_view path) {
  std::string out(base::TrimSpace(path));
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string normalizeCanonicalDeviceLookupPath(std::string_view path) {
  return normalizeDeviceLookupPath(canonicalParamPath(path));
}

// Concrete and schema forms share a code, as "A.1" and "a.{i}" have the same key. 0 means no code,
// so a hash that happens to be 0 is moved to 1.
uint64_t EncodePathCode(std::string_view path) {
  std::string key = normalizeCanonicalDeviceLookupPath(path);
  if (key.empty()) return 0;
  uint64_t h = fnvLower(key);
  return h == 0 ? 1 : h;
}

namespace {

// EncodePathCode without allocating when the path is already a trimmed
// schema form (every row path): then its key is just the lower-cased text.
uint64_t fastPathCode(std::string_view path) {
  // Must return what EncodePathCode returns for any path; it merely skips the work where trimming
  // and renumbering would change nothing.
  bool plain = !path.empty() && trimFast(path).size() == path.size();
  if (plain) {
    size_t start = 0;
    for (;;) {
      size_t dot = path.find('.', start);
      std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // Such a segment would be rewritten to {i}, so the full route has to make the key.
      if (isAllDigits(seg)) {
        plain = false;
        break;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  if (!plain) return EncodePathCode(path);
  uint64_t h = fnvLower(path);
  return h == 0 ? 1 : h;
}

}  // namespace

// Walks both paths segment by segment and collects what stands at each {i}. For schema path
// "A.{i}.B.{i}", the path "A.2.B.{i}" gives {2, 0}. No value means the paths do not match; an
// empty list means they match but the path names no instance.
std::optional<std::vector<uint64_t>> selectorInstancesFromPath(std::string_view path,
                                                               std::string_view schemaPath) {
  path = base::TrimSpace(path);
  schemaPath = base::TrimSpace(schemaPath);
  if (path.empty() || schemaPath.empty()) return std::nullopt;
  auto ps = splitDots(path);
  auto ss = splitDots(schemaPath);
  if (ps.size() != ss.size()) return std::nullopt;
  std::vector<uint64_t> out;
  bool anyReal = false;
  for (size_t i = 0; i < ss.size(); ++i) {
    if (ss[i] == "{i}") {
      std::string_view seg = ps[i];
      if (seg == "{i}") {
        out.push_back(0);
        continue;
      }
      if (!isAllDigits(seg)) return std::nullopt;
      uint64_t n = 0;
      for (char c : seg) {
        uint64_t d = uint64_t(c - '0');
        // Tested before multiplying, so n * 10 + d can't exceed UINT64_MAX.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
      }
      // In the list 0 stands for an open {i}, so a written 0 can't be accepted as an instance.
      if (n == 0) return std::nullopt;
      out.push_back(n);
      anyReal = true;
    } else if (!equalFoldASCII(ss[i], ps[i])) {
      return std::nullopt;
    }
  }
  // A path whose placeholders are all open gives an empty list instead of zeros, and
  // applySelectorInstances turns an empty list back into the schema path.
  if (!anyReal) out.clear();
  return out;
}

// The reverse of selectorInstancesFromPath: "A.{i}.B.{i}" with {2, 0} gives "A.2.B.{i}". An empty
// list returns the schema path as it is; otherwise there must be exactly one number for each {i}.
std::optional<std::string> applySelectorInstances(std::string_view schemaPath,
                                                  std::span<const uint64_t> instances) {
  if (schemaPath.empty()) return std::nullopt;
  if (instances.empty()) return std::string(schemaPath);
  auto segs = splitDots(schemaPath);
  size_t n = 0;
  for (auto s : segs) n += (s == "{i}");
  if (n == 0) {
    if (!instances.empty()) return std::nullopt;
    return std::string(schemaPath);
  }
  if (instances.empty()) return std::string(schemaPath);
  if (instances.size() != n) return std::nullopt;
  std::string out;
  out.reserve(schemaPath.size() + 8 * n);
  size_t k = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) out.push_back('.');
    if (segs[i] == "{i}") {
      uint64_t v = instances[k++];
      if (v == 0) {
        out += "{i}";
      } else {
        out += std::to_string(v);
      }
    } else {
      out += segs[i];
    }
  }
  return out;
}

// --- Device -----------------------------------------------------------------

const Device::Entry* Device::find(std::string_view path) const {
  // Only trims and folds case. A numbered path such as "A.1" does not find the row "A.{i}" here;
  // PathCode and CanonicalPath make a second try with the canonical form.
  if (slots_.empty()) return nullptr;
  std::string_view key = trimFast(path);
  if (key.empty()) return nullptr;
  uint64_t h = keyHash(key);
  size_t mask = slots_.size() - 1;
  // Ends because the table is larger than the number of rows, so a free slot is always reached.
  for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.entry == 0) return nullptr;
    // The stored half of the hash filters out most strangers before any row is read; the text
    // comparison decides.
    if (s.hash == uint32_t(h)) {
      const Entry& e = entries_[s.entry - 1];
      if (equalFold8(trimFast(rowPath(e.keyRow)), key)) return &e;
    }
  }
}

// The slots must already be allocated and the row's path must not be blank. Rows whose paths
// differ only in case or outer space share one entry, keyed by the row that came first.
Device::Entry& Device::findOrAdd(uint32_t row) {
  std::string_view key = trimFast(rowPath(row));
  uint64_t h = keyHash(key);
  size_t mask = slots_.size() - 1;
  for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.entry == 0) {
      entries_.push_back(Entry{row});
      s.hash = uint32_t(h);
      // The size after the push is the index plus one, which leaves 0 to mark a free slot.
      s.entry = uint32_t(entries_.size());
      return entries_.back();
    }
    Entry& e = entries_[s.entry - 1];
    if (s.hash == uint32_t(h) && equalFold8(trimFast(rowPath(e.keyRow)), key)) return e;
  }
}

const std::string* Device::pathOfCode(uint64_t code) const {
  // 0 marks a free slot, so it can't be looked up. The code is a hash already, and its low bits
  // pick the slot directly.
  if (code == 0 || codeSlots_.empty()) return nullptr;
  size_t mask = codeSlots_.size() - 1;
  for (size_t i = size_t(code) & mask;; i = (i + 1) & mask) {
    const CodeSlot& s = codeSlots_[i];
    if (s.code == 0) return nullptr;
    if (s.code == code) return &rowPath(s.row);
  }
}

std::vector<std::string> Device::Paths() const {
  std::vector<std::string> out;
  out.reserve(sorted_.size());
  for (uint32_t r : sorted_) out.push_back(rowPath(r));
  return out;
}

// The views point into the rows held here and are good only as long as those rows are.
std::vector<std::string_view> Device::PathViews() const {
  std::vector<std::string_view> out;
  out.reserve(sorted_.size());
  for (uint32_t r : sorted_) out.push_back(rowPath(r));
  return out;
}

// Rows share one numbering, objects first and parameters after them: with 10 objects, row 12 is
// parameter 2.
Device NewDevice(std::vector<Object> objects, std::vector<Param> params,
                 ImportedModelSummary summary) {
  Device d;
  // Has to come before the rows are moved out of the arguments below.
  d.Root = detectDeviceRoot(objects, params);
  d.Summary = std::move(summary);
  d.Objects = std::move(objects);
  d.Params = std::move(params);

  size_t nObj = d.Objects.size();
  size_t total = nObj + d.Params.size();
  // There can't be more entries than rows, so adding them never reallocates and the references
  // from findOrAdd stay valid.
  d.entries_.reserve(total);
  // At most two thirds full: linear probing stays short, and the tables
  // are held for the whole process.
  d.slots_.assign(nextPow2(total + total / 2 + 1), Device::Slot{});
  // Entry of each row (entry + 1; 0 for a blank path), so the code pass
  // below need not look every path up again.
  std::vector<uint32_t> rowEntry(total, 0);
  for (size_t i = 0; i < total; ++i) {
    if (trimFast(d.rowPath(uint32_t(i))).empty()) continue;
    Device::Entry& e = d.findOrAdd(uint32_t(i));
    rowEntry[i] = uint32_t(&e - d.entries_.data()) + 1;
    // When several objects share a key the last one's index stays, and likewise for parameters. An
    // object and a parameter with the same key fill the two halves of one entry.
    if (i < nObj) {
      e.object = int32_t(i);
    } else {
      e.param = int32_t(i - nObj);
    }
  }

  // Sorted as (view, row) pairs: the comparisons then read no row.
  {
    std::vector<std::pair<std::string_view, uint32_t>> keyed(total);
    for (size_t i = 0; i < total; ++i) keyed[i] = {d.rowPath(uint32_t(i)), uint32_t(i)};
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    d.sorted_.resize(total);
    for (size_t i = 0; i < total; ++i) d.sorted_[i] = keyed[i].second;
  }

  // Codes in path order, so the spelling kept for a code does not depend
  // on the row order.
  d.codeSlots_.assign(nextPow2(total + total / 2 + 1), Device::CodeSlot{});
  // For 1,000 rows the table asks for 1,501 slots and gets 2,048.
  size_t codeMask = d.codeSlots_.size() - 1;
  for (uint32_t row : d.sorted_) {
    const std::string& path = d.rowPath(row);
    if (rowEntry[row] == 0) continue;
    Device::Entry* e = &d.entries_[rowEntry[row] - 1];
    // Another spelling of the same key came earlier in the order and already set the code.
    if (e->code != 0) continue;
    uint64_t code = fastPathCode(path);
    if (code == 0) continue;
    for (size_t i = size_t(code) & codeMask;; i = (i + 1) & codeMask) {
      Device::CodeSlot& s = d.codeSlots_[i];
      if (s.code == 0) {
        s.code = code;
        s.row = row;
        e->code = code;
        break;
      }
      // A different entry holds this code: either two hashes clash, or the rows are like "A.1" and
      // "A.{i}", which share a canonical form. A code can lead back to one path only, so the
      // process stops rather than let pathOfCode answer with the wrong one.
      if (s.code == code) {
        const std::string& held = d.rowPath(s.row);
        if (!equalFold8(trimFast(held), trimFast(path))) {
          fatal("nusp: path code collision for " + base::Quote(held) + " and " + base::Quote(path));
        }
        e->code = code;
        break;
      }
    }
  }
  return d;
}

// A negative index means the path is known only as a parameter, so there is no object to return.
std::optional<size_t> Device::ObjectIndexOf(std::string_view path) const {
  const Entry* e = find(path);
  if (e == nullptr || e->object < 0) return std::nullopt;
  return size_t(e->object);
}

std::optional<size_t> Device::ParamIndexOf(std::string_view path) const {
  const Entry* e = find(path);
  if (e == nullptr || e->param < 0) return std::nullopt;
  return size_t(e->param);
}

// Tries the path as written, then with its numbers turned into {i}, so "Device.IP.Interface.3."
// gets the code of the {i} row.
std::optional<uint64_t> Device::PathCode(std::string_view path) const {
  if (const Entry* e = find(path); e != nullptr && e->code != 0) return e->code;
  std::string canon = canonicalParamPath(path);
  if (const Entry* e = find(canon); e != nullptr && e->code != 0) return e->code;
  return std::nullopt;
}

// On a direct hit the caller's own spelling comes back, not the row's. Only the second try returns
// the {i} form.
std::optional<std::string> Device::CanonicalPath(std::string_view path) const {
  if (const Entry* e = find(path); e != nullptr && (e->param >= 0 || e->object >= 0)) {
    return std::string(path);
  }
  std::string canon = canonicalParamPath(base::TrimSpace(path));
  if (const Entry* e = find(canon); e != nullptr && (e->param >= 0 || e->object >= 0)) {
    return canon;
  }
  return std::nullopt;
}

// For "Device.IP.Interface.3." the canonical path ends in "{i}.", the code is that row's, and
// comparing the two paths gives the list {3}. If any step finds nothing, there is no selector.
std::optional<PathSelector> Device::SelectorForPath(std::string_view path) const {
  auto canon = CanonicalPath(path);
  if (!canon) return std::nullopt;
  auto code = PathCode(*canon);
  if (!code || *code == 0) return std::nullopt;
  auto inst = selectorInstancesFromPath(path, *canon);
  if (!inst) return std::nullopt;
  return PathSelector{*code, std::move(*inst)};
}

std::optional<std::string> Device::PathForSelector(uint64_t code,
                                                   std::span<const uint64_t> instances) const {
  const std::string* schemaPath = pathOfCode(code);
  if (schemaPath == nullptr) return std::nullopt;
  return applySelectorInstances(*schemaPath, instances);
}

// --- row lists ----------------------------------------------------------------

std::vector<Object> objectsWithoutPrefix(std::span<const Object> rows, std::string_view prefix) {
  // The prefix is compared byte for byte, not by segment: "Device.IP" also drops "Device.IPsec.",
  // and an empty prefix drops all rows. The order of the others is kept.
  std::vector<Object> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (!std::string_view(r.Path).starts_with(prefix)) out.push_back(r);
  }
  return out;
}

std::vector<Param> paramsWithoutPrefix(std::span<const Param> rows, std::string_view prefix) {
  std::vector<Param> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (!std::string_view(r.Path).starts_with(prefix)) out.push_back(r);
  }
  return out;
}

// A later row replaces an earlier one with the same path but takes over its place: lists {A, B}
// and {B', C} give {A, B', C}. Paths are compared exactly, including case.
std::vector<Param> concatUniqueParams(std::initializer_list<std::span<const Param>> lists) {
  size_t n = 0;
  for (auto l : lists) n += l.size();
  std::vector<Param> out;
  out.reserve(n);
  std::unordered_map<std::string_view, size_t> seen;
  seen.reserve(n);
  for (auto l : lists) {
    for (const auto& r : l) {
      auto it = seen.find(r.Path);
      if (it != seen.end()) {
        size_t pos = it->second;
        // The map's key is a view of the path about to be overwritten, so it is removed first and
        // added again from the new row.
        seen.erase(it);
        out[pos] = r;
        seen.emplace(out[pos].Path, pos);
        continue;
      }
      out.push_back(r);  // no reallocation: reserved above, so the views stay valid
      seen.emplace(out.back().Path, out.size() - 1);
    }
  }
  return out;
}

// Unlike concatUniqueParams this keeps rows with equal paths.
std::vector<Param> concat(std::initializer_list<std::span<const Param>> lists) {
  size_t n = 0;
  for (auto l : lists) n += l.size();
  std::vector<Param> out;
  out.reserve(n);
  for (auto l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

std::vector<Object> concatObjects(std::initializer_list<std::span<const Object>> lists) {
  size_t n = 0;
  for (auto l : lists) n += l.size();
  std::vector<Object> out;
  out.reserve(n);
  for (auto l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// --- JSON -----------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const Limits& l) {
  // Makes limits with nothing set come out as {} and not as null. Optional bounds are written even
  // when 0, whereas a length or item count of 0 counts as not set and is left out.
  j = nlohmann::ordered_json::object();
  if (l.Min) j["Min"] = *l.Min;
  if (l.Max) j["Max"] = *l.Max;
  if (l.MinF) j["MinF"] = *l.MinF;
  if (l.MaxF) j["MaxF"] = *l.MaxF;
  if (l.MinLength != 0) j["MinLength"] = l.MinLength;
  if (l.MaxLength != 0) j["MaxLength"] = l.MaxLength;
  if (!l.Enums.empty()) j["Enums"] = l.Enums;
  if (!l.Pattern.empty()) j["Pattern"] = l.Pattern;
  if (l.MinItems != 0) j["MinItems"] = l.MinItems;
  if (l.MaxItems != 0) j["MaxItems"] = l.MaxItems;
}

void to_json(nlohmann::ordered_json& j, const Object& o) {
  j = nlohmann::ordered_json::object();
  j["path"] = o.Path;
  // Written only when true, so a reader has to take a missing key as false.
  if (o.MultiInstance) j["multi_instance"] = true;
  j["since_version"] = o.SinceVersion;
  if (!o.Description.empty()) j["description"] = o.Description;
}

void to_json(nlohmann::ordered_json& j, const Param& p) {
  j = nlohmann::ordered_json::object();
  j["path"] = p.Path;
  j["type"] = p.Type;
  j["access"] = p.Access;
  j["since_version"] = p.SinceVersion;
  if (!p.Description.empty()) j["description"] = p.Description;
  // The limits object is always present, even if empty, unlike the description.
  nlohmann::ordered_json lim;
  to_json(lim, p.Limits);
  j["limits"] = std::move(lim);
}

void to_json(nlohmann::ordered_json& j, const ImportedModelSummary& s) {
  // A list of key and value pairs becomes a JSON object, here with its keys in the order given.
  // Empty texts and zero counts are written too.
  j = nlohmann::ordered_json{{"id", s.ID},
                             {"file_name", s.FileName},
                             {"name", s.Name},
                             {"model_version", s.ModelVersion},
                             {"source", s.Source},
                             {"source_url", s.SourceURL},
                             {"object_count", s.ObjectCount},
                             {"param_count", s.ParamCount}};
}

}  // namespace rodiravo::nusp
