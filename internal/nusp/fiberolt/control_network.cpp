/*
 * Maps paths under Device.NUSP_OLT.Network. onto OLT requests through two tables: one gives each
 * settable leaf its client call and member name, the other gives each command its endpoint, inputs
 * and required inputs. A set sends one member. A table command gathers its inputs from the
 * message, checks the required ones, builds a JSON body of strings, logs in and posts it.
 * BackupNetworkConfig() stands outside the table because it downloads text instead of posting.
 */
#include <map>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/fiberolt/control.hpp"

namespace rodiravo::nusp::fiberolt {

namespace {

constexpr std::string_view kNetworkPrefix = "Device.NUSP_OLT.Network.";

struct input {
  const char* member;  // body member
  const char* name;    // command input
};

struct command {
  const char* path;
  std::vector<input> inputs;
  // Each name here must also appear among inputs: values are gathered from inputs alone, so any
  // other name would look empty and the command would be refused on every call.
  std::vector<const char*> required;
  const char* missing;
};

// Built once, on first use. A new command needs only a row here, unless, like QVLAN.Add(), it
// sends members that no input supplies.
const std::map<std::string, command>& commands() {
  static const std::map<std::string, command> table = {
      {"ACL.Add()",
       {"/goform/setAclListInfo",
        {{"name", "Name"}, {"action", "Action"}, {"protocol", "Protocol"}, {"srcIp", "SrcIP"}, {"dstIp", "DstIP"},
         {"srcPort", "SrcPort"}, {"dstPort", "DstPort"}},
        {"Name"},
        "olt: ACL.Add() requires a Name input"}},
      {"ACL.Delete()", {"/goform/delAclList", {{"id", "ID"}}, {"ID"}, "olt: ACL.Delete() requires an ID input"}},
      {"Route.Add()",
       {"/goform/setStaticRouteInfo",
        {{"destination", "Destination"}, {"mask", "Mask"}, {"gateway", "Gateway"}, {"interface", "Interface"}},
        {"Destination"},
        "olt: Route.Add() requires a Destination input"}},
      {"Route.Delete()",
       {"/goform/delStaticRouteList", {{"destination", "Destination"}}, {"Destination"},
        "olt: Route.Delete() requires a Destination input"}},
      {"QVLAN.Add()",
       {"/goform/setQvlanInfo", {{"startvlan", "StartVLAN"}, {"endvlan", "EndVLAN"}}, {"StartVLAN"},
        "olt: QVLAN.Add() requires a StartVLAN input"}},
      {"QVLAN.Delete()", {"/goform/delQvlanList", {{"id", "ID"}}, {"ID"}, "olt: QVLAN.Delete() requires an ID input"}},
      {"ServicePort.Add()",
       {"/goform/setServicePort",
        {{"ponPort", "PONPort"}, {"onuId", "OnuID"}, {"gemport", "GEMPort"}, {"svlan", "SVLAN"}, {"cvlan", "CVLAN"},
         {"vlanmode", "VLANMode"}},
        {"PONPort", "OnuID"},
        "olt: ServicePort.Add() requires PONPort and OnuID inputs"}},
      {"ServicePort.Delete()",
       {"/goform/delPortOnu", {{"ponPort", "PONPort"}, {"onuId", "OnuID"}}, {"PONPort", "OnuID"},
        "olt: ServicePort.Delete() requires PONPort and OnuID inputs"}},
  };
  return table;
}

}  // namespace

base::Error SetOLTNetworkParam(const base::Context& ctx, Client& c, std::string_view path, const Value& v) {
  if (!base::HasPrefix(path, kNetworkPrefix)) return ErrPathUnsupported;
  std::string_view leaf = path.substr(kNetworkPrefix.size());
  struct target {
    // Picks the client call: SetLanIP when true, SetSystemTime when false. The DNS servers go out
    // with the time settings.
    bool lan;
    const char* member;
  };
  // std::less<> lets find take the string_view leaf without building a string. Matching is
  // case-sensitive.
  static const std::map<std::string, target, std::less<>> settable = {
      {"NTP.Server", {false, "ntpServer"}},         {"NTP.Enabled", {false, "ntpEnable"}},
      {"DNS.Server.1.Address", {false, "dnsServer1"}}, {"DNS.Server.2.Address", {false, "dnsServer2"}},
      {"Mgmt.IPAddress", {true, "ip"}},             {"Mgmt.SubnetMask", {true, "mask"}},
  };
  auto it = settable.find(leaf);
  if (it == settable.end()) return ErrPathUnsupported;
  // NTP.Enabled goes out as "1" or "0" through AsBool, where the text "true" counts as false; the
  // other values pass as their text, empty ones included.
  std::string value = leaf == "NTP.Enabled" ? (v.AsBool() ? "1" : "0") : ValueToString(v);
  if (it->second.lan) return c.SetLanIP(ctx, it->second.member, value);
  return c.SetSystemTime(ctx, it->second.member, value);
}

base::Error OLTNetworkOperate(const base::Context& ctx, Client& c, std::string_view path, Message* msg) {
  if (!base::HasPrefix(path, kNetworkPrefix)) return ErrPathUnsupported;
  std::string name(path.substr(kNetworkPrefix.size()));
  if (name == "BackupNetworkConfig()") {
    // No login of its own: the download carries the client's current session.
    auto text = c.DownloadConfig(ctx);
    if (!text) return base::Errorf("olt: backup network config: %w", text.error());
    if (msg) msg->Set("Device.NUSP_OLT.Network.Config", String(*text));
    return {};
  }
  auto it = commands().find(name);
  if (it == commands().end()) return ErrPathUnsupported;
  const command& cmd = it->second;
  std::map<std::string, std::string> values;
  // An absent input becomes an empty string and is still sent, so the body keeps the same members
  // on every call: Route.Add() without a Mask sends "mask":"".
  for (const auto& in : cmd.inputs) values[in.name] = OperateInputString(msg, in.name);
  for (const char* r : cmd.required) {
    if (values[r].empty()) return base::Error::New(cmd.missing);
  }
  nlohmann::json body = nlohmann::json::object();
  for (const auto& in : cmd.inputs) body[in.member] = values[in.name];
  if (name == "QVLAN.Add()") {
    // A single VLAN may be given by its start alone: StartVLAN 100 without EndVLAN sends startvlan
    // and endvlan both as "100".
    if (values["EndVLAN"].empty()) body["endvlan"] = values["StartVLAN"];
    body["vlanEn"] = "1";
  }
  if (auto err = c.EnsureLogin(ctx)) return base::Errorf("olt: login: %w", err);
  return c.post(ctx, cmd.path, &body, nullptr);
}

}  // namespace rodiravo::nusp::fiberolt
