// The host firewall against real iptables in a network namespace the test
// makes, and NTP detection and a chrony source reload against Debian's
// chronyd (run with -x, so the clock is never touched) in PID, mount and
// network namespaces of the test's own.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/debian_testing.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/fakes_test.hpp"
#include "internal/nusp/platforms/host_backend_test.hpp"
#include "internal/nusp/platforms/host_backend.hpp"
#include "internal/nusp/platforms/host_files.hpp"
#include "internal/nusp/platforms/host_firewall.hpp"
#include "internal/nusp/platforms/host_ntp.hpp"

namespace rodiravo::nusp::platforms {
namespace {

namespace fs = std::filesystem;
using testing::fieldMap;
using testing::firewallFields;
using testing::linuxBackendOn;
using testing::tempDir;

// Started as an NTP client stand-in (through links named ntpd), this
// program only waits to be killed; its arguments are the case under test.
const int kStandIn = [] {
  if (std::getenv("RODIRAVO_NTP_STANDIN") != nullptr) {
    for (;;) ::pause();
  }
  return 0;
}();

using base::testing::RunMerged;

// Owns one network namespace for the length of a scope. The process id in the name keeps
// concurrent runs apart, and the delete before the add clears a leftover of an earlier process
// with the same id. Its loopback is brought up, as a new namespace has it down. Check ok before
// use, and do not copy the struct: the copy's destructor would delete the namespace too.
struct netns {
  std::string name;
  explicit netns(const std::string& prefix) : name(prefix + std::to_string(::getpid())) {
    (void)RunMerged({"ip", "netns", "del", name});
    ok = bool(RunMerged({"ip", "netns", "add", name})) && bool(RunMerged({"ip", "-n", name, "link", "set", "lo", "up"}));
  }
  ~netns() { (void)RunMerged({"ip", "netns", "del", name}); }
  bool ok = false;
};

// Every command of the backend runs inside the namespace, never on this host.
base::CommandRunner inNamespace(const std::string& ns) {
  // Turns "iptables -S" into "ip netns exec <ns> iptables -S" and passes the caller's options on,
  // so limits and output caps still hold. The name is captured by value, which lets the runner
  // outlive the string it was made from.
  return [ns](const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
              const base::CommandOptions& o) {
    std::vector<std::string> a = {"netns", "exec", ns, program};
    a.insert(a.end(), args.begin(), args.end());
    return defaultCommandRunner(ctx, "ip", a, o);
  };
}

// Gives the "-A" lines of one table in rule order, dropping policies and remarks, so a test can
// compare the exact rules. A failed or cut listing comes back as text in angle brackets: it
// matches no expected rule and shows its cause in the test output.
std::string saved(const std::string& ns, const std::string& table) {
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(60);
  // 64 MiB, because the long-listing test below holds 20000 rules and a listing cut short would be
  // useless for comparison.
  o.output_cap = size_t(64) << 20;
  auto r = base::RunCommand(base::Background(), "ip", {"netns", "exec", ns, "iptables-save", "-t", table}, o);
  if (r && r->truncated) return "<cut>";
  if (!r) return "<" + r.error().Text() + ">";
  std::string out;
  for (const auto& l : base::Split(r->stdout_text, "\n")) {
    if (base::HasPrefix(l, "-A ")) out += l + "\n";
  }
  return out;
}

TEST(HostFirewallNamespace, RealRulesCollectedAndChanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  netns n("rdvfw");
  ASSERT_TRUE(n.ok);
  const std::string& ns = n.name;
  // The rules cover a port match, an address with a quoted comment, a bare protocol and, in a
  // second table, a target that is none of accept, drop or reject.
  for (const auto& rule : std::vector<std::vector<std::string>>{
           {"-t", "filter", "-A", "INPUT", "-p", "tcp", "-m", "tcp", "--dport", "22", "-j", "ACCEPT"},
           {"-t", "filter", "-A", "INPUT", "-s", "192.0.2.7/32", "-m", "comment", "--comment", "a b \"c\"", "-j", "DROP"},
           {"-t", "filter", "-A", "INPUT", "-p", "udp", "-j", "ACCEPT"},
           {"-t", "nat", "-A", "POSTROUTING", "-s", "10.8.0.0/24", "-o", "eth0", "-j", "MASQUERADE"}}) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "iptables"};
    argv.insert(argv.end(), rule.begin(), rule.end());
    ASSERT_TRUE(RunMerged(argv)) << base::Join(rule, " ");
  }
  tempDir d;
  auto b = linuxBackendOn(d, inNamespace(ns));

  // The chains are looked up by name, so the test does not depend on which table is listed first.
  // The count of 2 also shows that built-in chains without rules are not published.
  auto f = firewallFields(b->commandRunner);
  int input = 0, nat = 0;
  for (int i = 1; i <= 2; ++i) {
    const std::string name = f["Device.Firewall.Chain." + std::to_string(i) + ".Name"];
    if (name == "filter/INPUT") input = i;
    if (name == "nat/POSTROUTING") nat = i;
  }
  ASSERT_EQ(f["Device.Firewall.ChainNumberOfEntries"], "2");
  ASSERT_TRUE(input && nat);
  const std::string in = "Device.Firewall.Chain." + std::to_string(input) + ".";
  const std::string out = "Device.Firewall.Chain." + std::to_string(nat) + ".";
  // Names become numbers here, tcp being 6, and an address is split into its IP and its prefix
  // length. MASQUERADE has no plain action in the model and reads as "TargetChain".
  EXPECT_EQ(f[in + "Rule.1.Protocol"], "6");
  EXPECT_EQ(f[in + "Rule.1.DestPort"], "22");
  EXPECT_EQ(f[in + "Rule.1.Target"], "Accept");
  EXPECT_EQ(f[in + "Rule.2.SourceIP"], "192.0.2.7");
  EXPECT_EQ(f[in + "Rule.2.SourceMask"], "32");
  EXPECT_EQ(f[out + "Rule.1.SourceMask"], "24");
  EXPECT_EQ(f[out + "Rule.1.Target"], "TargetChain");

  // An empty string means success, so one comparison checks both that a write worked and, when it
  // did not, the exact error text.
  auto set = [&](const std::string& path, const Value& v) {
    base::Error err = b->Set(base::Background(), path, v);
    return err ? err.Text() : std::string();
  };
  // The comment with blanks and quotes survives a change of its rule.
  EXPECT_EQ(set(in + "Rule.2.Target", String("reject")), "");
  // The whole table is compared, which shows that the rule kept its position and its neighbours
  // were not touched. The reject type is the one iptables fills in when none is given.
  EXPECT_EQ(saved(ns, "filter"),
            "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n"
            "-A INPUT -s 192.0.2.7/32 -m comment --comment \"a b \\\"c\\\"\" -j REJECT --reject-with icmp-port-unreachable\n"
            "-A INPUT -p udp -j ACCEPT\n");
  // The three writes build on each other: each reads the rule as the last one left it and changes
  // one part. The 61 characters compared are exactly the first line with its line end.
  EXPECT_EQ(set(in + "Rule.1.Target", String("drop")), "");
  EXPECT_EQ(set(in + "Rule.1.SourceIP", String("198.51.100.0/24")), "");
  EXPECT_EQ(set(in + "Rule.1.DestPort", Uint(80)), "");
  EXPECT_EQ(saved(ns, "filter").substr(0, 61), "-A INPUT -s 198.51.100.0/24 -p tcp -m tcp --dport 80 -j DROP\n");
  // "any" and port 0 take the match out of the rule instead of matching a literal value. The "-m
  // tcp" stays although nothing uses it any more.
  EXPECT_EQ(set(in + "Rule.1.SourceIP", String("any")), "");
  EXPECT_EQ(set(in + "Rule.1.DestPort", Uint(0)), "");
  EXPECT_EQ(saved(ns, "filter").substr(0, 35), "-A INPUT -p tcp -m tcp -j DROP\n-A I");
  // The parameter holds one port, so a range given as text is refused.
  EXPECT_EQ(set(in + "Rule.1.DestPort", String("1000:2000")), "invalid firewall port \"1000:2000\"");
  // Protocol numbers run from 0 to 255: 7 is taken and 256 refused, while -1 means no protocol
  // match and removes "-p" altogether.
  EXPECT_EQ(set(in + "Rule.3.Protocol", Int(7)), "");
  EXPECT_NE(saved(ns, "filter").find("-A INPUT -p 7 -j ACCEPT\n"), std::string::npos) << saved(ns, "filter");
  EXPECT_EQ(set(in + "Rule.3.Protocol", Int(256)), "invalid firewall protocol \"256\"");
  EXPECT_EQ(set(in + "Rule.3.Protocol", Int(-1)), "");
  EXPECT_NE(saved(ns, "filter").find("-A INPUT -j ACCEPT\n"), std::string::npos) << saved(ns, "filter");
  // A value starting with a dash is refused as an address before iptables could read it as an
  // option; -F would flush the chain.
  EXPECT_EQ(set(in + "Rule.3.SourceIP", String("-F")), "invalid firewall address \"-F\"");
  // Enabling a rule that is already there must leave the listing alone. iptables has no disabled
  // state, so disabling deletes the rule, and the chain is down to two rules for the Add that
  // follows.
  const std::string before = saved(ns, "filter");
  EXPECT_EQ(set(in + "Rule.3.Enable", Bool(true)), "");
  EXPECT_EQ(saved(ns, "filter"), before);
  EXPECT_EQ(set(in + "Rule.3.Enable", Bool(false)), "");
  EXPECT_EQ(saved(ns, "filter").find("-A INPUT -j ACCEPT\n"), std::string::npos);

  // Add in the message's field order, with the default target.
  auto fields = std::make_shared<Message>();
  // The 9 in these paths is a placeholder: the new rule is appended after the two that are left,
  // and the returned path says 3. The options appear in the order the fields were set, and a
  // missing target becomes ACCEPT.
  fields->Set(in + "Rule.9.SourceIP", String("203.0.113.9"));
  fields->Set(in + "Rule.9.Protocol", String("tcp"));
  auto added = b->Add(base::Background(), in + "Rule.", fields);
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(*added, std::vector<std::string>{in + "Rule.3."});
  EXPECT_NE(saved(ns, "filter").find("-A INPUT -s 203.0.113.9/32 -p tcp -j ACCEPT\n"), std::string::npos);
  // A description alone gives no match or target to build a rule from, and Add fails.
  auto bad = std::make_shared<Message>();
  bad->Set(in + "Rule.9.Description", String("x"));
  EXPECT_FALSE(b->Add(base::Background(), in + "Rule.", bad));

  auto del = [&](const std::string& path) {
    const std::vector<std::string> paths = {path};
    base::Error err = b->Delete(base::Background(), paths);
    return err ? err.Text() : std::string();
  };
  // A missing rule and a missing chain give the same error. Deleting the one rule in the nat table
  // then leaves its listing empty.
  EXPECT_EQ(del(in + "Rule.9."), "nusp: path not found");
  EXPECT_EQ(del("Device.Firewall.Chain.3.Rule.1."), "nusp: path not found");
  EXPECT_EQ(del(out + "Rule.1."), "");
  EXPECT_EQ(saved(ns, "nat"), "");
  // A refused port makes iptables fail; its failure comes back.
  EXPECT_NE(set(in + "Rule.2.DestPort", Uint(80)), "");
}

// Rules as a host holds them: far past the runner's usual output cap, with
// a negated match and a target that has options of its own.
TEST(HostFirewallNamespace, LongListingNegationAndTargetChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  netns n("i66fw");
  ASSERT_TRUE(n.ok);
  const std::string& ns = n.name;
  // The two INPUT rules count towards this number, so FORWARD gets kRules - 2 = 19998 rules, built
  // from i = 2 to 19999.
  constexpr int kRules = 20000;
  std::string restore = "*filter\n";
  restore += "-A INPUT ! -s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j DROP\n";
  // The comment's text is "-j", placed right before the real target. A parser that searches for
  // "-j" without skipping option values would take the wrong word for the target.
  restore += "-A INPUT -p tcp -m multiport --dports 80,443 -m comment --comment -j -j REJECT --reject-with tcp-reset\n";
  for (int i = 2; i < kRules; ++i) {
    restore += base::Sprintf("-A FORWARD -s 10.%d.%d.0/24 -p udp -m udp --dport %d -m comment --comment \"bulk rule %d\" -j ACCEPT\n",
                             i / 256 % 256, i % 256, 1024 + i % 60000, i);
  }
  restore += "COMMIT\n";
  tempDir d;
  d.write("rules", restore);
  // One iptables-restore loads the table in a single step, where 20000 iptables calls would each
  // rewrite it. The shell is there for the input redirection.
  ASSERT_TRUE(RunMerged({"/bin/sh", "-c", "ip netns exec " + ns + " iptables-restore < " + d.file("rules")}));
  auto b = linuxBackendOn(d, inNamespace(ns));

  auto f = firewallFields(b->commandRunner);
  ASSERT_EQ(f["Device.Firewall.Chain.1.Name"], "filter/INPUT");
  ASSERT_EQ(f["Device.Firewall.Chain.2.Name"], "filter/FORWARD");
  EXPECT_EQ(f["Device.Firewall.Chain.1.RuleNumberOfEntries"], "2");
  EXPECT_EQ(f["Device.Firewall.Chain.2.RuleNumberOfEntries"], std::to_string(kRules - 2));
  const std::string last = base::Sprintf("Device.Firewall.Chain.2.Rule.%d.", kRules - 2);
  EXPECT_EQ(f[last + "Target"], "Accept");
  EXPECT_EQ(f[last + "DestPort"], std::to_string(1024 + (kRules - 1) % 60000));
  const std::string ssh = "Device.Firewall.Chain.1.Rule.1.";
  EXPECT_EQ(f[ssh + "SourceIP"], "10.0.0.0");
  EXPECT_EQ(f[ssh + "SourceIPExclude"], "true");
  EXPECT_EQ(f[ssh + "Target"], "Drop");
  const std::string web = "Device.Firewall.Chain.1.Rule.2.";
  EXPECT_EQ(f[web + "Target"], "Reject");
  // A port list is published by its first entry, 80 of 80,443.
  EXPECT_EQ(f[web + "DestPort"], "80");

  auto set = [&](const std::string& path, const Value& v) {
    base::Error err = b->Set(base::Background(), path, v);
    return err ? err.Text() : std::string();
  };
  // Just the INPUT lines, so a failed comparison does not print the 19998 others.
  auto input = [&] {
    std::string out;
    for (const auto& l : base::Split(saved(ns, "filter"), "\n")) {
      if (base::HasPrefix(l, "-A INPUT")) out += l + "\n";
    }
    return out;
  };
  // The last rule of a long chain is addressed and changed like the first.
  EXPECT_EQ(set(last + "DestPort", Uint(9)), "");
  // The comment with its blanks and the address are still there after the port changed, so the
  // right rule was rewritten and nothing else in it was lost.
  EXPECT_NE(saved(ns, "filter").find("--comment \"bulk rule 19999\" -j ACCEPT\n"), std::string::npos);
  EXPECT_NE(saved(ns, "filter").find("-A FORWARD -s 10.78.31.0/24 -p udp -m udp --dport 9 -m comment"), std::string::npos);
  // The new address goes into the place of the old one and the "!" before it stays: the rule still
  // drops what comes from outside the given network.
  EXPECT_EQ(set(ssh + "SourceIP", String("192.168.0.0/16")), "");
  // "--reject-with tcp-reset" belongs to REJECT and must leave with it, as DROP would not accept
  // it. The "-j" that is the comment's text has to stay.
  EXPECT_EQ(set(web + "Target", String("drop")), "");
  EXPECT_EQ(input(), "-A INPUT ! -s 192.168.0.0/16 -p tcp -m tcp --dport 22 -j DROP\n"
                     "-A INPUT -p tcp -m multiport --dports 80,443 -m comment --comment -j -j DROP\n");
  // One port cannot stand for the list: refused, not narrowed.
  EXPECT_EQ(set(web + "DestPort", Uint(8443)),
            "firewall rule matches the port list 80,443: DestPort 8443 cannot express it");
  // Going back to reject does not bring back tcp-reset: the option was dropped with the old
  // target, so iptables' default type applies, as the listing below shows.
  EXPECT_EQ(set(web + "Target", String("reject")), "");
  // Without its address the rule keeps dropping: from everywhere.
  EXPECT_EQ(set(ssh + "SourceIP", String("any")), "");
  EXPECT_EQ(input(), "-A INPUT -p tcp -m tcp --dport 22 -j DROP\n"
                     "-A INPUT -p tcp -m multiport --dports 80,443 -m comment --comment -j -j REJECT --reject-with icmp-port-unreachable\n");
}

// Every table's rules as iptables-save gives them, without its dated remarks.
std::string wholeListing(const std::string& ns) {
  // The remarks are left out because they carry the time of the listing, which would make two
  // listings of the same rules differ. Chain policies and their counters stay in the comparison;
  // the namespace has no link to the outside whose traffic could move them.
  auto r = base::RunCommand(base::Background(), "ip", {"netns", "exec", ns, "iptables-save"}, {});
  if (!r) return "<" + r.error().Text() + ">";
  std::string out;
  for (const auto& l : base::Split(r->stdout_text, "\n")) {
    if (!base::HasPrefix(l, "#")) out += l + "\n";
  }
  return out;
}

// A controller that writes back every value it read changes nothing: port
// lists, ranges, masks and negations stay whole; a port a list cannot take
// is refused, and a range keeps its end.
TEST(HostFirewallNamespace, WritingBackWhatWasReadChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  netns n("rdvwb");
  ASSERT_TRUE(n.ok);
  const std::string& ns = n.name;
  tempDir d;
  d.write("rules",
          "*filter\n"
          "-A INPUT -p tcp -m multiport --dports 22,80,443 -j ACCEPT\n"
          "-A INPUT -s 10.1.0.0/16 -d 192.0.2.0/24 -p udp -m udp --sport 53 --dport 1000:2000 -j DROP\n"
          "-A INPUT ! -s 198.51.100.0/24 -p tcp -m multiport ! --dports 22,80,443 -j REJECT\n"
          "-A INPUT -p tcp -m multiport --sports 1024:2048,3000 -m multiport --dports 8000:8080 -j LOG\n"
          "-A INPUT -p udp -m multiport --ports 500,4500 -j ACCEPT\n"
          "-A INPUT -p udplite -j ACCEPT\n"
          "-A INPUT ! -p l2tp -j DROP\n"
          "-A INPUT -p 99 -j ACCEPT\n"
          "COMMIT\n");
  ASSERT_TRUE(RunMerged({"/bin/sh", "-c", "ip netns exec " + ns + " iptables-restore < " + d.file("rules")}));
  auto b = linuxBackendOn(d, inNamespace(ns));
  const std::string before = wholeListing(ns);
  // Guards the comparisons that follow. If loading or listing had failed, the same error text or
  // empty table before and after each write would look like an unchanged firewall.
  ASSERT_NE(before.find("--dports 22,80,443"), std::string::npos) << before;

  // The values are read once, up front, and written back from this message, so each write uses
  // what a controller saw before it began.
  Message read;
  collectHostFirewallStatic(base::Background(), b->commandRunner, &read);
  const std::set<std::string> writable = {"Enable", "Target", "Protocol", "SourceIP", "DestIP", "SourcePort", "DestPort"};
  int written = 0;
  for (const auto& f : read.Fields()) {
    if (!base::HasPrefix(f.Path, "Device.Firewall.Chain.1.Rule.")) continue;
    // The last part of the path, so "Device.Firewall.Chain.1.Rule.2.DestPort" gives "DestPort".
    const std::string leaf = f.Path.substr(f.Path.rfind('.') + 1);
    const base::Error err = b->Set(base::Background(), f.Path, f.Val);
    // The leaves the model only shows (and a target it names only by kind)
    // answer so; every other one is taken.
    if (writable.count(leaf) && ValueToString(f.Val) != "TargetChain") {
      EXPECT_FALSE(err) << f.Path << ": " << err.Text();
      ++written;
    } else {
      EXPECT_TRUE(base::Is(err, ErrPathUnsupported)) << f.Path << ": " << (err ? err.Text() : "ok");
    }
    // The check stands inside the loop, so the field that first alters the firewall is named. It
    // stops the test there, since after one change the later comparisons would fail for the same
    // cause.
    ASSERT_EQ(wholeListing(ns), before) << "after " << f.Path << " = " << ValueToString(f.Val);
  }
  // Eight rules, Enable to DestPort; rule 4's LOG is "TargetChain"; four addresses.
  EXPECT_EQ(written, 8 * 5 - 1 + 3);
  // Protocols are published by number, whatever name the listing gives.
  const auto f = fieldMap(read);
  EXPECT_EQ(f.at("Device.Firewall.Chain.1.Rule.6.Protocol"), "136");
  EXPECT_EQ(f.at("Device.Firewall.Chain.1.Rule.7.Protocol"), "115");
  EXPECT_EQ(f.at("Device.Firewall.Chain.1.Rule.7.ProtocolExclude"), "true");
  EXPECT_EQ(f.at("Device.Firewall.Chain.1.Rule.8.Protocol"), "99");

  auto set = [&](const std::string& path, const Value& v) {
    base::Error err = b->Set(base::Background(), path, v);
    return err ? err.Text() : std::string();
  };
  const std::string rule = "Device.Firewall.Chain.1.Rule.";
  EXPECT_EQ(set(rule + "1.DestPort", Uint(80)),
            "firewall rule matches the port list 22,80,443: DestPort 80 cannot express it");
  // 3000 is in the list, yet it is not the value the list was read as. The write would ask for a
  // rule on that port alone, so it is refused like a port from outside the list.
  EXPECT_EQ(set(rule + "4.SourcePort", Uint(3000)),
            "firewall rule matches the port list 1024:2048,3000: SourcePort 3000 cannot express it");
  // Rule 5 uses "--ports", which matches either end of a connection; its list is protected in the
  // same way.
  EXPECT_EQ(set(rule + "5.DestPort", Uint(4500)),
            "firewall rule matches the port list 500,4500: DestPort 4500 cannot express it");
  // A write to a range moves its start, so 2001 with the end kept at 2000 would turn the range
  // round.
  EXPECT_EQ(set(rule + "2.DestPort", Uint(2001)), "firewall port 2001 lies beyond the end 2000 of the rule's port range");
  EXPECT_EQ(wholeListing(ns), before);
  // A range keeps its end; a one-entry multiport takes a new range.
  EXPECT_EQ(set(rule + "2.DestPort", Uint(1500)), "");
  EXPECT_EQ(set(rule + "4.DestPort", Uint(8010)), "");
  EXPECT_EQ(set(rule + "2.SourceIP", String("10.9.0.0")), "");
  const std::string after = wholeListing(ns);
  EXPECT_NE(after.find("-A INPUT -s 10.9.0.0/16 -d 192.0.2.0/24 -p udp -m udp --sport 53 --dport 1500:2000 -j DROP\n"),
            std::string::npos) << after;
  EXPECT_NE(after.find("--sports 1024:2048,3000 -m multiport --dports 8010:8080 -j LOG\n"), std::string::npos) << after;
}

// A host whose firewall is nftables itself: iptables lists nothing.
TEST(HostFirewallNamespace, NativeNFTablesRulesServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  netns n("i66nft");
  ASSERT_TRUE(n.ok);
  tempDir d;
  d.write("rules.nft",
          "table inet i66 {\n"
          "  chain input {\n"
          "    type filter hook input priority 0; policy accept;\n"
          "    ip saddr != 10.0.0.0/8 tcp dport 22 counter drop comment \"ssh only from 10/8\"\n"
          "    tcp dport { 80, 443 } reject\n"
          "  }\n"
          "}\n");
  // The rules are loaded with nft itself, so the backend has to find them without help from
  // iptables.
  ASSERT_TRUE(RunMerged({"ip", "netns", "exec", n.name, "nft", "-f", d.file("rules.nft")}));
  auto b = linuxBackendOn(d, inNamespace(n.name));
  auto f = firewallFields(b->commandRunner);
  ASSERT_EQ(f["Device.Firewall.ChainNumberOfEntries"], "1");
  // The family and table take the place that the table name has for iptables, as in
  // "filter/INPUT".
  EXPECT_EQ(f["Device.Firewall.Chain.1.Name"], "inet i66/input");
  const std::string r = "Device.Firewall.Chain.1.Rule.";
  EXPECT_EQ(f[r + "1.SourceIP"], "10.0.0.0");
  EXPECT_EQ(f[r + "1.SourceIPExclude"], "true");
  EXPECT_EQ(f[r + "1.DestPort"], "22");
  EXPECT_EQ(f[r + "1.Target"], "Drop");
  EXPECT_EQ(f[r + "2.Target"], "Reject");
  // Rules of this kind are shown but not changed. The listing taken afterwards confirms that the
  // refused write left the drop rule in place.
  EXPECT_EQ(b->Set(base::Background(), r + "1.Target", String("accept")).Text(), "nusp: path unsupported");
  auto listed = RunMerged({"ip", "netns", "exec", n.name, "nft", "list", "ruleset"});
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->stdout_text.find("drop comment"), std::string::npos) << listed->stdout_text;
}

// ---- NTP ----

// Debian's chronyd, unpacked once into a cache; empty when it cannot be had.
std::string chronyRoot() {
  // The cache outlives the test run, so the package is fetched once per machine. Running "chronyd
  // -v" checks that the unpacked program really starts on this host with the libraries it finds;
  // if not, the empty result makes the tests skip.
  const fs::path cache = "/tmp/rodiravo-test-chrony";
  const std::string bin = base::testing::UnpackedDebianProgram(cache.string(), "chrony", "usr/sbin/chronyd");
  if (bin.empty()) return "";
  auto v = RunMerged({bin, "-v"});
  return v && v->stdout_text.find("chronyd") != std::string::npos ? (cache / "root").string() : "";
}

// A link or, across file systems, a copy of this program.
bool placeSelf(const std::string& to) {
  // A hard link or a copy, not a symbolic link, because /proc/<pid>/exe shows the resolved file: a
  // process started this way appears under the new name, while one started through a symbolic link
  // appears under its target's.
  const auto self = fs::read_symlink("/proc/self/exe");
  std::error_code ec;
  fs::create_hard_link(self, to, ec);
  if (ec) fs::copy_file(self, to, ec);
  return !ec;
}

// PID and mount namespaces inside a network namespace; its first process
// runs script. procDir() is that namespace's own /proc, seen from here.
struct ntpNamespaces {
  // Runs a script as the first process of its own PID namespace. Cleanup depends on order: the
  // destructor body kills init, on which the kernel ends the other processes in that PID
  // namespace, and after that the member net removes the network namespace. init stays 0 when the
  // start failed, so tests check it first.
  netns net{"rdvntp"};
  int init = 0;
  explicit ntpNamespaces(const std::string& script) {
    if (!net.ok) return;
    // The script travels as $0, so it needs no quoting of its own inside the command. The
    // redirections let the shell's output end while the namespace keeps running; otherwise the
    // call would wait for it. The printed $! is the process that stays outside the PID namespace.
    auto r = RunMerged({"/bin/sh", "-c",
                  "setsid ip netns exec " + net.name +
                      " unshare --pid --fork --mount-proc --mount /bin/sh -c \"$0\" >/dev/null 2>&1 </dev/null & echo $!",
                  script});
    if (!r) return;
    const std::string outer(base::TrimSpace(r->stdout_text));
    // That outer process forks the namespace's init, so init is its first child, with the id as
    // seen from this side. Waits up to 600 * 50 ms = 30 s.
    for (int i = 0; i < 600 && init == 0; ++i) {
      const std::string kids(base::TrimSpace(readTextFile("/proc/" + outer + "/task/" + outer + "/children")));
      if (!kids.empty()) init = std::atoi(kids.c_str());
      if (init == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~ntpNamespaces() {
    if (init > 0) ::kill(init, SIGKILL);
  }
  // The root link leads into the process's own mount namespace, where /proc was mounted anew and
  // lists just the processes of that PID namespace. Reading this host's /proc instead could find
  // an NTP client that really runs here.
  std::string procDir() const { return "/proc/" + std::to_string(init) + "/root/proc"; }
  // Polls until the namespace holds n processes named comm, their arguments in place.
  bool waitFor(const std::string& comm, size_t n) const {
    // Up to 1200 * 50 ms = 60 s. The iterator reports through ec because processes may end while
    // the directory is being read; such a round ends early and the next one starts over.
    for (int i = 0; i < 1200; ++i) {
      size_t seen = 0;
      std::error_code ec;
      for (fs::directory_iterator it(procDir(), ec), end; !ec && it != end; it.increment(ec)) {
        // A process mid-exec has its new name before its arguments: wait for both.
        const std::string dir = it->path().string();
        if (base::TrimSpace(readTextFile(dir + "/comm")) == comm && !readTextFile(dir + "/cmdline").empty()) ++seen;
      }
      if (seen >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// Puts the files that detection and the writers use under the test's directory, so this host's NTP
// setup is neither read nor changed. The lookPath that finds nothing keeps programs installed here
// from counting as a client. procDir is passed in apart, as it may belong to a namespace.
std::shared_ptr<ntpEnv> envOn(const tempDir& d, const std::string& procDir) {
  auto env = std::make_shared<ntpEnv>();
  env->procDir = procDir;
  env->timesyncdConf = d.file("etc/timesyncd.conf");
  env->timesyncdDropIn = d.file("etc/timesyncd.conf.d/90-norvale-ntp.conf");
  env->timesyncdUnits = {};
  env->chronyConfs = {d.file("etc/chrony.conf")};
  env->ntpConf = d.file("etc/ntp.conf");
  env->ntpsecConf = d.file("etc/ntpsec/ntp.conf");
  env->unitDirs = {d.file("etc/systemd/system"), d.file("lib/systemd/system")};
  env->initDir = d.file("etc/init.d");
  env->systemdRunDir = d.file("run/systemd/system");
  env->lookPath = [](const std::string&) -> base::Result<std::string> { return base::Unexpected(base::Error::New("none")); };
  return env;
}

// Debian's ntpsec, unpacked once into a cache; empty when it cannot be had.
std::string ntpsecRoot() {
  const fs::path cache = "/tmp/rodiravo-test-ntpsec";
  if (base::testing::UnpackedDebianProgram(cache.string(), "ntpsec", "etc/ntpsec/ntp.conf").empty()) return "";
  return (cache / "root").string();
}

std::string i66ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again without end. from must not be empty.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

void i66Copy(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Records every command; systemctl and chronyc answer success, nothing runs.
base::CommandRunner i66Recorder(std::vector<std::string>& calls, std::mutex& mu) {
  // Both references are kept by the returned runner, so the list and the mutex must outlive the
  // backend that holds it.
  return [&calls, &mu](const base::Context&, const std::string& program, const std::vector<std::string>& args,
                       const base::CommandOptions&) -> base::Result<base::CommandOutput> {
    std::lock_guard lock(mu);
    calls.push_back(program + " " + base::Join(args, " "));
    // systemctl gets an empty success and other programs an error. Either way the call was
    // recorded first, so an unexpected one shows up when calls is compared.
    if (program == "systemctl") return base::CommandOutput{};
    return base::Unexpected(base::Error::New(program + ": not run in tests"));
  };
}

TEST(NTPNamespace, StandInsAreToldApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  tempDir d;
  // The same program is placed in two ways: as a file named busybox with a symbolic link ntpd to
  // it, the way BusyBox installs its tools, and as a separate file ref/ntpd. Both run under the
  // process name ntpd, so the name alone cannot tell them apart.
  ASSERT_TRUE(placeSelf(d.file("busybox")));
  fs::create_symlink(d.file("busybox"), d.file("ntpd"));
  fs::create_directories(d.file("ref"));
  ASSERT_TRUE(placeSelf(d.file("ref/ntpd")));
  struct row {
    std::string program;
    std::string args;
    std::string kind;
    std::vector<std::string> servers;
  };
  const std::vector<row> rows = {
      {d.file("ntpd"), "-n -q", "busybox-ntpd", {"from.conf"}},
      {d.file("ref/ntpd"), "-n -p 192.0.2.1 -p 192.0.2.2", "busybox-ntpd", {"192.0.2.1", "192.0.2.2"}},
      {d.file("ref/ntpd"), "-g -p /run/ntpd.pid", "ntpd", {"from.conf"}},
      {d.file("ref/ntpd"), "-nqp 192.0.2.3", "busybox-ntpd", {"192.0.2.3"}},
      {d.file("ntpd"), "-p192.0.2.4", "busybox-ntpd", {"192.0.2.4"}},
  };
  d.write("etc/ntp.conf", "server from.conf iburst\n");
  for (const auto& r : rows) {
    ntpNamespaces ns("RODIRAVO_NTP_STANDIN=1 " + r.program + " " + r.args + " & exec sleep 600");
    ASSERT_GT(ns.init, 0);
    ASSERT_TRUE(ns.waitFor("ntpd", 1)) << r.args;
    auto c = envOn(d, ns.procDir())->detect();
    EXPECT_EQ(c.name, r.kind) << r.args;
    EXPECT_TRUE(c.running);
    EXPECT_EQ(c.servers, r.servers) << r.args;
  }
}

TEST(NTPNamespace, ChronydDetectedAndSourcesReloaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string root = chronyRoot();
  if (root.empty()) GTEST_SKIP() << "chrony cannot be fetched";
  tempDir d;
  const std::string chronyd = root + "/usr/sbin/chronyd", chronyc = root + "/usr/bin/chronyc";
  // The client: its own server line and a sources folder; commands on the namespace's /run/chrony.
  d.write("etc/chrony.conf", "server 127.0.0.8 iburst\nsourcedir " + d.file("sources.d") +
                                 "\ndriftfile " + d.file("a.drift") + "\nport 0\n");
  d.write("sources.d/a.sources", "server 127.0.0.9 iburst\n");
  // The second daemon serves time on another loopback address.
  d.write("b.conf", "local stratum 8\nallow 127.0.0.0/8\nbindaddress 127.0.0.2\npidfile /run/chrony/b.pid\n"
                    "bindcmdaddress /run/chrony/b.sock\ncmdport 0\n");
  // The private tmpfs on /run gives the daemons a place for sockets and pid files without touching
  // this host's. chronyd returns once it has started in the background, so the chain reaches sleep
  // just when both daemons came up. The serving daemon has its own pid file and socket, and the
  // client's "port 0" leaves the NTP port to it.
  const std::string script = "mount -t tmpfs tmpfs /run && mkdir -m 0750 /run/chrony && " + chronyd + " -x -u root -f " +
                             d.file("b.conf") + " && " + chronyd + " -x -u root -f " + d.file("etc/chrony.conf") +
                             " && exec sleep 600";
  ntpNamespaces ns(script);
  ASSERT_GT(ns.init, 0);
  ASSERT_TRUE(ns.waitFor("chronyd", 2));
  const std::string init = std::to_string(ns.init);
  // chronyc talks through a socket under the namespace's /run, hence the mount namespace as well
  // as the network one. Its -n keeps it from looking up names.
  auto sources = [&] { return RunMerged({"nsenter", "-t", init, "-m", "-n", chronyc, "-n", "sources"}); };
  // The daemons open their command sockets after they fork.
  for (int i = 0; i < 600 && !sources(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  tempDir state;
  std::vector<std::string> calls;
  std::mutex mu;
  // Records every command and runs only chronyc, inside the namespaces.
  auto b = linuxBackendOn(state, [&](const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args,
                                     const base::CommandOptions& opts) -> base::Result<base::CommandOutput> {
    {
      // The lock covers the recording alone and is released before the command runs, so a slow
      // command does not hold up another caller.
      std::lock_guard lock(mu);
      calls.push_back(program + " " + base::Join(args, " "));
    }
    if (program != "chronyc") return base::Unexpected(base::Error::New(program + ": not run in tests"));
    // The backend asks for "chronyc"; what runs is the unpacked one, entered into the namespaces
    // where its daemon listens.
    std::vector<std::string> a = {"-t", std::to_string(ns.init), "-m", "-n", chronyc};
    a.insert(a.end(), args.begin(), args.end());
    return defaultCommandRunner(ctx, "nsenter", a, opts);
  });
  // Set before the first detection, so the backend never looks at this host's own NTP client.
  b->ntp = envOn(d, ns.procDir());

  auto c = b->ntpClient();
  EXPECT_EQ(c.name, "chrony");
  EXPECT_TRUE(c.running);
  // The main file's server comes first, then those from the sources folder.
  EXPECT_EQ(c.servers, (std::vector<std::string>{"127.0.0.8", "127.0.0.9"}));

  // With no server line of its own left, only the sources file changes: a reload, no restart.
  d.write("etc/chrony.conf", "sourcedir " + d.file("sources.d") + "\ndriftfile " + d.file("a.drift") + "\nport 0\n");
  base::Error setErr = b->Set(base::Background(), "Device.Time.Client.1.Servers", List({String("127.0.0.2")}));
  ASSERT_FALSE(setErr) << setErr.Text();
  // Being the whole list, this also shows that the detection above ran no command.
  EXPECT_EQ(calls, std::vector<std::string>{"chronyc reload sources"});
  // The new server goes into a file of its own, and a.sources, which the backend did not write, is
  // left as it was.
  EXPECT_EQ(readTextFile(d.file("sources.d/norvale.sources")),
            "# Managed by rodiravo (NTP control from the console)\nserver 127.0.0.2 iburst\n");
  // The new source is listed at once and is soon selected: the second daemon serves it.
  std::string listed;
  // In chronyc's listing "^" marks a server and "*" the source now in use, so the test waits up to
  // 90 s for real answers from the second daemon, not just for the entry.
  for (int i = 0; i < 900; ++i) {
    auto r = sources();
    listed = r ? r->stdout_text : r.error().Text();
    if (listed.find("^* 127.0.0.2") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(listed.find("^* 127.0.0.2"), std::string::npos) << listed;
  EXPECT_EQ(b->ntpClient().servers, (std::vector<std::string>{"127.0.0.9", "127.0.0.2"}));
}

// ntpsec as Debian 12 ships it: its own ntp.conf, its unit with aliases,
// and the command line its wrapper gives the daemon.
TEST(NTPNamespace, NtpsecLayoutFromItsPackage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string root = ntpsecRoot();
  if (root.empty()) GTEST_SKIP() << "ntpsec cannot be fetched";
  tempDir d;
  i66Copy(root + "/etc/ntpsec/ntp.conf", d.file("etc/ntpsec/ntp.conf"));
  i66Copy(root + "/lib/systemd/system/ntpsec.service", d.file("lib/systemd/system/ntpsec.service"));
  i66Copy(root + "/etc/init.d/ntpsec", d.file("etc/init.d/ntpsec"));
  // Enabling the unit makes its aliases links.
  fs::create_directories(d.file("etc/systemd/system"));
  // The presence of this directory is the usual sign that systemd runs the host, and here it leads
  // to the systemctl call expected below.
  fs::create_directories(d.file("run/systemd/system"));
  for (const char* alias : {"ntp.service", "ntpd.service"}) {
    fs::create_symlink(d.file("lib/systemd/system/ntpsec.service"), d.file(std::string("etc/systemd/system/") + alias));
  }
  const std::string wrapper = readTextFile(root + "/usr/libexec/ntpsec/ntp-systemd-wrapper");
  ASSERT_NE(wrapper.find("-c /etc/ntpsec/ntp.conf"), std::string::npos) << "the daemon reads another file now";
  fs::create_directories(d.file("usr/sbin"));
  ASSERT_TRUE(placeSelf(d.file("usr/sbin/ntpd")));
  // The -p with a path marks it as no BusyBox ntpd, and -c names the copied configuration, in a
  // place where a plain ntpd would not keep it.
  ntpNamespaces ns("RODIRAVO_NTP_STANDIN=1 " + d.file("usr/sbin/ntpd") + " -p /run/ntpd.pid -c " +
                   d.file("etc/ntpsec/ntp.conf") + " -u ntpsec:ntpsec & exec sleep 600");
  ASSERT_GT(ns.init, 0);
  ASSERT_TRUE(ns.waitFor("ntpd", 1));

  tempDir state;
  std::vector<std::string> calls;
  std::mutex mu;
  auto b = linuxBackendOn(state, i66Recorder(calls, mu));
  b->ntp = envOn(d, ns.procDir());
  auto c = b->ntpClient();
  EXPECT_EQ(c.name, "ntpd");
  EXPECT_TRUE(c.running);
  // Pool lines count as servers, in file order.
  EXPECT_EQ(c.servers, (std::vector<std::string>{"0.debian.pool.ntp.org", "1.debian.pool.ntp.org",
                                                 "2.debian.pool.ntp.org", "3.debian.pool.ntp.org"}));
  base::Error err = b->Set(base::Background(), "Device.Time.Client.1.Servers", List({String("192.0.2.1")}));
  ASSERT_FALSE(err) << err.Text();
  const std::string conf = readTextFile(d.file("etc/ntpsec/ntp.conf"));
  // The package's own lines are commented out with a marker, not deleted, and the new server
  // stands in a marked block that can be found again.
  EXPECT_NE(conf.find("#rodiravo-disabled: pool 0.debian.pool.ntp.org iburst\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("# BEGIN rodiravo NTP servers\nserver 192.0.2.1 iburst\n# END rodiravo NTP servers\n"),
            std::string::npos)
      << conf;
  EXPECT_FALSE(fs::exists(d.file("etc/ntp.conf")));
  // Both aliases lead to the same unit file, so the real name has to be resolved through them.
  // try-restart acts on a unit that is running and does not start a stopped one.
  EXPECT_EQ(calls, std::vector<std::string>{"systemctl try-restart ntpsec"}) << "the unit's own name, not an alias";
  EXPECT_EQ(b->ntpClient().servers, std::vector<std::string>{"192.0.2.1"});
}

// chrony as Debian 12 ships it: its chrony.conf names a sources folder under
// /run first; the new source goes to the one that lasts, and chronyd,
// started on that configuration, uses it.
TEST(NTPNamespace, ChronyDebianLayoutSourceIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string root = chronyRoot();
  if (root.empty()) GTEST_SKIP() << "chrony cannot be fetched";
  tempDir d;
  std::string conf = readTextFile(root + "/usr/share/chrony/chrony.conf");
  // The order matters to this test: a backend that took the first folder listed would write under
  // /run, where the file is lost at the next boot.
  ASSERT_LT(conf.find("sourcedir /run/chrony-dhcp\n"), conf.find("sourcedir /etc/chrony/sources.d\n")) << conf;
  for (const char* dir : {"/etc/chrony", "/run/chrony-dhcp", "/var/lib/chrony", "/var/log/chrony"}) {
    // The leading blank limits the match to a directive's argument, and dir + 1 drops the leading
    // slash to make the path relative to the test's directory. Longer paths, such as the one of
    // sources.d, are moved by the same replacement.
    conf = i66ReplaceAll(conf, std::string(" ") + dir, " " + d.file(dir + 1));
    fs::create_directories(d.file(dir + 1));
  }
  d.write("etc/chrony/chrony.conf", conf);
  fs::create_directories(d.file("etc/chrony/sources.d"));
  // The moved configuration names this key file, so chronyd needs it at the new place as well.
  i66Copy(root + "/usr/share/chrony/chrony.keys", d.file("etc/chrony/chrony.keys"));
  i66Copy(root + "/lib/systemd/system/chrony.service", d.file("lib/systemd/system/chrony.service"));
  fs::create_directories(d.file("etc/systemd/system"));
  fs::create_symlink(d.file("lib/systemd/system/chrony.service"), d.file("etc/systemd/system/chronyd.service"));

  tempDir state;
  std::vector<std::string> calls;
  std::mutex mu;
  auto b = linuxBackendOn(state, i66Recorder(calls, mu));
  // An empty directory as /proc: the client is installed but has no process.
  tempDir noProcs;
  b->ntp = envOn(d, noProcs.file(""));
  // Debian keeps the file in a folder of its own, unlike the path envOn sets.
  b->ntp->chronyConfs = {d.file("etc/chrony/chrony.conf")};
  // The unit's own name comes first and the alias found through the link after it.
  EXPECT_EQ(b->ntp->serviceNames("chrony"), (std::vector<std::string>{"chrony", "chronyd"}));
  auto c = b->ntpClient();
  EXPECT_EQ(c.name, "chrony");
  EXPECT_FALSE(c.running);
  base::Error err = b->Set(base::Background(), "Device.Time.Client.1.Servers", List({String("127.0.0.2")}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(calls.empty()) << "a client that is not running gets its files only";
  EXPECT_EQ(readTextFile(d.file("etc/chrony/sources.d/norvale.sources")),
            "# Managed by rodiravo (NTP control from the console)\nserver 127.0.0.2 iburst\n");
  EXPECT_FALSE(fs::exists(d.file("run/chrony-dhcp/norvale.sources")));
  // The packaged pool is switched off in the main file, or chronyd would use it next to the chosen
  // server.
  EXPECT_NE(readTextFile(d.file("etc/chrony/chrony.conf")).find("#rodiravo-disabled: pool 2.debian.pool.ntp.org iburst"),
            std::string::npos);

  // chronyd on that configuration (-x: the clock is never touched) lists the new source.
  const std::string chronyd = root + "/usr/sbin/chronyd", chronyc = root + "/usr/bin/chronyc";
  // chronyd starts after the files were written, so what it lists comes from them and not from a
  // reload.
  ntpNamespaces ns("mount -t tmpfs tmpfs /run && mkdir -m 0750 /run/chrony && " + chronyd + " -x -u root -f " +
                   d.file("etc/chrony/chrony.conf") + " && exec sleep 600");
  ASSERT_GT(ns.init, 0);
  ASSERT_TRUE(ns.waitFor("chronyd", 1));
  std::string listed;
  // The listing is kept outside the lambda for the failure text and for the last check, which sees
  // the same listing that already showed the new source.
  EXPECT_TRUE(base::testing::Eventually([&] {
    auto r = RunMerged({"nsenter", "-t", std::to_string(ns.init), "-m", "-n", chronyc, "-n", "sources"});
    listed = r ? r->stdout_text : r.error().Text();
    return listed.find("127.0.0.2") != std::string::npos;
  })) << listed;
  EXPECT_EQ(listed.find("debian.pool"), std::string::npos) << listed;
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
