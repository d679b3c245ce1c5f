/*
 * Checks fields and messages against the schema and joins those checks to decoding.
 * buildSafeParamIndex gives each schema row an entry with its expected tag, compiled pattern and
 * text flags, found through a hash table by path. A field first has its path and id matched, which
 * yields its entry; then its tag is compared, and only then does checkValue apply the limits of
 * the row's type. An empty base::Error means that a check passed, and the first refusal ends the
 * run. DecodeMessage puts each decoded message through the same checks.
 */
#include "internal/nusp/validate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/sockets.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/record.hpp"
#include "internal/nusp/schema_tables.hpp"

namespace rodiravo::nusp {
namespace {

// Whether s, lower-cased in ASCII, contains `lowerNeedle` (already lower
// case), without copying s.
bool containsFoldASCII(std::string_view s, std::string_view lowerNeedle) {
  if (lowerNeedle.size() > s.size()) return false;
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i + lowerNeedle.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < lowerNeedle.size() && low(s[i + k]) == lowerNeedle[k]) ++k;
    if (k == lowerNeedle.size()) return true;
  }
  return false;
}

base::Error refuse(std::string_view path, std::string reason) {
  return NewValidationError(std::string(path), std::move(reason));
}

// Standard base64 with padding; CR and LF are skipped.
bool validBase64(std::string_view s) {
  // n counts padding but not line breaks. "Zg==" has n 4 and pad 2 and passes; "Zg=" has n 3 and
  // fails, and "====" fails for its four pads. Empty text passes.
  size_t n = 0, pad = 0;
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      ++pad;
    } else if (!alpha || pad > 0) {
      return false;  // a data character after padding, or outside the alphabet
    }
    ++n;
  }
  if (n % 4 != 0 || pad > 2) return false;
  return true;
}

// An IPv4 or IPv6 address, "/", and a decimal prefix length in range.
bool validCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  // At most three digits keep b at 999 or less, so it can't overflow. /0 passes, while /08 fails
  // on its leading zero.
  if (bits.empty() || bits.size() > 3) return false;
  if (bits.size() > 1 && bits[0] == '0') return false;
  int b = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    b = b * 10 + (c - '0');
  }
  unsigned char buf[16];
  // Winsock's inet_pton wants the socket layer started.
  (void)base::StartSockets();
  // An IPv4 address with /33 ends here as false, although 33 would suit IPv6. Address bits beyond
  // the prefix are not looked at.
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return b <= 32;
  if (addr.find('%') == std::string::npos && inet_pton(AF_INET6, addr.c_str(), buf) == 1) return b <= 128;
  return false;
}


// The row's own enum list, searched in place: lists are short (a few dozen
// at most), and a set per row would be held for every row of the schema.
bool inEnums(const safeParamInfo& info, std::string_view t) {
  const auto& e = info.param.Limits.Enums;
  return std::find(e.begin(), e.end(), t) != e.end();
}

// Text rules shared by text rows and list items.
base::Error checkText(const safeParamInfo& info, std::string_view path, std::string_view t, bool withLength) {
  // A length limit of 0 means no limit, and lengths are bytes, so a two-byte UTF-8 letter counts
  // as 2. List items come with withLength false because checkList applies the length limits to the
  // list as a whole.
  const Limits& l = info.param.Limits;
  int64_t n = int64_t(t.size());
  if (withLength) {
    if (l.MinLength > 0 && n < l.MinLength) return refuse(path, fmt::format("length {} is below minimum {}", n, l.MinLength));
    if (l.MaxLength > 0 && n > l.MaxLength) return refuse(path, fmt::format("length {} is above maximum {}", n, l.MaxLength));
  }
  if (!info.param.Limits.Enums.empty() && !inEnums(info, t)) {
    return refuse(path, fmt::format("value {} is not in the allowed enum set", base::Quote(t)));
  }
  // PartialMatch finds the pattern anywhere in the text, so a pattern has to carry its own ^ and $
  // to cover all of it.
  if (info.pattern && !RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), *info.pattern)) {
    return refuse(path, fmt::format("value {} does not match {}", base::Quote(t), base::Quote(l.Pattern)));
  }
  if (info.expectsBase64String && !t.empty() && !validBase64(t)) return refuse(path, "value is not valid base64");
  return {};
}

base::Error checkList(const safeParamInfo& info, std::string_view path, const Value& v) {
  const Limits& l = info.param.Limits;
  const auto& items = v.AsList();
  int64_t count = int64_t(items.size());
  if (l.MinItems > 0 && count < l.MinItems) {
    return refuse(path, fmt::format("list has {} items, below minimum {}", count, l.MinItems));
  }
  if (l.MaxItems > 0 && count > l.MaxItems) {
    return refuse(path, fmt::format("list has {} items, above maximum {}", count, l.MaxItems));
  }
  // When one of these rules exists, an item that is not text can't be held to it and is refused
  // below; without them, numbers and other single values are allowed.
  bool strict = !info.param.Limits.Enums.empty() || info.pattern || info.listPathRef || info.listCIDR;
  bool allText = true;
  int64_t joined = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& it = items[i];
    if (it.Tag == TypeTag::kNull || it.Tag == TypeTag::kList) {
      return refuse(path, fmt::format("list item {} has unsupported tag {}", i, tagName(it.Tag)));
    }
    if (it.Tag == TypeTag::kString) {
      const std::string& t = it.AsString();
      if (auto err = checkText(info, path, t, false)) return err;
      if (info.listPathRef && t.empty()) return refuse(path, fmt::format("list item {} must not be empty", i));
      if (info.listCIDR && !t.empty() && !validCIDR(t)) {
        return refuse(path, fmt::format("list item {} is not a valid CIDR", i));
      }
      // Length limits apply as if the items were joined with a one-byte separator: "ab" and "cde"
      // give 2 + 1 + 3 = 6.
      joined += int64_t(t.size()) + (i > 0 ? 1 : 0);
      continue;
    }
    if (strict) return refuse(path, fmt::format("list item {} must be a string", i));
    allText = false;
  }
  // One non-text item switches the length limits off, since there is no joined text to measure. An
  // empty list counts as text of length 0 and can fall short of MinLength.
  if (allText) {
    if (l.MinLength > 0 && joined < l.MinLength) {
      return refuse(path, fmt::format("list length {} is below minimum {}", joined, l.MinLength));
    }
    if (l.MaxLength > 0 && joined > l.MaxLength) {
      return refuse(path, fmt::format("list length {} is above maximum {}", joined, l.MaxLength));
    }
  }
  return {};
}

base::Error checkValue(const safeParamInfo& info, std::string_view path, const Value& v) {
  const Param& p = info.param;
  const Limits& l = p.Limits;
  const std::string& type = p.Type;
  if (type == "int" || type == "long") {
    int64_t x = v.AsInt();
    if (l.Min && *l.Min > x) return refuse(path, fmt::format("value {} is below minimum {}", x, *l.Min));
    if (l.Max && *l.Max < x) return refuse(path, fmt::format("value {} is above maximum {}", x, *l.Max));
    return {};
  }
  if (type == "unsignedInt" || type == "unsignedLong" || type == "StatsCounter") {
    uint64_t x = v.AsUint();
    // Casting the limit, rather than x, keeps a value of 2^63 or more from turning negative in the
    // comparison.
    if (l.Min && uint64_t(*l.Min) > x) {
      return refuse(path, fmt::format("value {} is below minimum {}", x, uint64_t(*l.Min)));
    }
    if (l.Max && uint64_t(*l.Max) < x) {
      return refuse(path, fmt::format("value {} is above maximum {}", x, uint64_t(*l.Max)));
    }
    return {};
  }
  if (type == "decimal") {
    double x = v.AsFloat();
    // This has to come first: an ordered comparison with NaN is false, so NaN would pass all the
    // limits below.
    if (!std::isfinite(x)) return refuse(path, "decimal value must be finite");
    if (l.MinF && *l.MinF > x) return refuse(path, fmt::format("value {:.6f} is below minimum {:.6f}", x, *l.MinF));
    if (l.MaxF && *l.MaxF < x) return refuse(path, fmt::format("value {:.6f} is above maximum {:.6f}", x, *l.MaxF));
    if (l.Min && double(*l.Min) > x) return refuse(path, fmt::format("value {:.6f} is below minimum {}", x, *l.Min));
    if (l.Max && double(*l.Max) < x) return refuse(path, fmt::format("value {:.6f} is above maximum {}", x, *l.Max));
    return {};
  }
  if (type == "base64" || type == "hexBinary") {
    // The limits count raw bytes, not their base64 or hex text, so ff00 in hex has length 2.
    int64_t n = int64_t(v.AsBytes().size());
    if (l.MinLength > 0 && n < l.MinLength) return refuse(path, fmt::format("raw length {} is below minimum {}", n, l.MinLength));
    if (l.MaxLength > 0 && n > l.MaxLength) return refuse(path, fmt::format("raw length {} is above maximum {}", n, l.MaxLength));
    return {};
  }
  if (type == "boolean" || type == "dateTime") return {};
  size_t n = v.AsBytes().size();
  if (type == "IPv4Address") return n == 4 ? base::Error{} : refuse(path, "invalid IPv4 value length");
  if (type == "IPv6Address") return n == 16 ? base::Error{} : refuse(path, "invalid IPv6 value length");
  if (type == "IPv4Prefix") {
    // n is tested first so that index 4 exists. The last byte is the prefix length; it is read as
    // uint8_t because 200 in a signed char would be -56 and pass the limit.
    return (n == 5 && uint8_t(v.AsString()[4]) <= 32) ? base::Error{} : refuse(path, "invalid IPv4 prefix value");
  }
  if (type == "IPv6Prefix") {
    return (n == 17 && uint8_t(v.AsString()[16]) <= 128) ? base::Error{} : refuse(path, "invalid IPv6 prefix value");
  }
  if (type == "MACAddress") return n == 6 ? base::Error{} : refuse(path, "invalid MAC value length");
  if (type == "list") return checkList(info, path, v);
  return checkText(info, path, v.AsString(), true);
}

[[noreturn]] void fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

const base::Error& ErrNilMessage = base::Error::Sentinel("nusp: nil message");

std::string ValidationError::Text() const {
  if (Path.empty()) return "nusp: invalid message: " + Reason;
  return "nusp: invalid " + Path + ": " + Reason;
}

base::Error NewValidationError(std::string path, std::string reason) {
  ValidationError v{std::move(path), std::move(reason)};
  // The text is made while v still owns its path and reason; v then goes along as the payload,
  // which keeps the two parts apart from the text.
  std::string text = v.Text();
  return base::Error::WithPayload(std::move(text), std::move(v));
}

std::string tagName(TypeTag tag) {
  // The order follows the numeric tag values, so a new tag's name has to go at its own index. A
  // number past the end prints as, for example, tag-15.
  static constexpr std::string_view kNames[] = {"null", "false", "true", "uint", "int", "float", "string", "bytes",
                                                "time", "ip4",   "ip6",  "ip4-prefix", "ip6-prefix", "mac", "list"};
  auto t = static_cast<uint8_t>(tag);
  if (t < std::size(kNames)) return std::string(kNames[t]);
  return fmt::format("tag-{}", t);
}

const safeParamInfo* SafeParamIndex::find(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  // Linear probing: the walk starts at the hash's low bits and goes on until the path or an empty
  // slot turns up. The table is never full, so it ends. Slots number entries from 1, leaving 0 for
  // empty. The stored 32 hash bits only spare string comparisons; the path itself decides.
  const size_t h = std::hash<std::string_view>{}(path);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.info == 0) return nullptr;
    if (s.hash == uint32_t(h)) {
      const safeParamInfo& info = infos_[s.info - 1];
      if (info.param.Path == path) return &info;
    }
  }
}

SafeParamIndex buildSafeParamIndex(std::span<const Param> params) {
  SafeParamIndex index;
  index.infos_.reserve(params.size());
  // At most two thirds full.
  size_t slots = 16;
  while (slots < params.size() + params.size() / 2 + 1) slots <<= 1;
  // The slot count is a power of two, which lets a mask replace the modulo: 100 rows ask for 151
  // slots and get 256. A zeroed slot is an empty one.
  index.slots_.assign(slots, SafeParamIndex::Slot{});
  const size_t mask = slots - 1;
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    // The row itself is not copied: the schema holds it for good.
    safeParamInfo info{p};
    info.index = i;
    info.expectedTag = TagForParamType(p.Type);
    if (!p.Limits.Pattern.empty()) {
      RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_shared<const re2::RE2>(p.Limits.Pattern, opts);
      if (!re->ok()) fatal(fmt::format("nusp: invalid pattern {} of {}: {}", base::Quote(p.Limits.Pattern), p.Path, re->error()));
      info.pattern = std::move(re);
    }
    // These flags come from wording in the description and path, so editing a schema text can
    // switch a check on or off.
    info.expectsBase64String = p.Type == "string" && containsFoldASCII(p.Description, "base64-encoded");
    info.listPathRef = p.Type == "list" && containsFoldASCII(p.Description, "pathref");
    if (p.Type == "list") {
      info.listCIDR = containsFoldASCII(p.Path, "allowedips") || containsFoldASCII(p.Path, "prefix");
    }
    // The entry is appended before its slot is filled, so infos_.size() is already its number
    // counted from 1.
    index.infos_.push_back(std::move(info));
    // A later row of the same path wins, as an assignment would.
    const size_t h = std::hash<std::string_view>{}(p.Path);
    for (size_t k = h & mask;; k = (k + 1) & mask) {
      SafeParamIndex::Slot& s = index.slots_[k];
      if (s.info == 0) {
        s = {uint32_t(h), uint32_t(index.infos_.size())};
        ++index.size_;
        break;
      }
      if (s.hash == uint32_t(h) && index.infos_[s.info - 1].param.Path == p.Path) {
        // The slot now points at the later entry. The earlier one stays in infos_ but is no longer
        // found, and size_ keeps counting distinct paths.
        s.info = uint32_t(index.infos_.size());
        break;
      }
    }
  }
  return index;
}

SafeParamLookup lookupSafeParam(const SafeParamIndex& index, std::string_view path) {
  // The path is tried as given before the canonical form is built, and matched holds whichever was
  // looked up last. info is null when neither is a row.
  if (const safeParamInfo* info = index.find(path)) return {std::string(path), info};
  std::string canon = canonicalParamPath(path);
  const safeParamInfo* info = index.find(canon);
  return {std::move(canon), info};
}

SafeParamLookup lookupSafeParam(std::string_view path) { return lookupSafeParam(GetSchema().Validation, path); }

namespace {

// The checks of a field's path and id; info is its row when they pass.
base::Error checkPathAndID(const SafeParamIndex& index, const Registry& registry, const Field& field,
                           const safeParamInfo*& info) {
  const std::string& path = field.Path;
  // A row path itself, the common case: found without building its schema form.
  if (const safeParamInfo* row = index.find(std::string_view(path))) {
    if (field.ID() != 0) {
      uint16_t want = registry.IDFor(path);
      // A registry id of 0 leaves nothing to compare with, so the field's id is refused only when
      // both are set and differ.
      if (want != 0 && want != field.ID()) {
        return refuse(path, fmt::format("field id {} does not match registry id {}", field.ID(), want));
      }
    }
    info = row;
    return {};
  }
  SafeParamLookup hit = lookupSafeParam(index, path);
  if (hit.info == nullptr) return refuse(path, "unknown parameter path");
  if (field.ID() != 0) {
    // An id names a schema row and can't carry instance numbers, so a field found only through its
    // canonical form has to send its path as text.
    if (hit.matched != path) return refuse(path, "instance paths must be encoded inline (field id must be 0)");
    uint16_t want = registry.IDFor(hit.matched);
    if (want != 0 && want != field.ID()) {
      return refuse(path, fmt::format("field id {} does not match registry id {}", field.ID(), want));
    }
  }
  info = hit.info;
  return {};
}

}  // namespace

base::Error validateField(const SafeParamIndex& index, const Registry& registry, const Field& field) {
  const safeParamInfo* info = nullptr;
  if (auto err = checkPathAndID(index, registry, field, info)) return err;
  return validateValueFor(*info, field.Path, field.Val);
}

base::Error validateValueFor(const safeParamInfo& info, std::string_view path, const Value& v) {
  // Null fits every type and skips the limits.
  if (v.Tag == TypeTag::kNull) return {};
  TypeTag want = info.expectedTag;
  // Booleans have two tags, with the value in the tag itself, and kFalse stands for both as the
  // expected one.
  bool tagOK = want == TypeTag::kFalse ? (v.Tag == TypeTag::kFalse || v.Tag == TypeTag::kTrue) : v.Tag == want;
  if (!tagOK) {
    return refuse(path, fmt::format("tag {} does not match parameter type {}", tagName(v.Tag), info.param.Type));
  }
  return checkValue(info, path, v);
}

namespace {

// rows, when given, holds for each field the entry its own path was found
// at (its id being the registry's id of that path), or null.
base::Error checkMessage(const SafeParamIndex& index, const Registry& registry, const Message* msg, bool valuesChecked,
                         std::span<const safeParamInfo* const> rows = {}) {
  if (msg == nullptr) return ErrNilMessage;
  const auto& fields = msg->Fields();
  std::unordered_set<std::string_view> seen;
  seen.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    if (f.Path.empty()) return refuse("", fmt::format("field[{}] has empty path", i));
    if (!seen.insert(f.Path).second) return refuse(f.Path, "duplicate field path");
    if (valuesChecked) {
      // Path and id pass for a field found at its own entry with the registry's id.
      if (i < rows.size() && rows[i] != nullptr) continue;
      const safeParamInfo* info = nullptr;
      if (auto err = checkPathAndID(index, registry, f, info)) return err;
    } else if (auto err = validateField(index, registry, f)) {
      return err;
    }
  }
  return {};
}

}  // namespace

base::Error validateMessage(const SafeParamIndex& index, const Registry& registry, const Message* msg) {
  return checkMessage(index, registry, msg, false);
}

// Skips the tag and limit checks, so the values must have been checked before this call. rows may
// be shorter than the field list; fields it doesn't cover, or has null for, get the path and id
// check.
base::Error validateBuiltMessage(const Message& msg, std::span<const safeParamInfo* const> rows) {
  const Schema& s = GetSchema();
  return checkMessage(s.Validation, *s.ParamRegistry, &msg, true, rows);
}

base::Error ValidateFieldFast(const Field& field) {
  const Schema& s = GetSchema();
  return validateField(s.Validation, *s.ParamRegistry, field);
}

base::Error ValidateMessageFast(const Message* msg) {
  if (msg == nullptr) return ErrNilMessage;
  const Schema& s = GetSchema();
  return validateMessage(s.Validation, *s.ParamRegistry, msg);
}

base::Result<Message> DecodeMessage(std::span<const uint8_t> record) {
  DecodeBudget budget;
  return DecodeMessage(record, budget);
}

base::Result<Message> DecodeMessage(std::span<const uint8_t> record, DecodeBudget& budget) {
  (void)GetSchema();  // the decoder maps ids through the schema's registry
  auto m = SharedDecoder().Decode(record, budget);
  if (!m) return m.error();
  if (auto err = ValidateMessageFast(&*m)) return err;
  return m;
}

// Encodes what it is given: the checks above are not run here, so they belong before the call.
std::vector<uint8_t> encodeMessageValidated(const Message& msg, bool compress) {
  return compress ? SharedCompressingEncoder().Encode(msg) : SharedPlainEncoder().Encode(msg);
}

}  // namespace rodiravo::nusp
