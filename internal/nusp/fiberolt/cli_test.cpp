// The OLT command-line session against a scripted service on loopback, and
// its two parsers.
#include "internal/nusp/fiberolt/cli.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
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

// The OLT's side of a login as ops/pw after `greeting`; then the first
// command's line.
bool loggedIn(fakeCLI::conn& c, const std::string& greeting, std::string& command) {
  c.write(greeting);
  if (!c.readLine(command) || command != "ops") return false;
  c.write("Password: ");
  if (!c.readLine(command) || command != "pw") return false;
  c.write("\r\nOLT#");
  return c.readLine(command);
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
    std::string line;
    if (!loggedIn(c, "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18\xff\xfa\x18\x01\xff\xf0\xff\xfe\x05login: ", line)) return;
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

// Whole or split at any byte, the filter gives the same text and answers.
TEST(OLTCLI, TelnetFilterRefusesEveryOption) {
  struct tc {
    std::string in, data, replies;
  };
  const tc cases[] = {
      {"\xff\xfb\x01\xff\xfb\x03", "", "\xff\xfe\x01\xff\xfe\x03"},  // WILL ECHO, SGA -> DONT
      {"\xff\xfd\x1f\xff\xfd\x18", "", "\xff\xfc\x1f\xff\xfc\x18"},  // DO NAWS, TTYPE -> WONT
      {"\xff\xfc\x01\xff\xfe\x03ok", "ok", ""},                       // refusals need no answer
      {"a\xff\xff" "b", "a\xff" "b", ""},                             // escaped 0xFF is data
      {"\xff\xfa\x18\x01\xff\xff\xff\xf0" "after", "after", ""},     // subnegotiation
      {std::string("x\r\0y\r\n", 6), "x\ry\r\n", ""},                // CR NUL is a bare CR
      {std::string("\r\0\xff\xfd\x01", 5), "\r", "\xff\xfc\x01"},
      {"\xff\xf1\xff\xf9z", "z", ""},                                 // NOP, GA
      {"\xff\xfa\x1f" + std::string(100000, 'q') + "\xff\xf0" "end", "end", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 20));
    for (size_t split = 0; split <= std::min<size_t>(c.in.size(), 12); ++split) {
      TelnetFilter f;
      std::string data, replies;
      f.Feed(std::string_view(c.in).substr(0, split), data, replies);
      f.Feed(std::string_view(c.in).substr(split), data, replies);
      EXPECT_EQ(data, c.data) << split;
      EXPECT_EQ(replies, c.replies) << split;
    }
  }
}

// Pagers as OLTs draw them: every prompt answered with one blank, and the
// listing comes back whole, without the prompts or the erasing after them
// (which may come split from the next page).
TEST(OLTCLI, PagersAndTheirErasing) {
  struct pager {
    const char* name;
    std::string prompt, erase;
  };
  const pager pagers[] = {
      {"more-cr", "--More--", "\r        \r"},
      {"more-cr-nul", "--More--", std::string("\r\0        \r\0", 12)},
      {"more-backspace", " --More-- ", std::string(10, '\b') + std::string(10, ' ') + std::string(10, '\b')},
      {"huawei-ansi", "---- More ( Press 'Q' to quit ) ----", "\x1b[37D\x1b[K"},
      {"no-erase", "--More--", "\r\n"},
      {"erase-line-cr", "-- More --", "\x1b[2K\r"},
      {"blank-flood", "--More--", std::string(8000, ' ') + "\r"},  // longer than any erasing: kept as text
  };
  constexpr int kRows = 60, kPage = 20;
  for (const auto& p : pagers) {
    SCOPED_TRACE(p.name);
    std::mutex mu;  // the sockets order these, but not visibly to TSan
    std::string telnet, keys;
    fakeCLI srv([&](fakeCLI::conn& c) {
      std::string line;
      if (!loggedIn(c, "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x1f\xff\xfa\x18\x01\xff\xf0Username:", line)) return;
      c.write(line + "\r\n");
      for (int i = 0; i < kRows; ++i) {
        if (i > 0 && i % kPage == 0) {
          c.write(p.prompt);
          char b = 0;
          if (!c.readByte(b)) return;
          {
            std::lock_guard l(mu);
            keys += b;
          }
          const size_t half = std::min<size_t>(3, p.erase.size());
          c.write(p.erase.substr(0, half));
          c.write(p.erase.substr(half));
        }
        c.write(base::Sprintf("  0/1/%d   GPON%08d  1d2h   normal  working\r\n", i + 1, i));
      }
      {
        std::lock_guard l(mu);
        telnet = c.telnet;
      }
      c.write("OLT#");
      c.drain();
    });
    CLILimits lim;
    lim.command = 5000ms;  // a stalled pager would run into it
    CLI cli(srv.addr(), "ops", "pw", lim);
    auto out = cli.Run("show ont info online 0/1/1-0/1/64");
    ASSERT_TRUE(out) << out.error().Text();
    auto rows = ParseONUInfos(*out);
    ASSERT_EQ(rows.size(), size_t(kRows)) << *out;
    for (int i = 0; i < kRows; ++i) EXPECT_EQ(rows[i].ID, "0/1/" + std::to_string(i + 1));
    EXPECT_EQ(out->find("More"), std::string::npos) << *out;
    EXPECT_EQ(out->find_first_of(std::string("\b\x1b\0", 3)), std::string::npos) << *out;
    EXPECT_TRUE(base::HasSuffix(*out, "working\r\nOLT#")) << *out;
    std::lock_guard l(mu);
    EXPECT_EQ(keys, std::string(kRows / kPage - 1, ' '));
    EXPECT_EQ(telnet, "\xff\xfe\x01\xff\xfe\x03\xff\xfc\x1f");
  }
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
