// The desktop probe over the host's IP Helper: the adapter list and each
// adapter's counters, as read into the snapshot and the data model.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/desktop.hpp"
#include "internal/nusp/platforms/windows/windows_probe.hpp"

namespace rodiravo::nusp::platforms {
namespace {

// The system table's counters of the adapter.
std::optional<std::pair<uint64_t, uint64_t>> tableOctets(uint64_t luid) {
  PMIB_IF_TABLE2 t = nullptr;
  if (::GetIfTable2(&t) != NO_ERROR) return std::nullopt;
  std::optional<std::pair<uint64_t, uint64_t>> out;
  for (ULONG i = 0; i < t->NumEntries; ++i) {
    if (t->Table[i].InterfaceLuid.Value == luid) out = {{t->Table[i].InOctets, t->Table[i].OutOctets}};
  }
  ::FreeMibTable(t);
  return out;
}

TEST(WindowsIPHelper, AdaptersAndCountersReachTheSnapshotAndTheModel) {
  windowsLayer layer = systemWindowsLayer();
  auto noRun = [](const base::Context&, const std::string& p, const std::vector<std::string>&,
                  const base::CommandOptions&) -> base::Result<base::CommandOutput> {
    return base::Error::New(p + ": not run here");
  };
  windowsProbe probe(layer, noRun, listOSInterfaces);

  auto adapters = probe.adapters();
  const windowsAdapter* lo = nullptr;
  for (const auto& a : adapters) {
    if (a.ifType == IF_TYPE_SOFTWARE_LOOPBACK) lo = &a;
  }
  ASSERT_NE(lo, nullptr) << adapters.size() << " adapters, none a loopback";
  EXPECT_FALSE(lo->name.empty());
  EXPECT_EQ(lo->guid.front(), '{');
  ASSERT_TRUE(lo->info.StatsKnown);

  // The row's offsets: the probe's counters lie between two reads of the
  // system's own table around a fresh read.
  auto before = tableOctets(lo->luid);
  ASSERT_TRUE(before);
  auto row = layer.ifEntry2(lo->luid);
  ASSERT_TRUE(row);
  auto c = parseIfRow2(*row);
  ASSERT_TRUE(c);
  auto after = tableOctets(lo->luid);
  ASSERT_TRUE(after);
  EXPECT_GE(c->BytesReceived, before->first);
  EXPECT_LE(c->BytesReceived, after->first);
  EXPECT_GE(c->BytesSent, before->second);
  EXPECT_LE(c->BytesSent, after->second);

  auto snap = probe.collect(base::Background());
  ASSERT_TRUE(snap);
  ASSERT_TRUE(snap->Interfaces.count(lo->name)) << lo->name;
  EXPECT_TRUE(snap->Interfaces.at(lo->name).StatsKnown);

  // Into the model: every listed interface whose counters the probe read
  // shows them (the loopback itself is not listed there).
  auto os = listOSInterfaces();
  ASSERT_TRUE(os);
  Message m;
  appendDesktopInterfaceFields(m, *os, *snap);
  std::map<std::string, std::string> fields;
  for (const auto& f : m.Fields()) fields[f.Path] = ValueToString(f.Val);
  const auto listed = ipInterfaceOrder(*os);
  EXPECT_EQ(fields["Device.IP.InterfaceNumberOfEntries"], std::to_string(listed.size()));
  for (size_t i = 0; i < listed.size(); ++i) {
    auto it = snap->Interfaces.find(listed[i].name);
    if (it == snap->Interfaces.end() || !it->second.StatsKnown) continue;
    const std::string key = "Device.IP.Interface." + std::to_string(i + 1) + ".Stats.BytesReceived";
    ASSERT_TRUE(fields.count(key)) << key;
    EXPECT_GE(std::stoull(fields[key]), 0u);
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
