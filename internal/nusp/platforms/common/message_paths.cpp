/*
 * Narrows, reads and edits Messages by field path. Paths given by callers are trimmed before use,
 * while the paths stored in a Message are compared as they stand. The functions keep no state and
 * work on the Message they are given or on a new one.
 */
#include "internal/nusp/platforms/common/message_paths.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {

Message subsetPlatformMessageByPaths(const Message* msg, const std::vector<std::string>& paths) {
  Message out;
  if (!msg) return out;
  out.DeviceID = msg->DeviceID;
  out.Timestamp = msg->Timestamp;
  if (paths.empty()) {
    out.MutableFields() = msg->Fields();
    return out;
  }
  std::vector<Field> picked;
  // The views point into the paths of msg, which stays unchanged here, so they remain valid until
  // the return.
  std::unordered_set<std::string_view> seen;
  for (const auto& raw : paths) {
    std::string_view want = base::TrimSpace(raw);
    if (want.empty()) continue;
    // A trailing dot stays part of the prefix, so "A.1." takes "A.1.X" but not "A.10.X".
    bool subtree = want.back() == '.';
    for (const auto& f : msg->Fields()) {
      std::string_view p = f.Path;
      bool match = p == want || (subtree && base::HasPrefix(p, want));
      if (match && seen.insert(p).second) picked.push_back(f);
    }
  }
  std::stable_sort(picked.begin(), picked.end(), [](const Field& a, const Field& b) { return a.Path < b.Path; });
  out.MutableFields() = std::move(picked);
  return out;
}

std::optional<IndexedPath> parseIndexedPath(std::string_view path, std::string_view prefix) {
  std::string_view p = base::TrimSpace(path);
  if (!base::HasPrefix(p, prefix)) return std::nullopt;
  std::string_view rest = p.substr(prefix.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view num = rest.substr(0, dot);
  uint64_t n = 0;
  if (num.empty() || num[0] == '+' || num[0] == '-') return std::nullopt;
  // A number too large for 64 bits sets ec, and trailing letters leave end short of the dot; both
  // give nullopt. With prefix "A.", "A.3.Name" gives index 3 and "Name".
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (ec != std::errc() || end != num.data() + num.size() || n < 1) return std::nullopt;
  std::string_view param = base::TrimSpace(rest.substr(dot + 1));
  if (param.empty() || param.find('.') != std::string_view::npos) return std::nullopt;
  return IndexedPath{n, std::string(param)};
}

void appendField(Message& msg, std::string_view path, Value v) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return;
  msg.Set(p, std::move(v));
}

void dropUnchangedFields(Message& out, const Message& seen) {
  auto& fields = out.MutableFields();
  fields.erase(std::remove_if(fields.begin(), fields.end(),
                              [&](const Field& f) {
                                auto v = seen.Get(f.Path);
                                // The tag is compared too, since values of different types can
                                // have the same text.
                                return v && v->Tag == f.Val.Tag && ValueToString(*v) == ValueToString(f.Val);
                              }),
               fields.end());
}

}  // namespace rodiravo::nusp::platforms
