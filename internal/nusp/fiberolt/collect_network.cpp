/*
 * Reads the OLT's management address, its time and DNS settings and four tables through the
 * Client, and writes them into one Message as parameters below a common Network prefix.
 * CollectOLTNetwork runs the readers in turn on the same Message. A request that fails ends only
 * its own reader, so what was set before stays and the next reader still runs. Answers come back
 * by position, in the order of the names asked for, so each name list must stay aligned with the
 * indexes or leaves that use it.
 */
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/fiberolt/telemetry.hpp"

namespace rodiravo::nusp::fiberolt {

namespace {

constexpr std::string_view kNet = "Device.NUSP_OLT.Network.";

std::string np(std::string_view rest) { return std::string(kNet) + std::string(rest); }

void collectOLTMgmtInterface(const base::Context& ctx, Client& c, Message& m) {
  auto lan = c.postTexts(ctx, "/goform/getLanIpMask", {"ip", "mask"});
  if (!lan) {
    base::Logf("[OLT] network mgmt: %v", lan.error());
    return;
  }
  // Address and mask are written even when empty, unlike the three optional values below.
  m.Set(np("Mgmt.IPAddress"), String((*lan)[0]));
  m.Set(np("Mgmt.SubnetMask"), String((*lan)[1]));
  auto misc = c.postTexts(ctx, "/goform/getSysMisc", {"gateway", "mac", "status"});
  // Returns without a log line; the address and mask already set remain.
  if (!misc) return;
  const char* leaves[] = {"Mgmt.Gateway", "Mgmt.MACAddress", "Mgmt.Status"};
  for (size_t i = 0; i < 3; ++i) {
    if (!(*misc)[i].empty()) m.Set(np(leaves[i]), String((*misc)[i]));
  }
}

void collectOLTNetworkConfig(const base::Context& ctx, Client& c, Message& m) {
  auto t = c.postTexts(ctx, "/goform/getSystemTimeInfo",
                       {"ntpServer", "ntpSync", "ntpEnable", "timezone", "dnsServer1", "dnsServer2"});
  if (!t) {
    base::Logf("[OLT] network time: %v", t.error());
    return;
  }
  const auto& ntpServer = (*t)[0];
  const auto& ntpSync = (*t)[1];
  const auto& ntpEnable = (*t)[2];
  // Numbers only the servers written, so the entries have no gaps: with dnsServer1 empty and
  // dnsServer2 set, the second becomes DNS.Server.1.
  uint64_t n = 1;
  for (size_t k : {4, 5}) {
    if ((*t)[k].empty()) continue;
    m.Set(base::Sprintf("%sDNS.Server.%d.Address", std::string(kNet), n), String((*t)[k]));
    ++n;
  }
  // n is the next free number, so the count is n - 1, and 0 when both servers are empty.
  m.Set(np("DNS.ServerNumberOfEntries"), Uint(n - 1));
  // Without a server neither NTP parameter is written. The DNS part has to come before this
  // return.
  if (ntpServer.empty()) return;
  m.Set(np("NTP.Server"), String(ntpServer));
  // Either flag enables it, but only ntpEnable may also say "true", in any case.
  m.Set(np("NTP.Enabled"), Bool(ntpEnable == "1" || ntpSync == "1" || base::EqualFold(ntpEnable, "true")));
}

// members and leaves run in parallel: leaf k takes its value from member k, so leaves must not be
// the longer list. log is a format string with one %v for the error.
struct table {
  const char* path;
  const char* log;
  const char* name;   // data-model table
  const char* count;  // its count parameter
  std::vector<std::string> members;
  std::vector<std::string> leaves;
};

// Writes one table's rows; fill may write a member its own way (true: done).
template <typename F>
void collectTable(const base::Context& ctx, Client& c, Message& m, const table& t, F special) {
  auto rows = c.postRows(ctx, t.path, t.members);
  if (!rows) {
    base::Logf(t.log, rows.error());
    return;
  }
  for (size_t i = 0; i < rows->size(); ++i) {
    for (size_t k = 0; k < t.leaves.size(); ++k) {
      // Rows count from 1 in the data model, so row 0 of the ACL list becomes ACL.1.
      std::string path = base::Sprintf("%s%s.%d.%s", std::string(kNet), t.name, i + 1, t.leaves[k]);
      const std::string& v = (*rows)[i][k];
      if (!special(t.leaves[k], path, v)) m.Set(path, String(v));
    }
  }
  // Counts every row, even one with a leaf left out. An empty list gives 0, while a failed request
  // leaves the count unset.
  m.Set(np(t.count), Uint(rows->size()));
}

}  // namespace

void CollectOLTNetwork(const base::Context& ctx, Client& c, Message& m) {
  collectOLTMgmtInterface(ctx, c, m);
  collectOLTNetworkConfig(ctx, c, m);
  auto plain = [](const std::string&, const std::string&, const std::string&) { return false; };
  collectTable(ctx, c, m,
               {"/goform/getAclList", "[OLT] acl list: %v", "ACL", "ACLNumberOfEntries",
                {"id", "name", "type", "action", "protocol", "srcIp", "dstIp", "srcPort", "dstPort", "status"},
                {"ID", "Name", "Type", "Action", "Protocol", "SrcIP", "DstIP", "SrcPort", "DstPort", "Status"}},
               plain);
  collectTable(ctx, c, m,
               {"/goform/getStaticRouteList", "[OLT] route list: %v", "Route", "RouteNumberOfEntries",
                {"destination", "mask", "gateway", "interface", "metric"},
                {"Destination", "Mask", "Gateway", "Interface", "Metric"}},
               [&](const std::string& leaf, const std::string& path, const std::string& v) {
                 if (leaf != "Metric") return false;
                 // A metric that ParseWhole rejects is left out. Returning true even then keeps
                 // collectTable from writing the raw text as a string.
                 if (auto n = ParseWhole(v)) m.Set(path, Uint(*n));
                 return true;
               });
  collectTable(ctx, c, m,
               {"/goform/getServicePort", "[OLT] service port list: %v", "ServicePort", "ServicePortNumberOfEntries",
                {"ponPort", "onuId", "gemport", "svlan", "cvlan", "vlanmode"},
                {"PONPort", "OnuID", "GEMPort", "SVLAN", "CVLAN", "VLANMode"}},
               plain);
  collectTable(ctx, c, m,
               {"/goform/getQvlanList", "[OLT] qvlan list: %v", "QVLAN", "QVLANNumberOfEntries",
                {"id", "name", "startvlan", "endvlan", "vlanEn"}, {"ID", "Name", "StartVLAN", "EndVLAN", "Enabled"}},
               [&](const std::string& leaf, const std::string& path, const std::string& v) {
                 if (leaf != "Enabled") return false;
                 // Anything but "1" or "true", empty text included, becomes false, so each row
                 // gets an Enabled value.
                 m.Set(path, Bool(v == "1" || base::EqualFold(v, "true")));
                 return true;
               });
}

}  // namespace rodiravo::nusp::fiberolt
