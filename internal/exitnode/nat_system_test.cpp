// The kernel NAT planners for real, in three namespaces the test makes
// (client, exit, internet on 198.51.100.0/24), none with a route out: the
// internet side has no route back to the overlay, so the client's ping
// only gets through while the exit masquerades. Needs root, ip, nft,
// iptables, ping.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/netns_testing.hpp"
#include "internal/base/command.hpp"
#include "internal/base/strings.hpp"
#include "internal/exitnode/nat.hpp"

namespace rodiravo::exitnode {
namespace {

using namespace std::chrono_literals;

using base::testing::InNetns;
using base::testing::NetnsFixture;
using base::testing::Sh;

class KernelNATTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* p : {"ip", "nft", "iptables", "ping"}) {
      if (!base::LookPath(p)) GTEST_SKIP() << p << " not found";
    }
    // The process id keeps interface names apart between runs and short enough for Linux's limit
    // of 15 characters.
    id_ = std::to_string(::getpid());
    for (auto [ns, role] : {std::pair{&cl_, "natc"}, {&ex_, "nate"}, {&in_, "nati"}}) {
      auto made = nets_.Add(role);
      ASSERT_TRUE(made) << made.error().Text();
      *ns = *made;
    }
    // With set -e the script stops at the first failing command, so "ready" appears only when the
    // whole layout stands. Forwarding in the exit namespace is set to 0 at the end so that the
    // plan has to switch it on and later restore it.
    std::string out = Sh(
        "set -e\n"
        "ip link add ntc" + id_ + " netns " + cl_ + " type veth peer name ntx" + id_ + " netns " + ex_ + "\n"
        "ip link add ntu" + id_ + " netns " + ex_ + " type veth peer name nti" + id_ + " netns " + in_ + "\n"
        "ip -n " + cl_ + " addr add 100.64.0.2/24 dev ntc" + id_ + "\n"
        "ip -n " + cl_ + " link set ntc" + id_ + " up\n"
        "ip -n " + cl_ + " route add 198.51.100.0/24 via 100.64.0.1\n"
        "ip -n " + ex_ + " addr add 100.64.0.1/24 dev ntx" + id_ + "\n"
        "ip -n " + ex_ + " link set ntx" + id_ + " up\n"
        "ip -n " + ex_ + " addr add 198.51.100.1/24 dev ntu" + id_ + "\n"
        "ip -n " + ex_ + " link set ntu" + id_ + " up\n"
        "ip -n " + in_ + " addr add 198.51.100.10/24 dev nti" + id_ + "\n"
        "ip -n " + in_ + " link set nti" + id_ + " up\n"
        "ip netns exec " + ex_ + " sh -c 'echo 0 > /proc/sys/net/ipv4/ip_forward'\n"
        "echo ready\n");
    ASSERT_NE(out.find("ready"), std::string::npos) << out;
  }
  void TearDown() override { nets_.Remove(); }

  // An exit plan: ntx plays the tunnel and ntu the uplink. Own stays empty, as only client plans
  // use it.
  NATPlan plan(const char* backend) {
    return NATPlan{backend, "exit", "ntx" + id_, "ntu" + id_, {*base::netip::ParsePrefix("100.64.0.0/10")}, {}};
  }
  // One packet with a one-second wait, so the cases where no reply is expected stay quick.
  bool clientPings() { return Sh("ip netns exec " + cl_ + " ping -c1 -W1 198.51.100.10").find("1 received") != std::string::npos; }
  // Joins both listings, so one marker search covers nft and iptables rules alike.
  std::string rules(const std::string& ns) {
    return Sh("ip netns exec " + ns + " nft list ruleset; ip netns exec " + ns + " iptables-save");
  }
  std::string forwarding() { return std::string(base::TrimSpace(Sh("ip netns exec " + ex_ + " cat /proc/sys/net/ipv4/ip_forward"))); }

  // Enables the plan from inside the exit namespace and checks that only
  // that namespace changed, then removes it again.
  void roundTrip(const char* backend, const std::string& marker) {
    SCOPED_TRACE(backend);
    // Without this a later successful ping would prove nothing about the plan.
    EXPECT_FALSE(clientPings());
    NATState st;
    {
      // The planner's programs must start inside the exit namespace. The block ends before the
      // checks below, which look at the namespaces from outside.
      InNetns in(ex_);
      ASSERT_TRUE(in.ok());
      auto r = EnableNAT(SystemHost(), plan(backend));
      ASSERT_TRUE(r) << r.error().Text();
      st = *r;
      EXPECT_EQ(st.PrevForward, "0");
      // Works on a copy, so the state later given to DisableNAT is exactly what EnableNAT
      // returned.
      NATState check = st;
      auto again = EnsureNAT(SystemHost(), &check);
      ASSERT_TRUE(again) << again.error().Text();
      // False means the rules were found in place; true would mean that the check missed rules
      // just installed and added them again.
      EXPECT_FALSE(*again);
    }
    EXPECT_EQ(forwarding(), "1");
    EXPECT_NE(rules(ex_).find(marker), std::string::npos);
    EXPECT_EQ(rules(cl_).find(marker), std::string::npos);
    EXPECT_EQ(rules(in_).find(marker), std::string::npos);
    // The host's own tables never see the rules.
  EXPECT_EQ(Sh("nft list ruleset 2>/dev/null; iptables-save 2>/dev/null").find("100.64.0.0/10"), std::string::npos);
    EXPECT_TRUE(clientPings());
    {
      InNetns in(ex_);
      ASSERT_TRUE(in.ok());
      // A base::Error counts as true when it holds an error, so this expects a clean removal.
      EXPECT_FALSE(DisableNAT(SystemHost(), st));
    }
    EXPECT_EQ(forwarding(), "0");
    EXPECT_EQ(rules(ex_).find(marker), std::string::npos);
    EXPECT_FALSE(clientPings());
  }

  std::string id_, cl_, ex_, in_;
  NetnsFixture nets_;
};

TEST_F(KernelNATTest, NftTable) { roundTrip("nft", "rodiravo_exit"); }

// The iptables rules carry no tag of their own, so the target name serves as the marker.
TEST_F(KernelNATTest, IPTables) { roundTrip("iptables", "MASQUERADE"); }

// The forward chain drops by default here, so the ping passes only if the accept rules land inside
// this chain, in both directions.
TEST_F(KernelNATTest, FW4) {
  // OpenWrt's firewall table, as fw4 lays it out.
  std::string out = Sh("ip netns exec " + ex_ + " nft -f - <<'EOF'\n"
                       "table inet fw4 {\n"
                       "\tchain forward { type filter hook forward priority filter; policy drop; }\n"
                       "\tchain srcnat { type nat hook postrouting priority srcnat; policy accept; }\n"
                       "}\nEOF\necho ok");
  ASSERT_NE(out.find("ok"), std::string::npos) << out;
  {
    // Detection runs against the table just made and must prefer it, although iptables is
    // installed too.
    InNetns in(ex_);
    ASSERT_TRUE(in.ok());
    auto b = DetectBackend(SystemHost());
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, "nft-fw4");
  }
  roundTrip("nft-fw4", "rodiravo-exit");
  EXPECT_NE(rules(ex_).find("table inet fw4"), std::string::npos);  // the firewall's own table stays
}

}  // namespace
}  // namespace rodiravo::exitnode
