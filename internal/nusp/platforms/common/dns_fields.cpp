/*
 * Fills a message with the DNS control state and pulls server names out of resolv.conf-style text.
 * The two halves share no state: the writer takes its lists as given, without checking or
 * reordering them, and the reader returns words in file order, repeats included.
 */
#include "internal/nusp/platforms/common/dns_fields.hpp"

#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {

namespace {

Value stringList(const std::vector<std::string>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(String(s));
  return List(std::move(out));
}

}  // namespace

void appendDNSControlFields(Message& m, bool supported, const std::string& method, bool manual,
                            const std::vector<std::string>& servers, const std::vector<std::string>& effective,
                            const std::string& lastError) {
  appendField(m, "Device.NUSP_DNS.Supported", Bool(supported));
  // An empty method is written as "unsupported" whatever the supported flag says.
  appendField(m, "Device.NUSP_DNS.Method", String(method.empty() ? "unsupported" : method));
  appendField(m, "Device.NUSP_DNS.Mode", String(manual ? "Manual" : "Automatic"));
  appendField(m, "Device.NUSP_DNS.Servers", stringList(servers));
  appendField(m, "Device.NUSP_DNS.EffectiveServers", stringList(effective));
  appendField(m, "Device.NUSP_DNS.LastError", String(std::string_view(lastError).substr(0, 256)));
}

std::vector<std::string> readResolvFileServers(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(readTextFile(path), "\n")) {
    const auto w = base::Fields(line);
    if (w.size() >= 2 && w[0] == "nameserver") out.push_back(w[1]);
  }
  return out;
}

}  // namespace rodiravo::nusp::platforms
