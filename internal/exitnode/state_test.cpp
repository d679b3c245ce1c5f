/*
 * Exercises the state's JSON form, its file and its validation, then address classes, packet
 * header parsing, the choice of exit phase and command text. Most tests walk a table of inputs and
 * expected results and print the failing input, so a new rule usually needs just a new row. The
 * state tests build on each other: encoding and decoding are checked on text first, then through a
 * real file in a TempDir. A base::Error is true when it holds an error, so EXPECT_FALSE on a call
 * means that it succeeded.
 */
#include "internal/exitnode/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/exitnode/classes.hpp"
#include "internal/exitnode/host.hpp"
#include "internal/base/strings.hpp"
#include "internal/exitnode/fake_host_test.hpp"

namespace rodiravo::exitnode {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Owns a fresh folder for one test. The destructor removes it with its contents, also when a
// failed ASSERT leaves the test early.
struct TempDir {
  fs::path path;
  TempDir() {
    path = base::FsPath(base::MakeTempDir("exitnode-test-").value());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Comparing the whole text pins the indent, the final newline and the two keys that an empty State
// still writes, "offer" and "route_gw".
TEST(StateJSON, EncodingEdges) {
  EXPECT_EQ(EncodeState(State{}),
            "{\n  \"offer\": false,\n  \"route_gw\": {\n    \"interface\": \"\",\n    \"addr\": \"\"\n  }\n}\n");

  State st;
  // Own is invalid and the uplink, sources and token are empty: the first must still appear as "",
  // the others must be absent.
  st.NAT = NATState{NATPlan{"nft", "client", "norvale0", "", {}, Addr()}, "", ""};
  std::string text = EncodeState(st);
  EXPECT_NE(text.find("\"own\": \"\""), std::string::npos);
  EXPECT_EQ(text.find("sources"), std::string::npos);
  EXPECT_EQ(text.find("uplink"), std::string::npos);
  EXPECT_EQ(text.find("pf_token"), std::string::npos);
}

TEST(StateJSON, FullRoundTripKeepsFieldOrder) {
  State st;
  st.Offer = true;
  st.Use = "100.64.0.9";
  // The two plans differ on purpose: this one has sources and no Own, the next has an Own and no
  // sources, so both forms go through the round trip.
  st.NAT = NATState{NATPlan{"iptables", "exit", "norvale0", "eth0", {P("100.64.0.0/10")}, Addr()}, "", "0"};
  st.ClientNAT = NATState{NATPlan{"nft", "client", "norvale0", "", {}, A("100.64.0.2")}, "42", ""};
  st.Routes = {{P("203.0.113.9/32"), "bypass"}, {P("0.0.0.0/1"), "tunnel"}, {P("::/1"), "reject"}};
  st.RouteTun = "norvale0";
  // The index must not be zero, or "if_index" would be left out and the order check below would
  // fail.
  st.RouteGW = Gateway{"eth0", A("192.0.2.1"), 7};
  st.ServerHadV4Default = true;
  std::string text = EncodeState(st);
  // The quotes are part of each search text, so "nat" cannot match inside "client_nat".
  const char* order[] = {"\"offer\"", "\"use\"", "\"nat\"", "\"client_nat\"", "\"routes\"",
                         "\"route_tun\"", "\"route_gw\"", "\"if_index\"", "\"server_had_v4_default\""};
  size_t last = 0;
  for (const char* k : order) {
    size_t at = text.find(k);
    // This has to stop the test: npos is the largest size_t and would pass the comparison below.
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  auto back = DecodeState(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, st);
}

// The refused rows each break one thing: a wrong type, an octet over 255, a prefix length over 32,
// text that is no address, a fraction, an array at the top and a missing closing brace.
TEST(StateJSON, Decoding) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"offer":true,"unknown":{"x":1}})", true},
      {R"({})", true},
      {R"({"offer":null,"routes":null,"nat":null})", true},
      {R"({"offer":"yes"})", false},
      {R"({"nat":{"plan":{"own":"100.64.0.300"}}})", false},
      {R"({"routes":[{"dst":"10.0.0.0/33","kind":"bypass"}]})", false},
      {R"({"route_gw":{"addr":"nope"}})", false},
      {R"({"route_gw":{"if_index":1.5}})", false},
      {R"([1,2])", false},
      {R"({"offer":true)", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeState(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
  }
}

TEST(StateFile, LoadAndSave) {
  TempDir dir;
  // "sub" does not exist yet, so the first load meets a missing folder and the save has to create
  // it.
  std::string path = (dir.path / "sub" / "exitnode.json").string();
  auto missing = LoadState(path);
  EXPECT_FALSE(missing.present);
  EXPECT_FALSE(missing.err);

  State st;
  st.Offer = true;
  st.Use = "100.64.0.9";
  ASSERT_FALSE(SaveState(path, st));
#if !defined(_WIN32)  // Windows keeps no modes
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
#endif
  auto loaded = LoadState(path);
  EXPECT_TRUE(loaded.present);
  EXPECT_FALSE(loaded.err);
  EXPECT_EQ(loaded.st, st);
  // Only the file itself is left in the folder.
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir.path / "sub")) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 1);

  // Undecodable: present, the error, an empty state.
  ASSERT_FALSE(base::WriteFile(path, std::string_view(R"({"offer":true,"use":"100.64.0.9","nat":{"plan":{"own":"x"}}})"), 0600));
  auto bad = LoadState(path);
  EXPECT_TRUE(bad.present);
  EXPECT_TRUE(bad.err);
  // "offer" and "use" were good in that text, yet neither may leak out of a failed load.
  EXPECT_EQ(bad.st, State{});

  // A folder in the file's place cannot be read: not present, the error.
  std::string asDir = (dir.path / "d").string();
  // The folder also serves the last check, where the rename onto it has to fail.
  fs::create_directories(asDir);
  auto unreadable = LoadState(asDir);
  EXPECT_FALSE(unreadable.present);
  EXPECT_TRUE(unreadable.err);
  // A failed rename leaves the old file untouched.
  EXPECT_TRUE(SaveState(asDir, st));
}

TEST(StateValidation, NamesAndPrefixesBeforeAnyCommand) {
  // Runs fn on an empty State and returns the result, so a row can set just the fields it is
  // about.
  auto with = [](auto fn) {
    State st;
    fn(st);
    return st;
  };
  // A plan that passes. The rows copy it and alter a field or two, so that a refusal can be traced
  // to that change.
  NATPlan good{"nft", "exit", "norvale0", "eth0", {P("100.64.0.0/10")}, Addr()};
  struct Case {
    const char* name;
    State st;
    bool ok;
  } cases[] = {
      {"empty", State{}, true},
      {"good nat", with([&](State& s) { s.NAT = NATState{good, "", "1"}; }), true},
      {"nft script name", with([&](State& s) { auto p = good; p.Tun = "x\";flush ruleset;\""; s.NAT = NATState{p, "", ""}; }), false},
      {"unknown backend", with([&](State& s) { auto p = good; p.Backend = "ipfw"; s.NAT = NATState{p, "", ""}; }), false},
      {"userspace plan still checked", with([&](State& s) { auto p = good; p.Backend = "userspace"; p.Uplink = "a b"; s.NAT = NATState{p, "", ""}; }), false},
      {"client without own", with([&](State& s) { auto p = good; p.Mode = "client"; s.ClientNAT = NATState{p, "", ""}; }), false},
      {"pf token", with([&](State& s) { auto p = good; p.Backend = "pf"; s.NAT = NATState{p, "1;x", ""}; }), false},
      {"prev forward", with([&](State& s) { s.NAT = NATState{good, "", "2"}; }), false},
      {"route kind", with([](State& s) { s.Routes = {{P("1.2.3.4/32"), "blackhole"}}; }), false},
      {"bypass v6", with([](State& s) { s.Routes = {{P("2001:db8::1/128"), "bypass"}}; }), false},
      {"reject v4", with([](State& s) { s.Routes = {{P("0.0.0.0/1"), "reject"}}; }), false},
      {"missing prefix", with([](State& s) { s.Routes = {{Prefix(), "tunnel"}}; }), false},
      {"good routes", with([](State& s) {
         // Each kind is paired with its right family, and the gateway index is 0, which must pass
         // as "not set".
         s.Routes = {{P("1.2.3.4/32"), "bypass"}, {P("0.0.0.0/1"), "tunnel"}, {P("::/1"), "reject"}};
         s.RouteTun = "norvale0";
         s.RouteGW = Gateway{"eth0", *base::netip::ParseAddr("192.0.2.1"), 0};
       }), true},
      {"route tun", with([](State& s) { s.RouteTun = "-o eth0 tun"; }), false},
      {"gateway interface", with([](State& s) { s.RouteGW.Interface = "eth0 metric"; }), false},
      {"gateway v6", with([](State& s) { s.RouteGW.Addr = *base::netip::ParseAddr("fe80::1"); }), false},
      {"use", with([](State& s) { s.Use = "exit.example"; }), false},
  };
  // No error means valid, hence the negation. The whole table runs as "linux".
  for (const auto& c : cases) EXPECT_EQ(!ValidateState(c.st, "linux"), c.ok) << c.name;
  // Windows keeps its alias with blanks.
  State win;
  // The same State is checked under both systems, so only the os argument can explain the
  // different results.
  win.RouteGW.Interface = "Ethernet 2";
  EXPECT_FALSE(ValidateState(win, "windows"));
  EXPECT_TRUE(ValidateState(win, "linux"));
}

TEST(Classes, IsInternet) {
  struct Case {
    const char* addr;
    bool internet;
  };
  const Case cases[] = {
      {"8.8.8.8", true}, {"::ffff:8.8.8.8", true}, {"100.128.0.1", true}, {"192.0.0.9", true}, {"192.0.0.10", true},
      {"198.20.0.1", true}, {"223.255.255.255", true},
      {"100.64.0.1", false}, {"100.127.255.255", false}, {"10.1.2.3", false}, {"169.254.1.1", false},
      {"255.255.255.255", false}, {"0.0.0.0", false}, {"0.1.2.3", false}, {"0.255.255.255", false},
      {"240.0.0.1", false}, {"192.0.0.1", false}, {"192.0.0.255", false}, {"198.18.0.1", false},
      {"198.19.255.255", false}, {"192.0.2.1", false}, {"198.51.100.7", false}, {"203.0.113.9", false},
      {"::ffff:198.19.0.1", false}, {"::ffff:203.0.113.9", false},
      // IPv6: only 2000::/3 is global unicast space.
      {"2001:4860::8888", true}, {"2a00:1450::1", true}, {"fd00::1", false}, {"fe80::1", false}, {"ff02::1", false},
      {"fec0::1", false}, {"feff::1", false}, {"::1", false}, {"::", false}, {"100::1", false}, {"4000::1", false},
      {"2001:db8::1", false}, {"3fff::1", false}, {"3fff:fff::1", false}, {"3fff:1000::1", true},
      {"2001:2::1", false}, {"2001:10::1", false}, {"2001:1ff::1", false}, {"2001:200::1", true},
      {"2001:1::1", true}, {"2001:1::4", false}, {"2001:3::1", true}, {"2001:4:112::1", true}, {"2001:4:113::1", false},
      {"2001:20::1", true},
      // NAT64, well-known and local-use: judged by the IPv4 inside.
      {"64:ff9b::8.8.8.8", true}, {"64:ff9b::10.0.0.1", false}, {"64:ff9b::192.168.1.1", false},
      {"64:ff9b::198.18.0.1", false}, {"64:ff9b:1::8.8.8.8", true}, {"64:ff9b:1::10.1.2.3", false},
      {"64:ff9b:1:1::8.8.8.8", false}, {"64:ff9b:2::8.8.8.8", false}, {"64:ff9b::1:8.8.8.8", false},
      // 6to4: the IPv4 in bits 16-47.
      {"2002:808:808::1", true}, {"2002:c0a8:101::1", false}, {"2002:a00:1::1", false}, {"2002:7f00:1::1", false},
      // Teredo: the server's IPv4 and the client's, stored inverted.
      {"2001:0:808:808::f7f7:f7f7", true}, {"2001:0:808:808::f5ff:fefe", false}, {"2001:0:a00:1::f7f7:f7f7", false},
      // IPv4-compatible and IPv4-translated forms.
      {"::8.8.8.8", true}, {"::10.0.0.1", false}, {"::127.0.0.1", false}, {"::ffff:0:8.8.8.8", true},
      {"::ffff:0:192.168.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInternet(A(c.addr)), c.internet) << c.addr;
  // An invalid address is not an internet address.
  EXPECT_FALSE(IsInternet(Addr()));
  // IPv4 on byte boundaries against the refused ranges, mapped and as 6to4 and NAT64.
  std::vector<base::netip::Prefix> refused;
  for (const char* p : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                        "192.0.0.0/24", "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24",
                        "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4"}) {
    refused.push_back(*base::netip::ParsePrefix(p));
  }
  for (int b0 = 0; b0 < 256; ++b0) {
    for (int b1 : {0, 15, 16, 17, 18, 19, 20, 31, 32, 51, 63, 64, 127, 128, 167, 168, 169, 253, 254, 255}) {
      for (int b2 : {0, 2, 100, 113, 255}) {
        const std::array<uint8_t, 4> v4 = {static_cast<uint8_t>(b0), static_cast<uint8_t>(b1), static_cast<uint8_t>(b2), 1};
        const auto a = base::netip::AddrFrom4(v4);
        // The expected answer comes from the prefix list alone, independent of IsInternet.
        const bool want = std::none_of(refused.begin(), refused.end(), [&](const auto& p) { return p.Contains(a); });
        EXPECT_EQ(IsInternet(a), want) << a.String();
        EXPECT_EQ(IsInternet(A("::ffff:" + a.String())), want) << a.String();
        EXPECT_EQ(IsInternet(A("64:ff9b::" + a.String())), want) << a.String();
        EXPECT_EQ(IsInternet(A(base::Sprintf("2002:%02x%02x:%02x%02x::1", b0, b1, b2, 1))), want) << a.String();
      }
    }
  }
}

TEST(Classes, PacketAddrs) {
  std::vector<uint8_t> v4(20, 0);
  // Version 4 and a header of 5 words, 20 bytes in all, which is the whole packet here.
  v4[0] = 0x45;
  // The source is in bytes 12 to 15 and the destination in 16 to 19; bytes not set stay 0, giving
  // 10.0.0.1.
  v4[12] = 10, v4[15] = 1, v4[16] = 8, v4[17] = 8, v4[18] = 8, v4[19] = 8;
  auto r = PacketAddrs(v4);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.src, A("10.0.0.1"));
  EXPECT_EQ(r.dst, A("8.8.8.8"));
  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  // In IPv6 the source takes bytes 8 to 23 and the destination 24 to 39, so the header needs all
  // 40 bytes.
  v6[8] = 0x20, v6[9] = 0x01, v6[23] = 1, v6[24] = 0xfe, v6[25] = 0x80, v6[39] = 2;
  r = PacketAddrs(v6);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.src, A("2001::1"));
  EXPECT_EQ(r.dst, A("fe80::2"));
  // Refused packets: an empty one, each header cut by one byte (19 and 39), and 40 bytes whose
  // first nibble, 5, is no IP version.
  struct Case {
    std::vector<uint8_t> pkt;
  } bad[] = {{{}}, {std::vector<uint8_t>(v4.begin(), v4.end() - 1)}, {std::vector<uint8_t>(v6.begin(), v6.end() - 1)},
             {std::vector<uint8_t>(40, 0x50)}};
  for (const auto& c : bad) EXPECT_FALSE(PacketAddrs(c.pkt).ok) << c.pkt.size();
}

// The rows also pin which reason wins. The first is both unlisted and not offering, and must
// report the unlisted peer. An offer of nullopt is not a refusal: it goes on to the stale check in
// the fourth row and to "pending" in the last.
TEST(Classes, NextPhase) {
  // Set well past the epoch, so that the default time point below is 1000000 seconds old, far over
  // the 200 second limit. The limit is inclusive: exactly 200s is still "active", one nanosecond
  // more is stale.
  auto now = std::chrono::system_clock::time_point{} + 1000000s;
  auto Z = std::chrono::system_clock::time_point{};
  struct Case {
    bool listed, direct;
    std::chrono::system_clock::time_point hs;
    std::optional<bool> offer;
    bool granted;
    const char* phase;
    const char* reason;
  } cases[] = {
      {false, true, now, false, true, "standby", "exit peer is offline or no longer in this network"},
      {true, true, now, false, true, "standby", "exit peer has not enabled exit-node (run `sudo rodiravo exit-node on` there)"},
      {true, false, now, true, true, "standby", "no direct path to the exit peer yet (relayed exit traffic needs hub support); routing normally"},
      {true, true, Z, std::nullopt, true, "standby", "direct path to the exit peer is stale; routing normally"},
      {true, true, now - 200s - 1ns, true, true, "standby", "direct path to the exit peer is stale; routing normally"},
      {true, true, now - 200s, true, true, "active", ""},
      {true, true, now, std::nullopt, false, "pending", "waiting for the exit peer to confirm"},
  };
  for (const auto& c : cases) {
    auto r = NextPhase(c.listed, c.direct, c.hs, c.offer, c.granted, now);
    EXPECT_EQ(r.phase, c.phase) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
  }
}

// What the runner does with a program's input, output and exit status is in
// host_linux_test.cpp (it runs sh).
TEST(Cmd, TextAndAMissingProgram) {
  // Without arguments there must be no trailing blank.
  EXPECT_EQ((Cmd{"nft", {}, ""}).String(), "nft");
  EXPECT_EQ((Cmd{"ip", {"route", "del", "1.2.3.4/32"}, ""}).String(), "ip route del 1.2.3.4/32");
  auto missing = ExecRunner(Cmd{"no-such-program-here", {"x"}, ""});
  // The message must start with the command's text and a colon. What follows is left open, and the
  // text is printed if the check fails.
  EXPECT_TRUE(base::HasPrefix(missing.err.Text(), "no-such-program-here x: ")) << missing.err.Text();
}

}  // namespace
}  // namespace rodiravo::exitnode
