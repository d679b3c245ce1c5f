/*
 * Pins down how a NAT plan for an exit node or a client is validated, turned into firewall text
 * and applied to a host. The rule builders are compared with exact strings and argument lists, so
 * a change of wording, order or spacing in their output fails here. The install tests run against
 * a FakeHost, which takes its OS, tool paths, files and scripted replies from the test and records
 * the commands run. They follow a plan through EnableNAT to a state, and from there through
 * DisableNAT or EnsureNAT. The record of commands keeps growing, so a test clears it before it
 * compares a later phase with an exact list.
 */
#include "internal/exitnode/nat.hpp"

#include <gtest/gtest.h>

#include "internal/base/strings.hpp"
#include "internal/exitnode/fake_host_test.hpp"

namespace rodiravo::exitnode {
namespace {

NATPlan exitPlan(const char* backend) { return NATPlan{backend, "exit", "norvale0", "eth0", {P("100.96.0.7/10")}, Addr()}; }
// A client plan leaves the uplink and the source prefixes empty and is described by the tunnel and
// its own overlay address.
NATPlan clientPlan(const char* backend) { return NATPlan{backend, "client", "norvale0", "", {}, A("100.64.0.2")}; }

TEST(NATPlan, Validate) {
  // Takes the plan by value, so each case edits a private copy and e stays valid for the next one.
  auto with = [](NATPlan p, auto fn) {
    fn(p);
    return p;
  };
  NATPlan e = exitPlan("nft");
  // The name cases cover a 16-character name, a space, a quote and a semicolon; such names would
  // otherwise end up inside rule text. The quote comes back escaped in the message. The prefix
  // cases refuse a /0 source and an IPv6 source.
  struct Case {
    NATPlan p;
    const char* err;  // "" ok
  } cases[] = {
      {e, ""},
      {clientPlan("nft"), ""},
      {with(e, [](NATPlan& p) { p.Tun = "abcdefghijklmnop"; }), "invalid tunnel interface \"abcdefghijklmnop\""},
      {with(e, [](NATPlan& p) { p.Tun = "tun 0"; }), "invalid tunnel interface \"tun 0\""},
      {with(e, [](NATPlan& p) { p.Tun = "tun\"0"; }), "invalid tunnel interface \"tun\\\"0\""},
      {with(e, [](NATPlan& p) { p.Tun = "tun;0"; }), "invalid tunnel interface \"tun;0\""},
      {with(e, [](NATPlan& p) { p.Tun = "a1_.:@-b"; }), ""},
      {with(e, [](NATPlan& p) { p.Uplink = ""; }), "invalid uplink interface \"\""},
      {with(e, [](NATPlan& p) { p.Sources = {}; }), "no overlay source prefixes"},
      {with(e, [](NATPlan& p) { p.Sources = {P("0.0.0.0/0")}; }), "invalid source prefix 0.0.0.0/0"},
      {with(e, [](NATPlan& p) { p.Sources = {P("fd00::/8")}; }), "invalid source prefix fd00::/8"},
      {with(clientPlan("nft"), [](NATPlan& p) { p.Own = A("fd00::2"); }), "client NAT needs the device's overlay IPv4"},
      {with(e, [](NATPlan& p) { p.Mode = "relay"; }), "unknown NAT mode \"relay\""},
  };
  // A valid plan yields an error value whose text is empty, so one comparison serves both
  // outcomes.
  for (const auto& c : cases) EXPECT_EQ(c.p.validate().Text(), c.err);
}

TEST(NATRules, Builders) {
  // The boolean in a rule selects how it is added: the install test below shows true as an insert
  // at position 1 of FORWARD, and false as an append. Accept rules have to come before rules that
  // drop, while masquerade can go last.
  auto ipt = IPTablesRules(exitPlan("iptables"));
  ASSERT_EQ(ipt.size(), 3u);
  EXPECT_EQ(ipt[0], (IPTRule{"nat", "POSTROUTING", false, {"-s", "100.64.0.0/10", "-o", "eth0", "-j", "MASQUERADE"}}));
  EXPECT_EQ(ipt[1], (IPTRule{"filter", "FORWARD", true, {"-i", "norvale0", "-o", "eth0", "-s", "100.64.0.0/10", "-j", "ACCEPT"}}));
  // Replies are let back in only for connections that conntrack already knows, so the uplink side
  // cannot open new ones through this rule.
  EXPECT_EQ(ipt[2], (IPTRule{"filter", "FORWARD", true,
                             {"-i", "eth0", "-o", "norvale0", "-d", "100.64.0.0/10", "-m", "conntrack", "--ctstate",
                              "RELATED,ESTABLISHED", "-j", "ACCEPT"}}));
  // The negated source leaves packets that already carry the client's own overlay address alone
  // and rewrites the rest to it on their way into the tunnel.
  auto cl = IPTablesRules(clientPlan("iptables"));
  ASSERT_EQ(cl.size(), 1u);
  EXPECT_EQ(cl[0], (IPTRule{"nat", "POSTROUTING", false, {"-o", "norvale0", "!", "-s", "100.64.0.2/32", "-j", "MASQUERADE"}}));

  // The script first declares the table empty, then deletes it, then defines it in full. Deleting
  // a table that does not exist is an error in nft, so the declaration makes the delete work on a
  // first install as well as on a repeated one, and no old rules pile up.
  EXPECT_EQ(NftTableScript(exitPlan("nft")),
            "table ip rodiravo_exit {\n}\ndelete table ip rodiravo_exit\ntable ip rodiravo_exit {\n"
            "\tchain forward {\n\t\ttype filter hook forward priority -5; policy accept;\n"
            "\t\tiifname \"norvale0\" oifname \"eth0\" ip saddr 100.64.0.0/10 accept\n"
            "\t\tiifname \"eth0\" oifname \"norvale0\" ip daddr 100.64.0.0/10 ct state established,related accept\n"
            "\t}\n\tchain postrouting {\n\t\ttype nat hook postrouting priority 100; policy accept;\n"
            "\t\toifname \"eth0\" ip saddr 100.64.0.0/10 masquerade\n\t}\n}\n");
  EXPECT_EQ(NftTableScript(clientPlan("nft")),
            "table ip rodiravo_client {\n}\ndelete table ip rodiravo_client\ntable ip rodiravo_client {\n"
            "\tchain forward {\n\t\ttype filter hook forward priority -5; policy accept;\n"
            "\t\toifname \"norvale0\" accept\n\t\tiifname \"norvale0\" ct state established,related accept\n"
            "\t}\n\tchain postrouting {\n\t\ttype nat hook postrouting priority 100; policy accept;\n"
            "\t\toifname \"norvale0\" ip saddr != 100.64.0.2 masquerade\n\t}\n}\n");
  // The fw4 rules go into chains of a table that other software owns, so the table cannot be
  // dropped and rebuilt. The comment tag on each rule is what lets ParseNftHandles find them again
  // for removal.
  EXPECT_EQ(FW4Script(exitPlan("nft-fw4")),
            "insert rule inet fw4 forward iifname \"norvale0\" oifname \"eth0\" ip saddr 100.64.0.0/10 counter accept "
            "comment \"rodiravo-exit\"\n"
            "insert rule inet fw4 forward iifname \"eth0\" oifname \"norvale0\" ip daddr 100.64.0.0/10 ct state "
            "established,related counter accept comment \"rodiravo-exit\"\n"
            "insert rule inet fw4 srcnat oifname \"eth0\" ip saddr 100.64.0.0/10 counter masquerade comment "
            "\"rodiravo-exit\"\n");
  EXPECT_EQ(FW4Script(clientPlan("nft-fw4")),
            "insert rule inet fw4 forward oifname \"norvale0\" counter accept comment \"rodiravo-client\"\n"
            "insert rule inet fw4 forward iifname \"norvale0\" ct state established,related counter accept comment "
            "\"rodiravo-client\"\n"
            "insert rule inet fw4 srcnat oifname \"norvale0\" ip saddr != 100.64.0.2 counter masquerade comment "
            "\"rodiravo-client\"\n");
  // Each source prefix gets its own nat line. The parentheses around the interface make pf follow
  // its current address instead of the one it had at load time.
  auto two = exitPlan("pf");
  two.Sources.push_back(P("100.100.1.0/24"));
  EXPECT_EQ(PFRules(two), "nat on eth0 inet from 100.64.0.0/10 to any -> (eth0)\n"
                          "nat on eth0 inet from 100.100.1.0/24 to any -> (eth0)\n");
}

TEST(NATRules, ParseNftHandles) {
  // Only two lines qualify. Handle 1 has the tag but stands before any chain, 7 and 2 belong to
  // the table and chain headers, 12 carries the other tag, and one tagged rule has no handle. The
  // srcnat chain has no space before its brace and its handle has extra blanks, yet 30 must still
  // be read.
  const char* listing =
      "\t\tiifname \"x\" accept comment \"rodiravo-exit\" # handle 1\n"
      "table inet fw4 { # handle 7\n"
      "\tchain forward { # handle 2\n"
      "\t\tiifname \"a\" counter accept comment \"rodiravo-exit\" # handle 11\n"
      "\t\tiifname \"a\" counter accept comment \"rodiravo-client\" # handle 12\n"
      "\t\tiifname \"a\" counter accept comment \"rodiravo-exit\"\n"
      "\t}\n"
      "\tchain srcnat{\n"
      "\t\toifname \"eth0\" masquerade comment \"rodiravo-exit\" #   handle 30  \n";
  auto h = ParseNftHandles(listing, "rodiravo-exit");
  EXPECT_EQ(h, (std::vector<NftHandle>{{"forward", 11}, {"srcnat", 30}}));
}

TEST(NATBackend, Detect) {
  // The want column holds either the backend name or the error text. The rows fix the preference
  // on Linux: fw4 first when nft is present and the table can be listed, then iptables, then plain
  // nft. An iptables-nft binary counts as iptables, and a listable fw4 table is no use when
  // neither tool is installed.
  struct Case {
    const char* os;
    std::set<std::string> paths;
    bool fw4;
    const char* want;
  } cases[] = {
      {"linux", {"/usr/sbin/nft", "/usr/sbin/iptables"}, true, "nft-fw4"},
      {"linux", {"/sbin/iptables"}, false, "iptables"},
      {"linux", {"/usr/bin/nft"}, false, "nft"},
      {"linux", {"/usr/sbin/nft", "/sbin/iptables-nft"}, false, "iptables"},
      {"linux", {}, true, "neither iptables nor nft is installed"},
      {"windows", {}, false, "userspace"},
      {"darwin", {}, false, "userspace"},
      {"freebsd", {}, false, "exit-node NAT is not supported on this platform (freebsd)"},
  };
  for (const auto& c : cases) {
    FakeHost f;
    f.os = c.os;
    f.paths = c.paths;
    // Scripting this probe to fail is how a case says that the host has no fw4 table.
    if (!c.fw4) f.fail("nft list table inet fw4");
    auto r = DetectBackend(f.host());
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.os;
    if (!r && std::string(c.os) == "freebsd") {
      // Callers can tell an unsupported platform from other failures by the error kind, not just
      // by its text.
      EXPECT_TRUE(base::Is(r.error(), ErrNotSupported));
    }
  }
}

TEST(NATInstall, ForwardingIsPutBack) {
  // Both starting values matter: a host that was already forwarding must keep doing so after the
  // NAT is removed, and one that was not must go back to 0.
  for (const char* prev : {"1\n", "0\n"}) {
    FakeHost f;
    f.files["/proc/sys/net/ipv4/ip_forward"] = prev;
    auto st = EnableNAT(f.host(), exitPlan("nft"));
    ASSERT_TRUE(st) << st.error().Text();
    // The saved value is the bare digit, without the newline that the proc file ends with.
    EXPECT_EQ(st->PrevForward, std::string(1, prev[0]));
    EXPECT_EQ(base::TrimSpace(f.files["/proc/sys/net/ipv4/ip_forward"]), "1");
    // The rules reach nft through standard input, so the command line alone would not show what
    // was loaded.
    EXPECT_EQ(f.ran.back().Stdin, NftTableScript(exitPlan("nft")));
    // DisableNAT returns an error value that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(DisableNAT(f.host(), *st));
    EXPECT_EQ(f.texts().back(), "nft delete table ip rodiravo_exit");
    EXPECT_EQ(base::TrimSpace(f.files["/proc/sys/net/ipv4/ip_forward"]), prev[0] == '1' ? "1" : "0");
  }
  // A failed install rolls back, forwarding included.
  FakeHost f;
  f.files["/proc/sys/net/ipv4/ip_forward"] = "0";
  // The load fails after forwarding has been switched on, so both steps have to be undone: the
  // last command is the table delete, and the file is back at 0.
  f.fail("nft -f -", "Error: syntax");
  auto st = EnableNAT(f.host(), exitPlan("nft"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "nft: nft -f -: exit status 1");
  EXPECT_EQ(f.texts().back(), "nft delete table ip rodiravo_exit");
  EXPECT_EQ(f.files["/proc/sys/net/ipv4/ip_forward"], "0");
  // An invalid plan runs nothing; a client plan leaves forwarding alone.
  FakeHost g;
  auto bad = exitPlan("iptables");
  // Validation comes before any command or file write, so a bad uplink name leaves the host
  // untouched.
  bad.Uplink = "eth0;reboot";
  EXPECT_FALSE(EnableNAT(g.host(), bad));
  EXPECT_TRUE(g.ran.empty());
  ASSERT_TRUE(EnableNAT(g.host(), clientPlan("nft")));
  EXPECT_TRUE(g.files.empty());
  // Userspace: nothing validated, nothing run.
  auto us = exitPlan("userspace");
  // An empty tunnel name would be refused for another backend; here it passes because userspace
  // returns before validation.
  us.Tun = "";
  ASSERT_TRUE(EnableNAT(g.host(), us));
  // The single command is the nft load of the client plan above; the userspace plan added none.
  EXPECT_EQ(g.ran.size(), 1u);
}

TEST(NATInstall, IPTablesAddsOnceRemovesCopies) {
  FakeHost f;
  f.paths = {"/usr/sbin/iptables"};
  f.files["/proc/sys/net/ipv4/ip_forward"] = "1";
  // The masquerade rule is present twice, the others are missing.
  int masqChecks = 0;
  // Succeeds while the counter is at most 1. Starting from 0, the first check finds the rule and
  // later ones do not. The counter is captured by reference, so the test can restart the sequence
  // for removal.
  f.on("/usr/sbin/iptables -t nat -C POSTROUTING", [&](const Cmd&) {
    return ++masqChecks <= 1 ? RunResult{} : RunResult{"", base::Error::New("no")};
  });
  f.fail("/usr/sbin/iptables -t filter -C");
  ASSERT_TRUE(EnableNAT(f.host(), exitPlan("iptables")));
  // Each rule is checked with -C before it is added. The masquerade check succeeds, so no -A
  // follows; both forward checks fail, so each is followed by an insert at position 1.
  EXPECT_EQ(f.texts(), (std::vector<std::string>{
                           "/usr/sbin/iptables -t nat -C POSTROUTING -s 100.64.0.0/10 -o eth0 -j MASQUERADE",
                           "/usr/sbin/iptables -t filter -C FORWARD -i norvale0 -o eth0 -s 100.64.0.0/10 -j ACCEPT",
                           "/usr/sbin/iptables -t filter -I FORWARD 1 -i norvale0 -o eth0 -s 100.64.0.0/10 -j ACCEPT",
                           "/usr/sbin/iptables -t filter -C FORWARD -i eth0 -o norvale0 -d 100.64.0.0/10 -m conntrack "
                           "--ctstate RELATED,ESTABLISHED -j ACCEPT",
                           "/usr/sbin/iptables -t filter -I FORWARD 1 -i eth0 -o norvale0 -d 100.64.0.0/10 -m conntrack "
                           "--ctstate RELATED,ESTABLISHED -j ACCEPT",
                       }));
  f.ran.clear();
  // From -1 the counter passes through 0 and 1, two successful checks, and then 2, which fails.
  // Removal repeats check and delete until the check fails, so two deletes are expected.
  masqChecks = -1;  // two copies present for removal
  ASSERT_FALSE(DisableNAT(f.host(), NATState{exitPlan("iptables"), "", "1"}));
  int deletes = 0;
  // Adds 0 or 1 per command and counts just the POSTROUTING deletes, whatever else was run.
  for (const auto& t : f.texts()) deletes += t.find(" -D POSTROUTING ") != std::string::npos;
  EXPECT_EQ(deletes, 2);
  // A failing add is reported with the command.
  FakeHost g;
  g.files["/proc/sys/net/ipv4/ip_forward"] = "1";
  // This host lists no tool paths, so the command starts with the bare name instead of the full
  // path used above.
  g.fail("iptables -t nat -C");
  g.fail("iptables -t nat -A", "iptables: No chain/target/match by that name.");
  auto st = EnableNAT(g.host(), clientPlan("iptables"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "iptables: iptables -t nat -A POSTROUTING -o norvale0 ! -s 100.64.0.2/32 -j MASQUERADE: exit status 1");
}

TEST(NATInstall, FW4CountsTaggedRules) {
  // A plan with one source makes three tagged rules, two in forward and one in srcnat. This
  // listing has four, so the install does not match its plan.
  std::string four =
      "table inet fw4 {\n\tchain forward {\n"
      "\t\tiifname \"norvale0\" accept comment \"rodiravo-exit\" # handle 4\n"
      "\t\tiifname \"norvale0\" accept comment \"rodiravo-exit\" # handle 5\n"
      "\t\tiifname \"eth0\" accept comment \"rodiravo-exit\" # handle 6\n"
      "\t}\n\tchain srcnat {\n"
      "\t\toifname \"eth0\" masquerade comment \"rodiravo-exit\" # handle 9\n\t}\n}\n";
  FakeHost f;
  // The reply reads the string by reference, so shortening it later changes what the next listing
  // shows.
  f.on("nft -a list table inet fw4", [&](const Cmd&) { return RunResult{four, {}}; });
  NATState st{exitPlan("nft-fw4"), "", "1"};
  auto r = EnsureNAT(f.host(), &st);
  ASSERT_TRUE(r);
  // The value inside the result tells whether the rules had to be installed again; the result
  // itself tells whether the check worked.
  EXPECT_TRUE(*r);
  // The first listing counts the rules and the second collects the handles to delete. Old rules go
  // one by one before the new script is loaded; otherwise the count would stay wrong.
  EXPECT_EQ(f.texts(), (std::vector<std::string>{
                           "nft -a list table inet fw4",
                           "nft -a list table inet fw4",
                           "nft delete rule inet fw4 forward handle 4",
                           "nft delete rule inet fw4 forward handle 5",
                           "nft delete rule inet fw4 forward handle 6",
                           "nft delete rule inet fw4 srcnat handle 9",
                           "nft -f -",
                       }));
  EXPECT_EQ(f.ran.back().Stdin, FW4Script(exitPlan("nft-fw4")));
  // Three tagged rules for one source: present, nothing done.
  four.erase(four.find("\t\tiifname \"eth0\""), four.find("\t}\n\tchain srcnat") - four.find("\t\tiifname \"eth0\""));
  // With handle 6 cut out, handles 4, 5 and 9 remain, which is the three that the plan calls for.
  f.ran.clear();
  r = EnsureNAT(f.host(), &st);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(f.ran.size(), 1u);
  // Userspace or no state: nothing runs.
  f.ran.clear();
  NATState us{exitPlan("userspace"), "", ""};
  EXPECT_FALSE(*EnsureNAT(f.host(), &us));
  // A null state is accepted and means that there is nothing to keep up.
  EXPECT_FALSE(*EnsureNAT(f.host(), nullptr));
  EXPECT_TRUE(f.ran.empty());
}

TEST(NATInstall, PF) {
  FakeHost f;
  f.os = "darwin";
  f.on("/usr/sbin/sysctl -n", [](const Cmd&) { return RunResult{"0\n", {}}; });
  // Enabling pf with -E hands out a token, which must be kept: -X with that token later gives up
  // this one reference and leaves pf running for others that enabled it.
  f.on("/sbin/pfctl -E", [](const Cmd&) { return RunResult{"pf enabled\nToken : 1234567\n", {}}; });
  auto st = EnableNAT(f.host(), exitPlan("pf"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->PFToken, "1234567");
  EXPECT_EQ(st->PrevForward, "0");
  // The old forwarding value is read before it is overwritten, and the rules are loaded before pf
  // is enabled.
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"/usr/sbin/sysctl -n net.inet.ip.forwarding",
                                                 "/usr/sbin/sysctl -w net.inet.ip.forwarding=1",
                                                 "/sbin/pfctl -a com.apple/rodiravo-exit -f -", "/sbin/pfctl -E"}));
  EXPECT_EQ(f.ran[2].Stdin, PFRules(exitPlan("pf")));
  f.ran.clear();
  ASSERT_FALSE(DisableNAT(f.host(), *st));
  // Removal flushes just this anchor, releases the token and then writes the saved 0 back.
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"/sbin/pfctl -a com.apple/rodiravo-exit -F all", "/sbin/pfctl -X 1234567",
                                                 "/usr/sbin/sysctl -w net.inet.ip.forwarding=0"}));
  // A client plan on pf installs nothing.
  f.ran.clear();
  ASSERT_TRUE(EnableNAT(f.host(), clientPlan("pf")));
  EXPECT_TRUE(f.ran.empty());
  // The check looks for a nat line.
  f.on("/sbin/pfctl -a com.apple/rodiravo-exit -s nat", [](const Cmd&) { return RunResult{"", {}}; });
  NATState s2 = *st;
  EXPECT_TRUE(*EnsureNAT(f.host(), &s2));
}

}  // namespace
}  // namespace rodiravo::exitnode
