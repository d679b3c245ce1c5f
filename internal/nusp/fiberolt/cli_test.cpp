// The OLT command-line session against a scripted service on loopback, and
// its two parsers.
#include "internal/nusp/fiberolt/cli.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/nusp/fiberolt/fake_olt_test.hpp"

namespace rodiravo::nusp::fiberolt {
namespace {

using namespace std::chrono_literals;
using testing::fakeCLI;

// Short limits: the failures below wait for them.
CLILimits quick() {
  CLILimits l;
  l.login = 300ms;
  l.command = 300ms;
  return l;
}

// Greets with login:, wants ops/pw, answers each command in chunks that
// end in ">" mid-answer, then the prompt.
void oltShell(fakeCLI::conn& c) {
  c.write("\xff\xfd\x01Welcome\r\nlogin: ");
  std::string line;
  if (!c.readLine(line) || line != "ops") return;
  c.write("Password: ");
  if (!c.readLine(line)) return;
  if (line != "pw") {
    c.write("\r\nBad password\r\nUsername:");
    c.drain();
    return;
  }
  c.write("\r\nOLT>");
  while (c.readLine(line)) {
    if (line == "show big") {
      c.write(std::string(1 << 20, 'x'));
      c.drain();
      return;
    }
    if (line == "show silent") {
      c.write("partial output");
      c.drain();
      return;
    }
    if (line == "show drop") {
      c.write("half");
      return;
    }
    c.write(line + "\r\nvalue -> next\r\nend\r\nOLT#");
  }
}

TEST(OLTCLI, LoginAndCommands) {
  fakeCLI srv(oltShell);
  CLI cli(srv.addr(), "ops", "pw");
  auto out = cli.Run("show a");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "show a\r\nvalue -> next\r\nend\r\nOLT#");
  ASSERT_TRUE(cli.Run("show b"));
  EXPECT_EQ(srv.connections.load(), 1);  // one login serves every command
}

// Negotiates options as telnetd does and pages its listing.
TEST(OLTCLI, RefusesOptionsAndPagesThroughMore) {
  std::string telnet;
  std::mutex mu;
  fakeCLI srv([&](fakeCLI::conn& c) {
    c.write("\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18\xff\xfa\x18\x01\xff\xf0\xff\xfe\x05login: ");
    std::string line;
    if (!c.readLine(line) || line != "ops") return;
    c.write("Password: ");
    if (!c.readLine(line) || line != "pw") return;
    c.write("\r\nOLT#");
    if (!c.readLine(line)) return;
    char b = 0;
    for (int page = 1; page <= 3; page++) {
      c.write("row " + std::to_string(page) + "\r\n\xff\xff ok\r\n --More-- ");
      if (!c.readByte(b) || b != ' ') return;
    }
    {
      // Kept before the last prompt: once it is out, the test reads this.
      std::lock_guard l(mu);
      telnet = c.telnet;
    }
    c.write("row 4\r\nOLT#");
    c.drain();
  });
  CLI cli(srv.addr(), "ops", "pw");
  auto out = cli.Run("show onu all");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "row 1\r\n\xff ok\r\nrow 2\r\n\xff ok\r\nrow 3\r\n\xff ok\r\nrow 4\r\nOLT#");
  std::lock_guard l(mu);
  // WILL is answered DONT, DO WONT; DONT and the subnegotiation need nothing.
  EXPECT_EQ(telnet, "\xff\xfe\x01\xff\xfe\x03\xff\xfc\x18");
}

TEST(OLTCLI, RejectedPasswordStopsTheSession) {
  fakeCLI srv(oltShell);
  CLI cli(srv.addr(), "ops", "wrong", quick());
  auto out = cli.Run("show a");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "cli login read: i/o timeout");
  // The later steps of the collection do not try again.
  EXPECT_FALSE(cli.Run("show b"));
  EXPECT_EQ(srv.connections.load(), 1);
}

TEST(OLTCLI, CapitalLoginIsNoPrompt) {
  fakeCLI srv([](fakeCLI::conn& c) {
    c.write("Login:");
    c.drain();
  });
  CLI cli(srv.addr(), "ops", "pw", quick());
  EXPECT_EQ(cli.Run("x").error().Text(), "cli login read: i/o timeout");
}

TEST(OLTCLI, UnfinishedAnswersDropTheConnection) {
  fakeCLI srv(oltShell);
  // No prompt: what came so far once the command's limit passed, and the
  // next command starts on a new connection.
  CLILimits sl;
  sl.command = 300ms;
  CLI quickCLI(srv.addr(), "ops", "pw", sl);
  auto out = quickCLI.Run("show silent");
  ASSERT_TRUE(out);
  EXPECT_EQ(std::string("partial output").rfind(*out, 0), 0u) << *out;
  EXPECT_FALSE(quickCLI.connected());

  CLILimits l;
  l.maxAnswer = 64 << 10;
  CLI cli(srv.addr(), "ops", "pw", l);
  out = cli.Run("show drop");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "half");
  EXPECT_FALSE(cli.connected());
  // An answer past the cap is refused and the connection dropped.
  out = cli.Run("show big");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), R"(cli "show big": answer exceeds 65536 bytes)");
  EXPECT_FALSE(cli.connected());
  ASSERT_TRUE(cli.Run("show a"));
  EXPECT_EQ(srv.connections.load(), 4);
}

TEST(OLTCLI, BudgetAndDial) {
  // Nothing listens on this port once the fixture is gone.
  std::string addr;
  {
    fakeCLI gone([](fakeCLI::conn&) {});
    addr = gone.addr();
  }
  CLI refused(addr, "u", "p", quick());
  auto out = refused.Run("x");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Text().find("connection refused"), std::string::npos) << out.error().Text();

  CLILimits l = quick();
  l.budget = 0ms;
  CLI spent("127.0.0.1:1", "u", "p", l);
  EXPECT_EQ(spent.Run("x").error().Text(), "cli: time budget spent");
}

TEST(OLTCLI, ParseONUInfos) {
  auto rows = ParseONUInfos(
      "show ont info online 0/1/1-0/1/64\r\n"
      "ONU-ID   SN  UpTime Config Member\r\n"
      "0/1/3  GPON00A1B2C3  2d3h10m  normal  working  extra\r\n"
      "0/1/4 SN 5m\n"
      "0/1/5 ABCD\n"
      "-----\n"
      "OLT#");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, "0/1/3");
  EXPECT_EQ(rows[0].SN, "GPON00A1B2C3");
  EXPECT_EQ(rows[0].UpTime, "2d3h10m");
  EXPECT_EQ(rows[0].ConfigState, "normal");
  EXPECT_EQ(rows[0].MemberState, "working");
  EXPECT_EQ(rows[1].SN, "");
  EXPECT_EQ(rows[1].ConfigState, "");
  EXPECT_TRUE(ParseONUInfos("").empty());
}

TEST(OLTCLI, ParseONUOptical) {
  auto o = ParseONUOptical(
      "Power Feed Voltage(V)   : 3.28\n"
      "RX Optical Power(dBm)   : -21.34\n"
      "TX Optical Power(dBm)   : -\n"
      "Laser Bias Current(mA)  : 12e0 (normal)\n"
      "Temperature(C)          :45.2(warm)\n"
      "Port status is Linkdown\n");
  EXPECT_DOUBLE_EQ(o.Voltage, 3.28);
  EXPECT_DOUBLE_EQ(o.RX, -21.34);
  EXPECT_EQ(o.TX, 0);
  EXPECT_DOUBLE_EQ(o.Bias, 12);
  EXPECT_DOUBLE_EQ(o.Temp, 45.2);
  EXPECT_TRUE(o.EthKnown);
  EXPECT_FALSE(o.EthUp);
  auto up = ParseONUOptical("RX Optical Power(dBm): junk\nPort status is ... Linkup");
  EXPECT_EQ(up.RX, 0);
  EXPECT_TRUE(up.EthUp);
  auto none = ParseONUOptical("Linkup");
  EXPECT_FALSE(none.EthKnown);
  EXPECT_FALSE(none.EthUp);
}

}  // namespace
}  // namespace rodiravo::nusp::fiberolt
