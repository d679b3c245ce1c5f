#include "tools/tr181import/tr181import.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace rodiravo::tools::tr181import {
namespace {

using base::Error;

// --- a small XML reader: elements, attributes, text, comments ---------------

struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::unique_ptr<Node>> children;
  std::string text;

  const std::string* attr(std::string_view n) const {
    for (const auto& a : attrs) {
      if (a.first == n) return &a.second;
    }
    return nullptr;
  }
  const Node* child(std::string_view n) const {
    for (const auto& c : children) {
      if (c->name == n) return c.get();
    }
    return nullptr;
  }
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  base::Result<std::unique_ptr<Node>> Document(std::string* firstComment) {
    for (;;) {
      skipSpace();
      if (startsWith("<?")) {
        if (!skipPast("?>")) return fail("unterminated declaration");
      } else if (startsWith("<!--")) {
        size_t end = s_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return fail("unterminated comment");
        if (firstComment != nullptr && firstComment->empty()) {
          *firstComment = std::string(s_.substr(pos_ + 4, end - pos_ - 4));
        }
        pos_ = end + 3;
      } else if (startsWith("<!")) {
        if (!skipPast(">")) return fail("unterminated declaration");
      } else if (startsWith("<")) {
        return element();
      } else {
        return fail("no root element");
      }
    }
  }

 private:
  Error fail(std::string_view what) const {
    return Error::New(fmt::format("xml: {} at byte {}", what, pos_));
  }
  bool startsWith(std::string_view p) const { return s_.substr(pos_).starts_with(p); }
  bool skipPast(std::string_view p) {
    size_t e = s_.find(p, pos_);
    if (e == std::string_view::npos) return false;
    pos_ = e + p.size();
    return true;
  }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  static bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '_' || c == '-' || c == '.';
  }
  std::string name() {
    size_t b = pos_;
    while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(b, pos_ - b));
  }
  static void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  base::Result<std::string> decode(std::string_view raw) const {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out.push_back(raw[i]);
        continue;
      }
      size_t semi = raw.find(';', i);
      if (semi == std::string_view::npos) return fail("bad entity");
      std::string_view ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "lt") out.push_back('<');
      else if (ent == "gt") out.push_back('>');
      else if (ent == "amp") out.push_back('&');
      else if (ent == "quot") out.push_back('"');
      else if (ent == "apos") out.push_back('\'');
      else if (ent.size() > 1 && ent[0] == '#') {
        uint32_t cp = 0;
        bool hex = ent[1] == 'x' || ent[1] == 'X';
        for (char c : ent.substr(hex ? 2 : 1)) {
          int d = (c >= '0' && c <= '9') ? c - '0'
                  : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (hex && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                  : -1;
          if (d < 0 || cp > 0x10FFFF) return fail("bad character reference");
          cp = cp * (hex ? 16 : 10) + uint32_t(d);
        }
        appendUTF8(out, cp);
      } else {
        return fail("unknown entity");
      }
      i = semi;
    }
    return out;
  }

  base::Result<std::unique_ptr<Node>> element() {
    if (++depth_ > 64) return fail("nesting too deep");
    ++pos_;  // '<'
    auto n = std::make_unique<Node>();
    n->name = name();
    if (n->name.empty()) return fail("missing element name");
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size()) return fail("unterminated tag");
      if (startsWith("/>")) {
        pos_ += 2;
        --depth_;
        return n;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      std::string an = name();
      if (an.empty()) return fail("bad attribute");
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '=') return fail("attribute without value");
      ++pos_;
      skipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail("unquoted attribute");
      char q = s_[pos_++];
      size_t e = s_.find(q, pos_);
      if (e == std::string_view::npos) return fail("unterminated attribute");
      auto v = decode(s_.substr(pos_, e - pos_));
      if (!v) return v.error();
      n->attrs.emplace_back(std::move(an), std::move(*v));
      pos_ = e + 1;
    }
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated element " + n->name);
      if (startsWith("</")) {
        pos_ += 2;
        std::string end = name();
        if (end != n->name) return fail("mismatched end tag " + end);
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '>') return fail("bad end tag");
        ++pos_;
        --depth_;
        return n;
      }
      if (startsWith("<!--")) {
        if (!skipPast("-->")) return fail("unterminated comment");
        continue;
      }
      if (startsWith("<![CDATA[")) {
        size_t e = s_.find("]]>", pos_);
        if (e == std::string_view::npos) return fail("unterminated CDATA");
        n->text += s_.substr(pos_ + 9, e - pos_ - 9);
        pos_ = e + 3;
        continue;
      }
      if (startsWith("<?")) {
        if (!skipPast("?>")) return fail("unterminated instruction");
        continue;
      }
      if (s_[pos_] == '<') {
        auto c = element();
        if (!c) return c.error();
        n->children.push_back(std::move(*c));
        continue;
      }
      size_t e = s_.find('<', pos_);
      if (e == std::string_view::npos) e = s_.size();
      auto t = decode(s_.substr(pos_, e - pos_));
      if (!t) return t.error();
      n->text += *t;
      pos_ = e;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// --- mapping rules ---------------------------------------------------------------

const char* const kBaseTypes[] = {"string",   "boolean",  "unsignedInt", "int",    "unsignedLong",
                                  "long",     "decimal",  "dateTime",    "base64", "hexBinary"};

bool isBaseType(std::string_view n) {
  for (const char* b : kBaseTypes) {
    if (n == b) return true;
  }
  return false;
}

// Named data types that keep a type of their own; every other named type
// is a string.
std::string namedType(std::string_view n) {
  if (n == "_AliasUSP" || n == "Alias") return "Alias";
  if (n == "StatsCounter32" || n == "StatsCounter64") return "StatsCounter";
  if (n == "MACAddress" || n == "IPv4Address" || n == "IPv6Address" || n == "IPv4Prefix" ||
      n == "IPv6Prefix")
    return std::string(n);
  return "string";
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return o;
}

std::optional<__int128> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > (__int128(1) << 70)) return std::nullopt;
  }
  return neg ? -v : v;
}

std::string escapeEnum(std::string_view v) {
  if (v.empty()) return "\\e";
  std::string o;
  for (char c : v) {
    if (c == '\\' || c == '|') o.push_back('\\');
    o.push_back(c);
  }
  return o;
}

bool cellSafe(std::string_view s) {
  return s.find('\t') == std::string_view::npos && s.find('\n') == std::string_view::npos &&
         s.find('\r') == std::string_view::npos;
}

std::string cell(const std::optional<__int128>& v) {
  if (!v) return "";
  __int128 x = *v;
  // Bounds above the signed range keep their bits (unsigned types read them so).
  int64_t s = static_cast<int64_t>(static_cast<uint64_t>(x));
  return std::to_string(s);
}

// Enumerations the import extends: the agent reports values the imported
// document does not list. TCPImplementation: Linux names its congestion
// control ("cubic", "bbr", ...) and the agent reports those names; the
// newer document that lists them is not at hand, so they are added here.
struct enumExtension {
  std::string_view path;
  std::vector<std::string_view> values;
};
const std::vector<enumExtension>& enumExtensions() {
  static const std::vector<enumExtension> k = {
      {"Device.DeviceInfo.NetworkProperties.TCPImplementation",
       {"BBR", "BIC", "CUBIC", "Hybla", "LP", "Reno", "Scalable", "Vegas", "Veno", "Westwood", "Other"}},
  };
  return k;
}

}  // namespace

base::Result<std::string> GenerateTable(std::string_view xml, Counts* counts) {
  Counts local;
  Counts& c = counts != nullptr ? *counts : local;
  c = Counts{};
  std::string licence;
  Reader rd(xml);
  auto docR = rd.Document(&licence);
  if (!docR) return docR.error();
  const Node& doc = **docR;
  const Node* model = doc.child("model");
  if (model == nullptr) return Error::New("no model element");

  std::string out;
  out.reserve(1 << 20);
  out += "# TR-181 import table of the NUSP schema, generated by tools/tr181import from ";
  out += doc.attr("file") != nullptr ? *doc.attr("file") : std::string("the data-model document");
  out += ".\n# Do not edit: run the generator on the document again.\n";
  out += "# Extended by the generator: the enumeration of Device.DeviceInfo.NetworkProperties.TCPImplementation\n"
         "# takes the Linux congestion-control names the agent reports (BBR, BIC, CUBIC, Hybla, LP, Reno,\n"
         "# Scalable, Vegas, Veno, Westwood, Other).\n";
  out += "# The document's licence notice:\n";
  {
    // The comment's lines, their common indentation taken off.
    std::vector<std::string_view> lines;
    std::string_view t = licence;
    while (!t.empty()) {
      size_t nl = t.find('\n');
      lines.push_back(t.substr(0, nl));
      if (nl == std::string_view::npos) break;
      t.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.front().find_first_not_of(" \t\r") == std::string_view::npos) lines.erase(lines.begin());
    while (!lines.empty() && lines.back().find_first_not_of(" \t\r") == std::string_view::npos) lines.pop_back();
    size_t indent = std::string_view::npos;
    for (auto l : lines) {
      size_t f = l.find_first_not_of(" \t\r");
      if (f != std::string_view::npos) indent = std::min(indent, f);
    }
    for (auto l : lines) {
      size_t end = l.find_last_not_of(" \t\r");
      if (end == std::string_view::npos) {
        out += "#\n";
        continue;
      }
      out += "#   ";
      out += l.substr(std::min(indent, end), end + 1 - std::min(indent, end));
      out += "\n";
    }
  }
  out +=
      "# Columns (tab-separated; an empty cell is an absent limit):\n"
      "#   object  path  multi|single  since  description\n"
      "#   param   path  type  access  since  min  max  minf  maxf  minlen  maxlen  minitems  maxitems  enums  pattern  description\n"
      "# enums: values joined with \"|\"; \"\\|\" and \"\\\\\" escape, \"\\e\" is the empty text.\n"
      "# description: only the words the schema searches for (\"base64-encoded\", \"pathref\").\n";

  std::vector<std::pair<std::string, std::string>> objectVersions;  // path, version
  auto hints = [](const Node& n) {
    std::string h;
    if (const Node* d = n.child("description")) {
      std::string l = lower(d->text);
      if (l.find("base64-encoded") != std::string::npos) h = "base64-encoded";
      if (l.find("pathref") != std::string::npos) h += h.empty() ? "pathref" : " pathref";
    }
    return h;
  };

  for (const auto& oc : model->children) {
    if (oc->name != "object") continue;
    const Node& o = *oc;
    const std::string* on = o.attr("name");
    if (on == nullptr || on->empty()) return Error::New("object without a name");
    std::string opath = *on;
    std::string oversion;
    if (const std::string* v = o.attr("version")) {
      oversion = *v;
    } else {
      // A missing version is the nearest enclosing object's.
      size_t best = 0;
      for (const auto& [p, v2] : objectVersions) {
        if (opath.starts_with(p) && p.size() > best) {
          best = p.size();
          oversion = v2;
        }
      }
    }
    if (oversion.empty()) return Error::New("object " + opath + " has no version");
    objectVersions.emplace_back(opath, oversion);
    bool multi = opath.find("{i}") != std::string::npos;
    if (!cellSafe(opath)) return Error::New("object path with a tab or line break: " + opath);
    out += "object\t" + opath + "\t" + (multi ? "multi" : "single") + "\t" + oversion + "\t" + hints(o) + "\n";
    ++c.objects;
    c.objectsBySince[oversion]++;
    if (multi) ++c.multiInstanceObjects;

    for (const auto& pc : o.children) {
      if (pc->name != "parameter") continue;  // commands and events are left out
      const Node& p = *pc;
      const std::string* pn = p.attr("name");
      if (pn == nullptr || pn->empty()) return Error::New("parameter without a name in " + opath);
      std::string path = opath + *pn;
      if (!cellSafe(path)) return Error::New("parameter path with a tab or line break: " + path);
      std::string version = p.attr("version") != nullptr ? *p.attr("version") : oversion;
      const std::string* acc = p.attr("access");
      // The schema knows readOnly and readWrite; writeOnceReadOnly and a
      // missing access are read-only.
      std::string access = (acc != nullptr && *acc == "readWrite") ? "readWrite" : "readOnly";

      const Node* syn = p.child("syntax");
      if (syn == nullptr) return Error::New("parameter " + path + " has no syntax");
      const Node* lst = syn->child("list");
      const Node* te = nullptr;
      for (const auto& sc : syn->children) {
        if (sc->name != "list" && sc->name != "default") {
          te = sc.get();
          break;
        }
      }
      if (te == nullptr) return Error::New("parameter " + path + " has no type");
      std::string type;
      if (lst != nullptr) {
        type = "list";
      } else if (te->name == "dataType") {
        const std::string* ref = te->attr("ref");
        if (ref == nullptr) ref = te->attr("base");
        if (ref == nullptr) return Error::New("parameter " + path + " names no data type");
        type = namedType(*ref);
      } else if (te->name == "string" && te->child("pathRef") != nullptr) {
        type = "PathRef";
      } else if (isBaseType(te->name)) {
        type = te->name;
      } else {
        return Error::New("parameter " + path + " has unknown type " + te->name);
      }

      // Limits: the facets written on the parameter itself.
      std::optional<__int128> mn, mx;
      {
        bool any = false, allMin = true, allMax = true;
        __int128 lo = 0, hi = 0;
        bool haveLo = false, haveHi = false;
        for (const auto& rc : te->children) {
          if (rc->name != "range") continue;
          any = true;
          if (const std::string* v = rc->attr("minInclusive")) {
            auto n = parseInt(*v);
            if (!n) return Error::New("parameter " + path + " has a range bound that is not an integer: " + *v);
            if (!haveLo || *n < lo) lo = *n;
            haveLo = true;
          } else {
            allMin = false;
          }
          if (const std::string* v = rc->attr("maxInclusive")) {
            auto n = parseInt(*v);
            if (!n) return Error::New("parameter " + path + " has a range bound that is not an integer: " + *v);
            if (!haveHi || *n > hi) hi = *n;
            haveHi = true;
          } else {
            allMax = false;
          }
        }
        // Several ranges: the smallest span holding them all; a side that
        // any range leaves open stays open.
        if (any && allMin && haveLo) mn = lo;
        if (any && allMax && haveHi) mx = hi;
      }
      // Several sizes: the smallest span holding them all, as for ranges.
      int64_t minLen = 0, maxLen = 0;
      {
        const Node* sizeHolder = lst != nullptr ? lst : te;
        bool any = false, openMax = false;
        int64_t lo = INT64_MAX, hi = 0;
        for (const auto& sc : sizeHolder->children) {
          if (sc->name != "size") continue;
          any = true;
          int64_t a = 0;
          if (const std::string* v = sc->attr("minLength")) {
            auto n = parseInt(*v);
            if (!n || *n < 0) return Error::New("parameter " + path + " has a bad minLength");
            a = int64_t(*n);
          }
          lo = std::min(lo, a);
          if (const std::string* v = sc->attr("maxLength")) {
            auto n = parseInt(*v);
            if (!n || *n < 0) return Error::New("parameter " + path + " has a bad maxLength");
            hi = std::max(hi, int64_t(*n));
          } else {
            openMax = true;
          }
        }
        if (any) {
          minLen = lo;
          maxLen = openMax ? 0 : hi;
        }
      }
      std::string enums;
      int nEnums = 0;
      std::vector<std::string> seenEnums;
      std::vector<std::string> patterns;
      for (const auto& ec : te->children) {
        if (ec->name == "enumeration") {
          const std::string* v = ec->attr("value");
          if (v == nullptr) return Error::New("parameter " + path + " has an enumeration without value");
          if (!cellSafe(*v)) return Error::New("parameter " + path + " has an enumeration with a tab or line break");
          if (nEnums++) enums += "|";
          enums += escapeEnum(*v);
          seenEnums.push_back(*v);
        } else if (ec->name == "pattern") {
          const std::string* v = ec->attr("value");
          if (v == nullptr) return Error::New("parameter " + path + " has a pattern without value");
          patterns.push_back(*v);
        }
      }
      for (const auto& x : enumExtensions()) {
        if (x.path != path) continue;
        for (std::string_view v : x.values) {
          if (std::find(seenEnums.begin(), seenEnums.end(), v) != seenEnums.end()) continue;
          if (nEnums++) enums += "|";
          enums += escapeEnum(v);
        }
      }
      // Several patterns: any of them; the empty one admits the empty text.
      std::string pattern;
      if (patterns.size() == 1) {
        pattern = patterns[0].empty() ? "^$" : patterns[0];
      } else if (patterns.size() > 1) {
        for (size_t i = 0; i < patterns.size(); ++i) {
          if (i) pattern += "|";
          pattern += patterns[i].empty() ? std::string("^$") : "(?:" + patterns[i] + ")";
        }
      }
      if (!cellSafe(pattern)) return Error::New("parameter " + path + " has a pattern with a tab or line break");
      int64_t minItems = 0, maxItems = 0;
      if (lst != nullptr) {
        if (const std::string* v = lst->attr("minItems")) {
          auto n = parseInt(*v);
          if (!n) return Error::New("parameter " + path + " has a bad minItems");
          minItems = int64_t(*n);
        }
        if (const std::string* v = lst->attr("maxItems")) {
          auto n = parseInt(*v);
          if (!n) return Error::New("parameter " + path + " has a bad maxItems");
          maxItems = int64_t(*n);
        }
      }
      auto num = [](int64_t v) { return v > 0 ? std::to_string(v) : std::string(); };
      out += "param\t" + path + "\t" + type + "\t" + access + "\t" + version + "\t" + cell(mn) + "\t" + cell(mx) +
             "\t\t\t" + num(minLen) + "\t" + num(maxLen) + "\t" + num(minItems) + "\t" + num(maxItems) + "\t" +
             enums + "\t" + pattern + "\t" + hints(p) + "\n";

      ++c.params;
      c.paramsBySince[version]++;
      c.byType[type]++;
      c.byAccess[access]++;
      if (mn) c.byLimit["min"]++;
      if (mx) c.byLimit["max"]++;
      if (minLen > 0) c.byLimit["minLength"]++;
      if (maxLen > 0) c.byLimit["maxLength"]++;
      if (nEnums > 0) c.byLimit["enums"]++;
      if (!pattern.empty()) c.byLimit["pattern"]++;
      if (minItems > 0) c.byLimit["minItems"]++;
      if (maxItems > 0) c.byLimit["maxItems"]++;
    }
  }
  return out;
}

std::string FormatCounts(const Counts& c) {
  std::string o = fmt::format("objects {}\nparams {}\nobjects.multiInstance {}\n", c.objects, c.params,
                              c.multiInstanceObjects);
  for (const auto& [k, v] : c.objectsBySince) o += fmt::format("objects.since.{} {}\n", k, v);
  for (const auto& [k, v] : c.paramsBySince) o += fmt::format("params.since.{} {}\n", k, v);
  for (const auto& [k, v] : c.byAccess) o += fmt::format("access.{} {}\n", k, v);
  for (const auto& [k, v] : c.byType) o += fmt::format("type.{} {}\n", k, v);
  for (const auto& [k, v] : c.byLimit) o += fmt::format("limit.{} {}\n", k, v);
  return o;
}

}  // namespace rodiravo::tools::tr181import
