/*
 * Gathers the ONU's state from its web page, proc files and SDK, and writes it as Device.NUSP_ONU
 * parameters into a Message. CollectONU takes the sources one after another: each text is read
 * whole, picked apart by a parse function and stored by an apply function that leaves out what it
 * cannot read. The order matters, because the web page's mode wins over the one in ponInfo, and
 * the SDK later writes some of the same parameters as the proc files. A statusWriter carries
 * failures across the steps, and its finish comes last to turn them into Status and StatusDetail.
 */
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <unordered_map>

#include "internal/base/format.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/fiberonu/fiberonu.hpp"
#include "internal/nusp/fiberonu/sdk.hpp"

namespace rodiravo::nusp::fiberonu {
namespace {

constexpr std::string_view kP = "Device.NUSP_ONU.";
std::string P(std::string_view leaf) { return std::string(kP) + std::string(leaf); }

std::string joinDir(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

std::string readWhole(const std::string& p) { return Host{}.readText(p); }

// Keeps the first failure's code but up to three details, so a later failure cannot hide the
// first. It holds a reference to the Message, which must outlive it.
struct statusWriter {
  Message& m;
  std::string code;
  std::vector<std::string> details;
  void fail(std::string_view c, std::string_view d) {
    if (code.empty()) code = c;
    if (details.size() < 3) details.emplace_back(d);
  }
  void finish(bool collected, bool answered, uint64_t nowSec) {
    m.SetString(P("Status"), code.empty() ? "ok" : code);
    m.SetString(P("StatusDetail"), base::Join(details, "; "));
    // With no answering source the time is left unwritten, so it marks a collection that got data.
    if (collected && answered) m.SetUint(P("LastCollectTime"), nowSec);
  }
};

// The whole text must be digits of the base: "12ab" in base 10, a sign, blanks or a value past 64
// bits give nothing, not a partial number.
std::optional<uint64_t> parseU64(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A file that is empty or holds no number leaves its parameter unset. LOS is a flag, so a nonzero
// number there means true.
void applyDDMI(Message& m, const std::string& dir) {
  static const std::pair<const char*, const char*> kFiles[] = {
      {"Temperature", "Temperature"}, {"VCC", "Voltage"}, {"BiasCurrent", "BiasCurrent"},
      {"RSSICurrent", "RSSI"},        {"BER", "BER"}};
  for (auto [file, param] : kFiles) {
    if (auto v = firstFloat(readWhole(joinDir(dir, file)))) m.Set(P(param), Float(*v));
  }
  std::string los = readWhole(joinDir(dir, "LOS"));
  if (!los.empty()) {
    if (auto v = firstFloat(los)) m.SetBool(P("Los"), *v != 0);
  }
  std::string ddmi = readWhole(joinDir(dir, "ddmi"));
  if (!ddmi.empty() && ddmi.find("Error!") == std::string::npos) {
    if (auto v = parseDDMIValue(ddmi, "TX Power")) m.Set(P("TxPower"), Float(*v));
    if (auto v = parseDDMIValue(ddmi, "RX Power")) m.Set(P("RxPower"), Float(*v));
  }
}

}  // namespace

// Splits at both angle brackets, so "<A=1><B=2><A=3>" gives A=3, B=2: a repeated key keeps its
// first place and takes the last value. Pieces without '=' or with an empty key or value are
// dropped, so a later "A=" does not erase A.
SysinfoMap parseSysinfo(std::string_view text) {
  SysinfoMap out;
  // Where each key stands: a page of 64 KiB of pairs stays linear.
  std::unordered_map<std::string, size_t> at;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find_first_of("<>", i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = base::TrimSpace(text.substr(i, j - i));
    i = j + 1;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key(base::TrimSpace(piece.substr(0, eq)));
    std::string val(base::TrimSpace(piece.substr(eq + 1)));
    if (key.empty() || val.empty()) continue;
    if (auto it = at.find(key); it != at.end()) {
      out[it->second].second = std::move(val);
      continue;
    }
    at.emplace(key, out.size());
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

// A reply with any HTTP status is parsed, and only a failed request gives nullopt; a page without
// pairs gives an empty map. The body is cut at 64 KiB, not refused.
std::optional<SysinfoMap> fetchSysinfo(const base::Context& ctx, std::string_view baseURL) {
  std::string url(baseURL);
  if (base::HasSuffix(url, "/")) url.pop_back();
  url += "/cgi-bin/getSysteminfo.cgi";
  base::HttpClientOptions o;
  o.timeout = std::chrono::seconds(5);
  o.max_body_bytes = 65536;
  o.truncate_body = true;
  base::HttpClient c(o);
  base::HttpRequest req;
  req.url = url;
  auto r = c.Do(ctx, req);
  if (!r) return std::nullopt;
  return parseSysinfo(r->body);
}

void applySysinfo(Message& m, const SysinfoMap& info) {
  auto get = [&](std::string_view k) -> std::string {
    for (const auto& [key, v] : info)
      if (key == k) return std::string(base::TrimSpace(v));
    return "";
  };
  static const std::pair<const char*, const char*> kKeys[] = {
      {"GPON_SN", "SerialNumber"}, {"Macaddress", "MacAddress"},   {"OUI", "OUI"},
      {"Manufacturer", "Manufacturer"}, {"ModelName", "ModelName"}, {"SWVersion", "FirmwareVersion"},
      {"HWVersion", "HardwareVersion"}};
  for (auto [k, param] : kKeys) {
    std::string v = get(k);
    if (!v.empty()) m.SetString(P(param), v);
  }
  // An unknown mode is not stored, which leaves room for applyPonInfo to supply one.
  std::string mode = base::ToLower(get("PON_MODE"));
  if (mode == "epon" || mode == "gpon" || mode == "xpon") m.SetString(P("Mode"), mode);
}

// Reads the number after the last ':' on the line where the key first occurs. hexAlways reads bare
// digits as hex, and a 0x prefix forces hex either way: "DBG_RX_GEM_CNT: 10" is 16 with hexAlways
// and 10 without. Other words after the number make the result nullopt.
std::optional<uint64_t> ponValue(std::string_view text, std::string_view key, bool hexAlways) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  rest = rest.substr(0, rest.find('\n'));
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view v = base::TrimSpace(rest.substr(colon + 1));
  bool hex = hexAlways;
  if (v.size() >= 2 && base::HasPrefix(v, "0x")) {
    v.remove_prefix(2);
    hex = true;
  }
  return parseU64(v, hex ? 16 : 10);
}

std::string parseMode(std::string_view text) {
  size_t at = text.find("Mode:");
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at + 5);
  std::string mode = base::ToLower(base::TrimSpace(rest.substr(0, rest.find('\n'))));
  return (mode == "epon" || mode == "gpon" || mode == "xpon") ? mode : "";
}

void applyPonInfo(Message& m, std::string_view text) {
  std::string mode = parseMode(text);
  if (!mode.empty() && !m.Get(P("Mode"))) m.SetString(P("Mode"), mode);
  if (auto a = ponValue(text, "G_ACTIVATION", true); a && *a >= 1 && *a <= 5)
    m.SetString(P("ActivationState"), base::Sprintf("O%d", *a));
  if (auto v = ponValue(text, "DBG_RX_GEM_CNT", true)) m.SetUint(P("GemRxCount"), *v);
  if (auto v = ponValue(text, "DBG_TX_GEM_CNT", true)) m.SetUint(P("GemTxCount"), *v);
  if (auto v = ponValue(text, "DBG_RX_CRC_ERR_CNT", true)) m.SetUint(P("RxCrcErrorCount"), *v);
  // Missing counters count as zero: 0xa, 2 and an absent third give 12. A sum of zero is not
  // written.
  uint64_t sum = 0;
  for (auto k : {"DBG_GEM_HEC_ONE_ERR_CNT", "DBG_GEM_HEC_TWO_ERR_CNT", "DBG_GEM_HEC_UC_ERR_CNT"}) {
    if (auto v = ponValue(text, k, true)) sum += *v;
  }
  if (sum != 0) m.SetUint(P("GemHecErrorCount"), sum);
}

void applyPonData(Message& m, std::string_view text) {
  if (auto v = ponValue(text, "sysLinkStatus", false)) m.SetString(P("LinkStatus"), *v ? "up" : "down");
  if (auto v = ponValue(text, "sysOnuType", false)) m.SetUint(P("OnuType"), *v);
  if (auto v = ponValue(text, "sysOltType", false)) m.SetString(P("OltType"), base::Sprintf("%08x", *v));
  if (auto v = ponValue(text, "rogue_state", false)) m.SetBool(P("RogueState"), *v != 0);
}

// "PHY Status: up (3)" gives "up"; an empty result means the label is absent or nothing precedes
// the parenthesis.
std::string parsePhyStatus(std::string_view text) {
  size_t at = text.find("PHY Status:");
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at + 11);
  return std::string(base::TrimSpace(rest.substr(0, rest.find('('))));
}

// Returns the first word that is a number from end to end once brackets and commas are stripped:
// "now (2.5, 3)" gives 2.5, while "3.3V" is passed over. Text with "Error!" gives nothing, even if
// it also holds digits.
std::optional<double> firstFloat(std::string_view text) {
  if (text.empty() || text.find("Error!") != std::string_view::npos) return std::nullopt;
  for (const auto& w : base::Fields(text)) {
    std::string_view s = w;
    while (!s.empty() && (s.front() == '(' || s.front() == ')' || s.front() == ',')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '(' || s.back() == ')' || s.back() == ',')) s.remove_suffix(1);
    if (s.empty()) continue;
    std::string t(s);
    char* end = nullptr;
    // strtod sets errno only on failure, so a stale ERANGE would reject a good number.
    errno = 0;
    double d = std::strtod(t.c_str(), &end);
    // Go's ParseFloat: whole word, no hex or inf/nan words beyond its own
    if (end == t.c_str() + t.size() && errno != ERANGE) return d;
  }
  return std::nullopt;
}

// Leading colons are dropped because firstFloat wants whole words: ":2.1" would fail. The cut at
// the line end keeps a label without a number from taking one from the next line.
std::optional<double> parseDDMIValue(std::string_view text, std::string_view label) {
  size_t at = text.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + label.size());
  rest = base::TrimSpace(rest.substr(0, rest.find('\n')));
  while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  return firstFloat(rest);
}

// Sets parameters that applyPonInfo and applyPonData may have filled, so the SDK's figures stand
// over theirs. With no state the earlier ones remain, as does ActivationState when the SDK reports
// more than 5.
void applySDKState(Message& m) {
  auto st = sdk::ReadPONState();
  if (!st) return;
  if (st->ActivationState == 0) {
    m.SetString(P("ActivationState"), "inactive");
  } else if (st->ActivationState <= 5) {
    m.SetString(P("ActivationState"), base::Sprintf("O%d", st->ActivationState));
  }
  m.SetString(P("LinkStatus"), sdk::RxSyncOK(st->RxSync) ? "up" : "down");
  m.SetUint(P("EqualizationDelay"), st->EqualizationDelay);
  m.SetUint(P("GemRxCount"), st->GemRx);
  m.SetUint(P("GemTxCount"), st->GemTx);
  m.SetUint(P("RxCrcErrorCount"), st->RxCrcErrors);
  m.SetUint(P("GemHecErrorCount"), st->GemHecErrors);
}

void CollectONU(const base::Context& ctx, std::string_view phyDir, std::string_view xponDir, std::string_view cgiURL,
                bool enabled, Message& m) {
  CollectONU(DefaultHost(), ctx, phyDir, xponDir, cgiURL, enabled, m);
}

void CollectONU(const Host& h, const base::Context& ctx, std::string_view phyDir, std::string_view xponDir,
                std::string_view cgiURL, bool enabled, Message& m) {
  m.SetBool(P("Installed"), true);
  m.SetString(P("Platform"), "onu");
  // Installed and Platform are set even when disabled; no source is read and no time stored.
  if (!enabled) {
    m.SetString(P("Status"), "disabled");
    return;
  }
  std::string phy = phyDir.empty() ? h.path("/proc/pon_phy") : std::string(phyDir);
  std::string xpon = xponDir.empty() ? h.path("/proc/xpon") : std::string(xponDir);
  std::string cgi = cgiURL.empty() ? "http://127.0.0.1" : std::string(cgiURL);
  statusWriter sw{m, {}, {}};
  bool answered = false;
  // A page that yields no pairs counts as a failure, just like no reply.
  auto info = fetchSysinfo(ctx, cgi);
  if (info && !info->empty()) {
    applySysinfo(m, *info);
    answered = true;
  } else {
    sw.fail("cgi_error", "getSysteminfo.cgi unreachable");
  }
  std::string pon = readWhole(joinDir(xpon, "ponInfo"));
  if (!pon.empty()) {
    applyPonInfo(m, pon);
    answered = true;
  } else {
    sw.fail("read_error", "cannot read /proc/xpon/ponInfo");
  }
  // This file and the PHY info below are optional: without them no failure is noted, but either
  // one counts as an answer.
  std::string data = readWhole(joinDir(xpon, "data"));
  if (!data.empty()) {
    applyPonData(m, data);
    answered = true;
  }
  std::string phyInfo = readWhole(joinDir(phy, "info"));
  if (!phyInfo.empty()) {
    answered = true;
    if (auto s = parsePhyStatus(phyInfo); !s.empty()) m.SetString(P("PhyStatus"), s);
  }
  applyDDMI(m, phy);
  applySDKState(m);
  CollectNetwork(h, ctx, phyDir, xponDir, cgiURL, m);
  auto now = h.now ? h.now() : std::chrono::system_clock::now();
  sw.finish(true, answered,
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
}

}  // namespace rodiravo::nusp::fiberonu
