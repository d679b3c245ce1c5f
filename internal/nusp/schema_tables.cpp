/*
 * Parses tab-separated schema tables into object and parameter rows and assembles them into the
 * one Schema that the process shares. BuildSchema loads the extension tables and the import,
 * applies the overrides, takes a summary of each model, and then moves the rows into the index.
 * That order matters: the summaries read the rows where they were parsed, the moves empty them,
 * and the validation index and the registry are built from the rows the index then owns. GetSchema
 * does the build on first use and installs the registry. A missing or malformed built-in table
 * stops the process, while ParseModelTable hands the error back to its caller.
 */
#include "internal/nusp/schema_tables.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/strings.hpp"
#include "internal/nusp/record.hpp"
#include "internal/nusp/schema_data.hpp"

#ifndef RODIRAVO_TR181_SOURCE_URL
// The build may set either URL itself; the definitions here apply just when the macro is absent.
// StandardSourceURL and SystemSourceURL pass them on to the model summaries.
#define RODIRAVO_TR181_SOURCE_URL "https://usp-data-models.broadband-forum.org/tr-181-2-20-1-usp-full.xml"
#endif
#ifndef RODIRAVO_NUSP_SOURCE_URL
#define RODIRAVO_NUSP_SOURCE_URL "https://norvale.io/nusp"
#endif

namespace rodiravo::nusp {
namespace {

using base::Error;

// The cells of one table line, without allocating: rows have at most 16
// cells, so only the count is kept beyond that.
struct tabCells {
  static constexpr size_t kMax = 16;
  std::string_view cell[kMax];
  size_t n = 0;

  size_t size() const { return n; }
  // Does no bounds check, so callers test size() before reading past cell 0. Cell 0 exists for any
  // line, because splitTabs yields at least one cell.
  std::string_view operator[](size_t i) const { return cell[i]; }
};

// Yields one cell more than there are tabs, so empty cells count too: "a\t" gives "a" and "". The
// cells are views into the line and are valid as long as its text is.
tabCells splitTabs(std::string_view line) {
  tabCells out;
  size_t start = 0;
  for (;;) {
    size_t t = line.find('\t', start);
    std::string_view c = t == std::string_view::npos ? line.substr(start) : line.substr(start, t - start);
    // Cells past the sixteenth are dropped but still counted, so a row with 17 cells fails the
    // exact count check instead of passing as one with 16.
    if (out.n < tabCells::kMax) out.cell[out.n] = c;
    ++out.n;
    if (t == std::string_view::npos) return out;
    start = t + 1;
  }
}

// Succeeds if the whole cell is one decimal int64. "12x" fails because parsing stops before the
// end, an out-of-range number fails through the error code, and a leading "+" or blank is not
// accepted by from_chars.
bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  // strtod needs a terminated string, and a cell is a view into the table text with a tab or more
  // text behind it, hence the copy. The end pointer then shows whether the whole cell was used.
  std::string tmp(s);
  char* end = nullptr;
  out = std::strtod(tmp.c_str(), &end);
  return end == tmp.c_str() + tmp.size();
}

// Splits an enumeration cell at each unescaped "|". The cell a|b\|c gives the two items "a" and
// "b|c". An empty cell means no items at all, so a list holding one empty item is written \e.
base::Result<std::vector<std::string>> parseEnums(std::string_view cell) {
  std::vector<std::string> out;
  if (cell.empty()) return out;
  // An upper bound: escaped bars are counted too, so a\|b reserves two places and fills one.
  out.reserve(size_t(std::count(cell.begin(), cell.end(), '|')) + 1);
  // Plain runs are appended whole; only escapes are taken byte by byte.
  std::string cur;
  size_t run = 0;
  for (size_t i = 0; i < cell.size(); ++i) {
    char c = cell[i];
    if (c == '\\') {
      // The plain text before the backslash has to be stored now, because the run restarts behind
      // the escape.
      cur.append(cell.substr(run, i - run));
      if (i + 1 >= cell.size()) return Error::New("dangling escape");
      char n = cell[++i];
      if (n == 'e') {
        // marks an empty item; adds nothing
      } else if (n == '\\' || n == '|') {
        cur.push_back(n);
      } else {
        return Error::New(fmt::format("unknown escape \\{}", n));
      }
      // The loop index stands on the escaped character, so the next plain run begins one past it.
      // Starting earlier would add that character a second time.
      run = i + 1;
    } else if (c == '|') {
      cur.append(cell.substr(run, i - run));
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value; clearing it makes sure the next item starts
      // empty.
      cur.clear();
      run = i + 1;
    }
  }
  // The last item has no bar behind it and is closed here. A cell that ends in a bar therefore
  // yields a final empty item: "a|" gives "a" and "".
  cur.append(cell.substr(run));
  out.push_back(std::move(cur));
  return out;
}

bool validAccess(std::string_view a) { return a == kReadOnly || a == kReadWrite || a == kWriteOnly; }

constexpr std::string_view kWiFiRoot = "Device.NUSP_WiFiTelemetry.";

// Fills what the generated Wi-Fi rows have in common: read-only access and since-version 1.0.
// Limits stay open until the caller sets them on the returned row.
Param wifiRow(std::string path, std::string type, std::string description) {
  Param p;
  p.Path = std::move(path);
  p.Type = std::move(type);
  p.Access = std::string(kReadOnly);
  p.SinceVersion = "1.0";
  p.Description = std::move(description);
  return p;
}

[[noreturn]] void tablesFatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

// Linear search by exact name. The pointer leads into the embedded table list itself, so it stays
// valid after the loop; null means there is no such table.
const EmbeddedTable* table(std::string_view name) {
  for (const auto& t : EmbeddedTables()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Declared ahead of its definition further down, because loadTable needs it here.
base::Result<ModelTable> parseModelTable(std::string_view text, size_t spareRows);

// spareRows: room kept in the parameter list for rows appended later.
ModelTable loadTable(std::string_view name, size_t spareRows = 0) {
  // Both failures below end the process: a schema with a built-in table missing or half read must
  // not be served.
  const EmbeddedTable* t = table(name);
  if (t == nullptr) tablesFatal(fmt::format("nusp: built-in schema table {} missing", name));
  auto m = parseModelTable(t->data, spareRows);
  if (!m) tablesFatal(fmt::format("nusp: built-in schema table {}: {}", name, m.error().Text()));
  return std::move(*m);
}

// Parses a decimal int64 as the version order reads it; 0 otherwise.
int64_t versionPart(std::string_view s) {
  // Empty text, a sign alone, any non-digit and a value outside int64 all give 0, so "20" is 20
  // while "1rc" is 0 and ranks like a missing part.
  if (s.empty()) return 0;
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = uint64_t(c - '0');
    // Tested before the multiplication, since unsigned arithmetic would wrap silently. It holds
    // back any digit for which v * 10 + d would exceed UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  if (neg) {
    if (v > uint64_t(INT64_MAX) + 1) return 0;
    // The magnitude of INT64_MIN is one more than INT64_MAX and does not fit int64_t, so it is
    // returned directly instead of being converted and negated.
    return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
  }
  if (v > uint64_t(INT64_MAX)) return 0;
  return int64_t(v);
}

}  // namespace

// Builds a complete Schema from the embedded tables and does not guard against being run twice;
// GetSchema is the caller that keeps it to one shared instance.
Schema BuildSchema() {
  Schema s;
  // Extension models in the order of the assembled lists.
  static constexpr std::string_view kOrder[] = {
      "wireguard",     "nusp",           "cellular_telemetry", "cellular_control",  "gnss",
      "mesh_telemetry", "network_telemetry", "storage",        "spectral_telemetry", "wifi_telemetry",
      "traffic_telemetry", "dns",        "exit_node",          "norvalemesh",       "olt",
      "onu",           "neighbors",      "osusers"};
  // Runs parallel to kOrder: ext[i] holds the table named kOrder[i]. The model lookup below relies
  // on this, and so does the order of the rows in the index.
  std::vector<ModelTable> ext;
  ext.reserve(std::size(kOrder));
  for (auto name : kOrder) ext.push_back(loadTable(name));
  // Takes the parameter rows alone; object rows in the overrides table would have no effect.
  s.tr181OverrideParams = loadTable("tr181_overrides").Params;

  // The import's parameter list becomes the assembled one, so it is made
  // large enough for the overrides and the extension rows from the start.
  size_t spare = s.tr181OverrideParams.size();
  // Counts parsed rows, so rows produced by "generate" lines are included. This is why the
  // extension tables are loaded before the import.
  for (const auto& m : ext) spare += m.Params.size();
  ModelTable tr = loadTable("tr181", spare);
  // Both counts describe the import as parsed, before the WireGuard rows are dropped and the
  // overrides applied. The device counts below are taken after those steps and can differ.
  s.tr181ObjectCount = tr.Objects.size();
  s.tr181ParamCount = tr.Params.size();

  // The standard's WireGuard subtree gives way to the system's own model.
  std::vector<Object> deviceObjects = objectsWithoutPrefix(tr.Objects, "Device.WireGuard.");
  // Same rows as paramsWithoutPrefix and then concatUniqueParams with the
  // overrides, done in place on the parsed rows to spare two copies.
  std::vector<Param> deviceParams = std::move(tr.Params);
  // Runs before the overrides, so an override under this prefix would be kept. Swapping the two
  // steps would delete it.
  std::erase_if(deviceParams, [](const Param& p) { return p.Path.starts_with("Device.WireGuard."); });
  for (const Param& o : s.tr181OverrideParams) {
    // Paths are compared byte for byte. A match is replaced where it stands, keeping the row
    // order; a row appended by an earlier override is found too, so a path repeated among the
    // overrides does not add a second row.
    auto it = std::find_if(deviceParams.begin(), deviceParams.end(), [&](const Param& p) { return p.Path == o.Path; });
    if (it != deviceParams.end()) {
      *it = o;
    } else {
      deviceParams.push_back(o);
    }
  }
  // Frees the import's own object rows, which are no longer needed now that deviceObjects holds
  // the remaining ones.
  tr = ModelTable{};
  s.deviceObjectCount = deviceObjects.size();
  s.deviceParamCount = deviceParams.size();

  // Returns a reference into ext, so it can be used until the rows are moved out and ext is
  // cleared. An unknown name stops the process, which is why no return follows the loop.
  auto model = [&](std::string_view name) -> const ModelTable& {
    for (size_t i = 0; i < std::size(kOrder); ++i) {
      if (kOrder[i] == name) return ext[i];
    }
    tablesFatal(fmt::format("nusp: no model {}", name));
  };

  // The "device" summary before its rows move into the assembled lists.
  std::string std_url(StandardSourceURL()), own_url(SystemSourceURL());
  // Reads the device rows in place for their counts and version range; after the moves below it
  // would find them empty.
  BroadbandDataModel device = newBroadbandDataModel(
      "device", "TR-181 Device (USP Full Import)", "2.20.1",
      "BroadbandForum/usp-data-models tr-181-2-20-1-usp-full.xml", std_url, deviceObjects, deviceParams);

  // The summaries; storage stands before network telemetry here.
  const std::string own = "Norvale NUSP over WireGuard";
  s.Models.push_back(std::move(device));
  s.Models.push_back(newBroadbandDataModel("wireguard", "TR-181 WireGuard", "2.20.1",
                                           "BroadbandForum/device-data-model tr-181-2-wireguard.xml", std_url,
                                           model("wireguard").Objects, model("wireguard").Params));
  static constexpr std::pair<std::string_view, std::string_view> kSummaries[] = {
      {"nusp", "Norvale NUSP"},
      {"cellular_telemetry", "Norvale NUSP Cellular Telemetry"},
      {"cellular_control", "Norvale NUSP Cellular Control"},
      {"gnss", "Norvale NUSP GNSS"},
      {"mesh_telemetry", "Norvale NUSP Mesh Telemetry"},
      {"storage", "Norvale NUSP Storage"},
      {"network_telemetry", "Norvale NUSP Network Telemetry"},
      {"spectral_telemetry", "Norvale NUSP Spectral Telemetry"},
      {"wifi_telemetry", "Norvale NUSP WiFi Telemetry"},
      {"traffic_telemetry", "Norvale NUSP Traffic Telemetry"},
      {"dns", "Norvale NUSP DNS"},
      {"exit_node", "Norvale NUSP Exit Node"},
      {"norvalemesh", "Norvale NUSP NorvaleMesh"},
      {"olt", "Norvale NUSP OLT"},
      {"onu", "Norvale NUSP ONU"},
      {"neighbors", "Norvale NUSP Neighbors"},
      {"osusers", "Norvale NUSP OS Users"},
  };
  // The id comes from the table name: "cellular_telemetry" becomes "nusp-cellular-telemetry",
  // while "nusp" keeps its plain name. All of these models share version 1.0.0 and the same source
  // and URL.
  for (const auto& [file, name] : kSummaries) {
    std::string id = "nusp";
    if (file != "nusp") {
      std::string f(file);
      for (char& c : f) {
        if (c == '_') c = '-';
      }
      id += "-" + f;
    }
    const ModelTable& m = model(file);
    s.Models.push_back(newBroadbandDataModel(id, std::string(name), "1.0.0", own, own_url, m.Objects, m.Params));
  }

  // Every summary is taken, so the rows move into the assembled lists.
  size_t nObj = deviceObjects.size(), nPar = deviceParams.size();
  // Sums the final sizes first, so that each assembled list can get its room in one step.
  for (const auto& m : ext) {
    nObj += m.Objects.size();
    nPar += m.Params.size();
  }
  std::vector<Object> objects;
  objects.reserve(nObj);
  std::move(deviceObjects.begin(), deviceObjects.end(), std::back_inserter(objects));
  std::vector<Param> params = std::move(deviceParams);  // keeps its buffer, reserved for nPar rows
  // Has no effect when the buffer already has this capacity; otherwise it grows once here instead
  // of repeatedly during the appends.
  params.reserve(nPar);
  // Device rows come first, then the extensions in kOrder. The strings are moved, so the rows left
  // in ext still count but no longer carry their contents.
  for (auto& m : ext) {
    std::move(m.Objects.begin(), m.Objects.end(), std::back_inserter(objects));
    std::move(m.Params.begin(), m.Params.end(), std::back_inserter(params));
  }
  ext.clear();

  // Takes the list sizes now, because the call below moves both lists away.
  ImportedModelSummary runtime{"runtime-device",
                               "runtime-device",
                               "Device",
                               "2.20.1",
                               "Norvale runtime device model",
                               std_url,
                               int64_t(objects.size()),
                               int64_t(params.size())};
  s.Index = NewDevice(std::move(objects), std::move(params), std::move(runtime));
  s.point();
  // Built from the index's rows, not from the local list, which was moved from in the call above.
  s.Validation = buildSafeParamIndex(s.Index.Params);

  // The index holds every path in byte order already; the parameter paths
  // among them (objects end with ".", parameters never) reach the registry
  // sorted, so it need not sort again.
  // The registry views the rows' own paths (held for good with the index).
  std::vector<std::string_view> paths = s.Index.PathViews();
  // Removing elements keeps the order of the rest, so the paths are still sorted when the registry
  // receives them.
  std::erase_if(paths, [](std::string_view p) { return p.ends_with('.'); });
  s.ParamRegistry = BuildRegistryOfViews(std::move(paths));
  // A vector keeps its buffer when it is moved, so views into the rows stay good if the index is
  // moved. A copied index would have rows of its own, with the views still pointing at the old
  // ones.
  return s;
}

namespace {
std::once_flag gInstallOnce;
}  // namespace

base::Result<ModelTable> ParseModelTable(std::string_view text) { return parseModelTable(text, 0); }

namespace {

// Reads the text line by line and stops at the first bad line with an error that names it; no
// partial table is returned. Rows keep their order, and duplicate paths are not looked for here.
base::Result<ModelTable> parseModelTable(std::string_view text, size_t spareRows) {
  ModelTable m;
  // Room for the parameter lines alone (found with memchr: a byte loop over
  // the whole import is slow): the buffer is held for good, and a tenth of
  // the import's lines are objects and comments. Generated rows may grow it.
  size_t paramLines = text.starts_with("param\t") ? 1 : 0;
  // Looks behind each newline for a parameter line; the first line has no newline before it and
  // was tested above. "param\tA\nobject\tB.\nparam\tC" therefore counts 1 + 1 = 2. The end test
  // comes before memchr, so empty text is not searched.
  for (const char *p = text.data(), *end = p + text.size();
       p != end && (p = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)))) != nullptr; ++p) {
    if (std::string_view(p + 1, size_t(end - p - 1)).starts_with("param\t")) ++paramLines;
  }
  // Only a reservation: a wrong estimate costs memory or a reallocation, not correctness.
  m.Params.reserve(paramLines + spareRows);
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline, nl is npos and substr takes all that is left, so a last line needs no
    // line end.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // line in the table.
    ++lineNo;
    // Accepts Windows line ends; otherwise the carriage return would become part of the last cell,
    // usually the description.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    auto bad = [&](std::string_view why) { return Error::New(fmt::format("line {}: {}", lineNo, why)); };
    auto cells = splitTabs(line);
    if (cells[0] == "object") {
      // The count is exact, so an empty description still needs its tab in front. The trailing-dot
      // check below keeps object paths apart from parameter paths, which BuildSchema uses to pick
      // out the parameters.
      if (cells.size() != 5) return bad("object row needs 5 cells");
      if (cells[2] != "multi" && cells[2] != "single") return bad("multi or single expected");
      if (cells[1].empty() || cells[1].back() != '.') return bad("object path must end with \".\"");
      if (cells[3].empty()) return bad("missing since-version");
      m.Objects.push_back(
          Object{std::string(cells[1]), cells[2] == "multi", std::string(cells[3]), std::string(cells[4])});
    } else if (cells[0] == "param") {
      // Checked before any other cell is read; cells 1 to 15 can then be indexed without further
      // tests.
      if (cells.size() != 16) return bad("param row needs 16 cells");
      Param p;
      p.Path = cells[1];
      p.Type = cells[2];
      p.Access = cells[3];
      p.SinceVersion = cells[4];
      if (p.Path.empty() || p.Path.back() == '.') return bad("bad parameter path");
      if (p.Type.empty()) return bad("missing type");
      if (!validAccess(p.Access)) return bad("unknown access");
      if (p.SinceVersion.empty()) return bad("missing since-version");
      Limits& l = p.Limits;
      int64_t v = 0;
      double f = 0;
      // An empty cell leaves the limit absent, which differs from a written 0: "0" sets a minimum
      // of zero. The same holds for the three cells that follow.
      if (!cells[5].empty()) {
        if (!parseInt64(cells[5], v)) return bad("bad min");
        l.Min = v;
      }
      if (!cells[6].empty()) {
        if (!parseInt64(cells[6], v)) return bad("bad max");
        l.Max = v;
      }
      if (!cells[7].empty()) {
        if (!parseDouble(cells[7], f)) return bad("bad minf");
        l.MinF = f;
      }
      if (!cells[8].empty()) {
        if (!parseDouble(cells[8], f)) return bad("bad maxf");
        l.MaxF = f;
      }
      int64_t* ints[] = {&l.MinLength, &l.MaxLength, &l.MinItems, &l.MaxItems};
      // Cells 9 to 12 fill minimum length, maximum length, minimum items and maximum items, in the
      // order of the array. Here an empty cell and a written 0 mean the same, since 0 stands for
      // an open limit.
      for (int k = 0; k < 4; ++k) {
        if (cells[9 + k].empty()) continue;
        if (!parseInt64(cells[9 + k], *ints[k])) return bad("bad length or item count");
      }
      // Errors from the enumeration cell carry no position of their own; bad() adds the line
      // number.
      auto enums = parseEnums(cells[13]);
      if (!enums) return bad(enums.error().Text());
      l.Enums = std::move(*enums);
      l.Pattern = cells[14];
      p.Description = cells[15];
      m.Params.push_back(std::move(p));
    } else if (cells[0] == "generate") {
      // A "generate" line names a generator and a path prefix, and stands for a whole group of
      // rows. They are inserted at this place in the list, after the rows of the lines above.
      if (cells.size() != 3) return bad("generate row needs 3 cells");
      std::vector<Param> rows;
      if (cells[1] == "latency") {
        rows = wifiLatencyParams(cells[2]);
      } else if (cells[1] == "phy") {
        rows = wifiPHYParams(cells[2]);
      } else {
        return bad("unknown generator");
      }
      m.Params.insert(m.Params.end(), rows.begin(), rows.end());
    } else {
      return bad("unknown row kind");
    }
  }
  return m;
}

}  // namespace

// Makes one row per entry of kRows. The path is the Wi-Fi root, the prefix and the name joined
// without separators, so a prefix "X." gives "Device.NUSP_WiFiTelemetry.X.LatencyJitter". The
// prefix must bring its own final dot.
std::vector<Param> wifiLatencyParams(std::string_view prefix) {
  static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
      {"LatencyAverage", "generated latency row: mean ICMP echo round trip of the last probe round in microseconds; 0 when no reply came"},
      {"LatencyMinimum", "generated latency row: shortest ICMP echo round trip of the last probe round in microseconds"},
      {"LatencyMaximum", "generated latency row: longest ICMP echo round trip of the last probe round in microseconds"},
      {"LatencyJitter", "generated latency row: mean absolute difference between consecutive round trips in microseconds"},
      {"LatencySuccessCount", "generated latency row: echo replies received in the last probe round"},
      {"LatencyLostCount", "generated latency row: echo requests without a reply in the last probe round"},
  };
  std::vector<Param> out;
  out.reserve(std::size(kRows));
  for (const auto& [name, desc] : kRows) {
    Param p = wifiRow(std::string(kWiFiRoot) + std::string(prefix) + std::string(name), "unsignedInt", std::string(desc));
    // Sets a lower bound alone; the maximum stays open.
    p.Limits.Min = 0;
    out.push_back(std::move(p));
  }
  return out;
}

// Makes the same group of rows for each direction, with the direction's name in front: prefix "X."
// leads to "X.TxMCS" and "X.RxMCS" below the Wi-Fi root. The two signal-chain rows exist once and
// come last.
std::vector<Param> wifiPHYParams(std::string_view prefix) {
  struct Dir {
    std::string_view name, towards, share, counter;
  };
  static constexpr Dir kDirs[] = {
      {"Tx", "towards the peer", "transmitting to the peer", "TX"},
      {"Rx", "from the peer", "receiving from the peer", "RX"},
  };
  std::string base = std::string(kWiFiRoot) + std::string(prefix);
  std::vector<Param> out;
  // Eight rows for each of two directions plus the two signal-chain rows: 8 * 2 + 2 = 18. Adjust
  // it when a row is added.
  out.reserve(18);
  for (const Dir& d : kDirs) {
    std::string n(d.name);
    // Appends a row and returns a reference to it so that the caller can set limits. The reference
    // points into out, so finish with it before a push_back that could exceed the reserved room.
    auto row = [&](std::string_view name, std::string type, std::string desc) -> Param& {
      out.push_back(wifiRow(base + n + std::string(name), std::move(type), "generated PHY row: " + desc));
      return out.back();
    };
    row("PHY", "string", fmt::format("PHY of the last frame {}: legacy, ht, vht, he or eht", d.towards))
        .Limits.Enums = {"legacy", "ht", "vht", "he", "eht"};
    Param& mcs = row("MCS", "int", fmt::format("MCS index of the last frame {}", d.towards));
    mcs.Limits.Min = 0;
    mcs.Limits.Max = 76;
    Param& nss = row("NSS", "unsignedInt", fmt::format("spatial streams of the last frame {}", d.towards));
    nss.Limits.Min = 1;
    nss.Limits.Max = 16;
    Param& bw = row("BandwidthMHz", "unsignedInt", fmt::format("channel width of the last frame {} in MHz", d.towards));
    bw.Limits.Min = 1;
    bw.Limits.Max = 320;
    Param& gi = row("GuardIntervalNs", "unsignedInt", fmt::format("guard interval of the last frame {} in ns", d.towards));
    gi.Limits.Min = 400;
    gi.Limits.Max = 3200;
    row("DCM", "boolean", fmt::format("dual carrier modulation of the last frame {}", d.towards));
    row("AirtimeUs", "unsignedLong",
        fmt::format("cumulative airtime {} in microseconds (the driver's {}_DURATION counter)", d.towards, d.counter));
    Param& pm = row("AirtimePermille", "unsignedInt",
                    fmt::format("share of the last interval spent {}, per mille", d.share));
    pm.Limits.Min = 0;
    pm.Limits.Max = 1000;
  }
  Param sc = wifiRow(base + "SignalChains", "string",
                     "generated PHY row: per-antenna-chain signal of the last frame in dBm, comma-separated, chain 0 first");
  sc.Limits.MaxLength = 64;
  out.push_back(std::move(sc));
  Param sa = wifiRow(base + "SignalChainAvg", "string",
                     "generated PHY row: per-antenna-chain average signal in dBm, comma-separated, chain 0 first");
  sa.Limits.MaxLength = 64;
  out.push_back(std::move(sa));
  return out;
}

namespace {

// normalizeModelVersion and compareModelVersion on views: the summaries
// compare every row's version, so neither may allocate.
std::string_view normalizedVersionView(std::string_view v) {
  // Trims blanks and drops a leading "v" or "V", so " v2.20.1" becomes "2.20.1". The result is a
  // view into the argument and must not outlive it.
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  return v;
}

// The next dot-separated part of s from pos; an exhausted text gives 0.
int64_t nextVersionPart(std::string_view s, size_t& pos, bool& done) {
  // Once the last part has been read, further calls give 0, which lets a short version be compared
  // with a longer one. "2.20" read three times yields 2, 20, 0.
  if (done) return 0;
  size_t d = s.find('.', pos);
  std::string_view part = s.substr(pos, d == std::string_view::npos ? std::string_view::npos : d - pos);
  if (d == std::string_view::npos) {
    done = true;
  } else {
    pos = d + 1;
  }
  return versionPart(part);
}

// Compares part by part as numbers, so 2.9 comes before 2.20 because 9 < 20, although plain text
// order would put it after. The loop runs until both texts are used up.
int compareVersionViews(std::string_view a0, std::string_view b0) {
  std::string_view a = normalizedVersionView(a0), b = normalizedVersionView(b0);
  if (a == b) return 0;
  size_t pa = 0, pb = 0;
  bool da = false, db = false;
  while (!da || !db) {
    int64_t x = nextVersionPart(a, pa, da);
    int64_t y = nextVersionPart(b, pb, db);
    if (x < y) return -1;
    if (x > y) return 1;
  }
  // Reached when all parts are equal as numbers but the texts differ, as with "1" and "1.0". Byte
  // order decides, putting "1" first, so 0 is returned just for equal normalized texts.
  return a < b ? -1 : 1;
}

}  // namespace

std::string normalizeModelVersion(std::string_view v) { return std::string(normalizedVersionView(v)); }

int compareModelVersion(std::string_view a, std::string_view b) { return compareVersionViews(a, b); }

// Widens the range to take in v0. An empty bound counts as not yet set, so the first usable
// version becomes both bounds; a version that is empty after normalizing leaves the range as it
// was.
std::pair<std::string, std::string> extendVersionRange(std::string first, std::string latest,
                                                       std::string_view v0) {
  std::string v = normalizeModelVersion(v0);
  if (v.empty()) return {std::move(first), std::move(latest)};
  if (first.empty() || compareModelVersion(v, first) < 0) first = v;
  if (latest.empty() || compareModelVersion(v, latest) > 0) latest = v;
  return {std::move(first), std::move(latest)};
}

// Returns the lowest and highest since-version over both lists, in normalized form. If no row has
// a usable version, both strings are empty.
std::pair<std::string, std::string> versionRange(std::span<const Object> objects,
                                                 std::span<const Param> params) {
  // extendVersionRange over every row, with the bounds held as views into
  // the rows until the end.
  // A version equal to the row before changes nothing (rows come grouped).
  std::string_view first, latest, prev;
  bool havePrev = false;
  auto extend = [&](std::string_view v0) {
    if (havePrev && v0 == prev) return;
    prev = v0;
    havePrev = true;
    std::string_view v = normalizedVersionView(v0);
    if (v.empty()) return;
    if (first.empty() || compareVersionViews(v, first) < 0) first = v;
    if (latest.empty() || compareVersionViews(v, latest) > 0) latest = v;
  };
  for (const auto& o : objects) extend(o.SinceVersion);
  for (const auto& p : params) extend(p.SinceVersion);
  // The bounds are views into the callers' rows, so they are copied into strings before leaving
  // the function.
  return {std::string(first), std::string(latest)};
}

// Reads the rows for the version range and the counts and keeps no reference to them, so the
// caller may move or free them afterwards.
BroadbandDataModel newBroadbandDataModel(std::string id, std::string name, std::string_view modelVersion,
                                         std::string source, std::string sourceURL,
                                         std::span<const Object> objects, std::span<const Param> params) {
  auto [first, latest] = versionRange(objects, params);
  return BroadbandDataModel{std::move(id),       std::move(name),         normalizeModelVersion(modelVersion),
                            std::move(first),    std::move(latest),       std::move(source),
                            std::move(sourceURL), int64_t(objects.size()), int64_t(params.size())};
}

std::string_view StandardSourceURL() { return RODIRAVO_TR181_SOURCE_URL; }
std::string_view SystemSourceURL() { return RODIRAVO_NUSP_SOURCE_URL; }

// Callers that arrive during the first build wait for it, as the language guarantees for a
// function-local static. The object is not deleted, so the reference stays valid even while the
// process shuts down.
const Schema& GetSchema() {
  static const Schema* schema = [] {
    auto* s = new Schema(BuildSchema());  // lives for the whole process
    return s;
  }();
  // Runs after the schema is complete, and call_once makes concurrent callers wait, so a caller
  // that gets the reference back also finds the registry installed.
  std::call_once(gInstallOnce, [] { SetProcessRegistry(schema->ParamRegistry); });
  return *schema;
}

// Makes the first calls up front and discards the results; the schema is then already built when
// later callers ask for it.
void InitSchema() {
  (void)GetSchema();
  (void)SharedPlainEncoder();
  (void)SharedCompressingEncoder();
  (void)SharedDecoder();
}

// ordered_json writes the keys in the order given here, so moving a line changes the output text.
void to_json(nlohmann::ordered_json& j, const BroadbandDataModel& m) {
  j = nlohmann::ordered_json{{"id", m.ID},
                             {"name", m.Name},
                             {"model_version", m.ModelVersion},
                             {"first_version", m.FirstVersion},
                             {"latest_version", m.LatestVersion},
                             {"source", m.Source},
                             {"source_url", m.SourceURL},
                             {"object_count", m.ObjectCount},
                             {"param_count", m.ParamCount}};
}

}  // namespace rodiravo::nusp
