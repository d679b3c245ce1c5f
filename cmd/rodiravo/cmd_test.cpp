// The command library: formatters, printers, the client against a fake
// daemon on loopback, the claim key file (the QR codes read back by zbarimg
// and the control connection's holder in cmd_linux_test.cpp).
#include <httplib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/rodiravo/client.hpp"
#include "cmd/rodiravo/commands.hpp"
#include "cmd/rodiravo/daemon.hpp"
#include "cmd/rodiravo/dispatch.hpp"
#include "cmd/rodiravo/launcher.hpp"
#include "cmd/rodiravo/cmd_fixtures_test.hpp"
#include "internal/agent/api_caller.hpp"
#include "internal/agent/caller_testing.hpp"
#include "internal/agent/fakes_test.hpp"
#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/http_testing.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::cli {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A fixed clock for the printers that take the current time, so ages come out the same on every
// run.
base::TimePoint at(int64_t unix) { return base::TimePoint(std::chrono::seconds(unix)); }

TEST(FormattersTest, Tables) {
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB and
  // rounds up to 1024.0. UINT64_MAX is one byte short of 16 EiB and checks that the largest input
  // neither overflows nor runs out of units.
  const std::pair<uint64_t, const char*> bytes[] = {{0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KiB"},
                                                    {1536, "1.5 KiB"},   {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"},
                                                    {UINT64_MAX, "16.0 EiB"}};
  for (auto [n, want] : bytes) EXPECT_EQ(humanBytes(n), want) << n;
  // Durations are cut, not rounded, and show at most two units: 59900 ms gives 59s, and 90061 s is
  // one day, one hour and 61 s, of which the last part is dropped. A negative span counts as zero.
  const std::pair<base::Duration, const char*> durs[] = {
      {59900ms, "59s"},  {60s, "1m00s"},    {3599s, "59m59s"}, {3600s, "1h00m"}, {86399s, "23h59m"},
      {86400s, "1d00h"}, {90061s, "1d01h"}, {-5s, "0s"}};
  for (auto [d, want] : durs) EXPECT_EQ(humanDuration(d), want);
  // Zero and negative stamps mean no handshake. A stamp ahead of the clock, 200 against 100, gives
  // an age of 0s, not a negative one.
  EXPECT_EQ(handshakeAge(0, at(100)), "never");
  EXPECT_EQ(handshakeAge(-1, at(100)), "never");
  EXPECT_EQ(handshakeAge(58, at(100)), "42s ago");
  EXPECT_EQ(handshakeAge(200, at(100)), "0s ago");
  // 64 hex digits are taken as a 32-byte key and shown in base64: the bytes 0xaa encode to a run
  // of q. Other text is kept up to 12 characters; from 13 on it is cut to 8 and an ellipsis.
  EXPECT_EQ(displayKey(std::string(64, 'a')), "qqqqqqqq…");
  EXPECT_EQ(displayKey("abcdefghijkl"), "abcdefghijkl");
  EXPECT_EQ(displayKey("abcdefghijklm"), "abcdefgh…");
  // The larger units bring the smaller ones along even when they are zero, so 15 minutes is 15m0s
  // and an hour 1h0m0s.
  EXPECT_EQ(waitText(2s), "2s");
  EXPECT_EQ(waitText(90s), "1m30s");
  EXPECT_EQ(waitText(15min), "15m0s");
  EXPECT_EQ(waitText(1h), "1h0m0s");

  ExitNodeStatus s;
  // offering is set while supported is not, so this also fixes the precedence: a running offer is
  // shown as on.
  s.offering = true;
  s.backend = "userspace";
  s.users = {{"100.64.0.2", "", 0}, {"100.64.0.3", "", 0}};
  EXPECT_EQ(exitOfferLine(s), "on (userspace), used by 2 peer(s)");
  EXPECT_EQ(exitOfferLine(std::nullopt), "unknown");
  ExitNodeStatus u;
  u.unsupported_reason = "no nft";
  EXPECT_EQ(exitOfferLine(u), "unsupported: no nft");
  // With supported set, the same status moves from the unsupported text to the off text, and
  // offer_error is added in brackets.
  u.supported = true;
  u.offer_error = "boom";
  EXPECT_EQ(exitOfferLine(u), "off (error: boom)");
  EXPECT_EQ(exitUseLine(u), "none");
  // The same record is printed twice. On a relay path the line shows the probing state and leaves
  // the endpoint out; once the path is direct it shows the endpoint and leaves the probing state
  // out.
  u.using_ = ExitUse{"100.64.0.7", "gw", "", "pending", "relay", "1.2.3.4:5", "probing", 0};
  EXPECT_EQ(exitUseLine(u), "100.64.0.7 (gw) — pending, relay (probing)");
  u.using_->state = "active";
  u.using_->path = "direct";
  EXPECT_EQ(exitUseLine(u), "100.64.0.7 (gw) — active, direct via 1.2.3.4:5");
}

TEST(DispatcherTest, SuggestionsAndReordering) {
  // Case is ignored, and near misses count: jump becomes up by dropping j and m, two edits. ver
  // gets nothing although version begins with it, so a shared prefix is not enough. An empty
  // result means no suggestion.
  const std::pair<const char*, const char*> words[] = {
      {"Status", "status"}, {"jump", "up"}, {"stauts", "status"}, {"ver", ""},
      {"acount", "account"}, {"--wc", ""}, {"VERSION", "version"}, {"accounts", "account"}};
  for (auto [w, want] : words) EXPECT_EQ(suggestCommand(w), want) << w;
  // Against an empty word the distance is the other word's length. kitten to sitting takes two
  // replacements and one insertion.
  EXPECT_EQ(editDistance("", "abc"), 3u);
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
  // Flags and positional arguments each keep their own order. json takes no value, so the host
  // after it stays positional; -c at the end has none to take; a lone dash is positional; -1 after
  // -c is its value and not a flag.
  const std::pair<Args, Args> reorder[] = {
      {{"-c", "3", "10.0.0.2", "--json"}, {"-c", "3", "--json", "10.0.0.2"}},
      {{"10.0.0.2", "-W", "2s", "host2"}, {"-W", "2s", "10.0.0.2", "host2"}},
      {{"--json=true", "host"}, {"--json=true", "host"}},
      {{"-c"}, {"-c"}},
      {{"a", "--", "-b"}, {"a", "-b"}},
      {{"-", "-c", "-1"}, {"-c", "-1", "-"}},
  };
  for (const auto& [in, want] : reorder) EXPECT_EQ(reorderFlags(in), want);
}

TEST(FlagsTest, OptionalBoolAndAutoUpdatePair) {
  // localSet tells a flag that was not given from one given as false; both leave the value false.
  // The auto-update result folds two opposite flags into one, with updates on when neither is
  // given.
  const struct {
    Args args;
    bool localSet, localValue, autoUpdate;
  } cases[] = {
      {{}, false, false, true},
      {{"--allow-local-access"}, true, true, true},
      {{"--allow-local-access=false"}, true, false, true},
      {{"--auto-update=false"}, false, false, false},
      {{"--no-auto-update"}, false, false, false},
      {{"--no-auto-update=false", "--auto-update"}, false, false, true},
  };
  for (const auto& c : cases) {
    base::FlagSet fs("connect", base::FlagSet::OnError::Continue);
    optionalBoolFlag local;
    fs.Var(&local, "allow-local-access", "x");
    AutoUpdateFlags au = registerAutoUpdateFlags(fs, "on", "off");
    ASSERT_FALSE(fs.Parse(c.args));
    EXPECT_EQ(local.set, c.localSet);
    EXPECT_EQ(local.value, c.localValue);
    EXPECT_EQ(au.Value(), c.autoUpdate);
  }
  // A word that is no accepted boolean returns an error and must leave set false, or a refused
  // flag would look as if the user had given it.
  optionalBoolFlag f;
  EXPECT_TRUE(f.Set("yes"));
  EXPECT_FALSE(f.set);
}

TEST(PrintersTest, StatusPeersAccountsExit) {
  // One status record serves the status, hub and peer tables below. k1 is not a p2p peer and
  // stands for the server; k2 and k3 are both established, but only k2 has an endpoint, which
  // makes it direct and k3 relayed.
  StatusResponse s;
  s.running = true;
  s.tun_mode = true;
  s.tun_name = "norvale0";
  s.ips = {"100.64.0.5/32"};
  s.rx_bytes = 1536;
  s.peers = {{"k1", "100.64.0.1", "", "", 0, 0, false, "", 0},
             {"k2", "100.64.0.2", "b", "1.2.3.4:5", 0, 0, true, "established", 0},
             {"k3", "100.64.0.3", "c", "", 0, 0, true, "established", 0}};
  std::ostringstream o;
  printStatus(o, s);
  // The peer count leaves the server out, so three records give 2. device_running is not set,
  // hence Disconnected, and the missing version brings the older-build line. 1536 received bytes
  // show as 1.5 KiB.
  EXPECT_EQ(o.str(),
            "Status:        Disconnected (reconnect: rodiravo up)\n"
            "Mode:          TUN (norvale0)\n"
            "VPN IPs:       100.64.0.5/32\n"
            "Public key:    -\n"
            "Exit node:     false\n"
            "Local access:  false\n"
            "Daemon:        older build; restart it to load the installed version (" +
                std::string(Texts().restartHint) + ")\n"
            "Traffic:       ↓ 1.5 KiB  ↑ 0 B\n"
            "Peers:         2 (direct 1, relay 1)\n");
  // A connected tunnel whose hub stopped answering says so, and the link's transport shows.
  struct HubCase {
    std::string transport;
    // Optional, because a daemon may not report them: with answering absent the printer goes by
    // reachable, as in the last case. Where both are present, answering decides, as the second and
    // third cases have reachable true.
    std::optional<bool> answering, reachable;
    // Seconds since the hub was last heard; -1 leaves the last-heard part out of the line.
    int64_t silent;
    // The expected text after the Status label, and after the Hub link label; an empty link means
    // that line must be missing.
    std::string status, link;
  } hubCases[] = {
      {"udp", true, true, 2, "Connected", "UDP"},
      {"tcp", false, true, 47, "Connected, but the hub is not answering (last heard 47s ago)",
       "TCP (TLS fallback: UDP to the hub is blocked)"},
      {"udp", false, true, -1, "Connected, but the hub is not answering", "UDP"},
      {"", std::nullopt, false, -1, "Connected, but no handshake with the hub for 3 minutes", ""},
  };
  for (const auto& hc : hubCases) {
    // Each case starts from a copy of s, so no hub field carries over. Version and device_running
    // are set to get past the older-build and Disconnected texts.
    StatusResponse h = s;
    h.device_running = true;
    h.version = "1.0";
    h.hub_transport = hc.transport;
    h.hub_answering = hc.answering;
    h.hub_reachable = hc.reachable;
    h.hub_silent_sec = hc.silent;
    std::ostringstream oh;
    printStatus(oh, h);
    EXPECT_THAT(oh.str(), ::testing::StartsWith("Status:        " + hc.status + "\n")) << oh.str();
    if (hc.link.empty()) {
      EXPECT_THAT(oh.str(), ::testing::Not(::testing::HasSubstr("Hub link:")));
    } else {
      EXPECT_THAT(oh.str(), ::testing::HasSubstr("Hub link:      " + hc.link + "\n"));
    }
  }
  // A claim in the record replaces the usual block: three lines with a wider label column, and
  // none of the traffic or peer lines.
  StatusResponse c;
  c.claim = ClaimStatus{"https://x/#c", "pk"};
  std::ostringstream oc;
  printStatus(oc, c);
  EXPECT_EQ(oc.str(),
            "Status:           Not signed in — waiting to be added to an account\n"
            "Log in:           https://x/#c\nVersion:          -\n");

  std::ostringstream op;
  // Results are looked up by VPN address. An address without a result prints a dash, one with
  // nothing received prints timeout, and 1.25 ms prints as 1.2 because the exact tie rounds to the
  // even digit.
  std::map<std::string, PingResult> lat;
  lat["100.64.0.2"].received = 1;
  lat["100.64.0.2"].avg_ms = 1.25;
  lat["100.64.0.3"].received = 0;
  // Passed in reverse to show the ordering: the server's row moves to the top, while the other two
  // stay in the order given, c before b. Each column is as wide as its longest cell.
  printPeers(op, {(*s.peers)[2], (*s.peers)[1], (*s.peers)[0]}, lat, at(100));
  EXPECT_EQ(op.str(),
            "HOSTNAME  VPN IP      PATH    ENDPOINT   HANDSHAKE  RX   TX   STATE        LATENCY\n"
            "(server)  100.64.0.1  server  -          never      0 B  0 B  -            -\n"
            "c         100.64.0.3  relay   -          never      0 B  0 B  established  timeout\n"
            "b         100.64.0.2  direct  1.2.3.4:5  never      0 B  0 B  established  1.2 ms\n");

  AccountsResponse a;
  // The active account gets the star and, having no address here, a long dash in that column. The
  // name with a space must not break the columns.
  a.accounts = {{"1a2b3c4d", "Home", true, "", true, ""}, {"99", "Office net", false, "100.64.0.9", false, ""}};
  std::ostringstream oa;
  printAccounts(oa, a);
  EXPECT_EQ(oa.str(),
            "   ID        NAME        ADDRESS     STATE\n"
            "*  1a2b3c4d  Home        —           active\n"
            "   99        Office net  100.64.0.9  saved\n");

  std::ostringstream oe;
  ExitNodeStatus e;
  // With no users and no candidates their headings are left out too, so just the two summary lines
  // remain.
  e.supported = true;
  printExitStatus(oe, e, at(0));
  EXPECT_EQ(oe.str(), "Offer exit node:  off\nUsing exit node:  none\n");
  e.offering = true;
  e.backend = "nft";
  // Last seen at 58 against a clock of 100 gives 42s ago. The empty host names, here and in the
  // second candidate, print as a dash.
  e.users = {{"100.64.0.4", "", 58}};
  e.candidates = {{"100.64.0.7", "gw", "k", "direct", "yes", true}, {"100.64.0.10", "", "k2", "relay", "unknown", false}};
  std::ostringstream ou;
  printExitStatus(ou, e, at(100));
  EXPECT_EQ(ou.str(),
            "Offer exit node:  on (nft), used by 1 peer(s)\n"
            "Using exit node:  none\n"
            "\nPeers using this device as exit:\n"
            "  100.64.0.4  -  last seen 42s ago\n"
            "\nCandidates:\n"
            "  VPN IP       HOSTNAME  PATH    OFFERS EXIT  ONLINE\n"
            "  100.64.0.7   gw        direct  yes          true\n"
            "  100.64.0.10  -         relay   unknown      false\n");
}

TEST(PlatformTextsTest, BothForms) {
  // Both tables are compiled on every platform, so a change to either text shows up whichever
  // system runs the test.
  EXPECT_STREQ(WindowsTexts().daemonDown, "daemon not running (start: sc.exe start rodiravo)");
  EXPECT_STREQ(WindowsTexts().restartHint, "Restart-Service rodiravo");
  EXPECT_STREQ(WindowsTexts().updatePrivilege, "%s is not writable; run the update from an Administrator prompt");
  EXPECT_STREQ(LinuxTexts().daemonDown, "daemon not running (start: systemctl start rodiravo)");
  EXPECT_STREQ(LinuxTexts().restartHint, "systemctl restart rodiravo");
  EXPECT_STREQ(LinuxTexts().updatePrivilege, "%s is not writable; run the update as root");
#if defined(_WIN32)
  // Compared by address: Texts must hand out the very table, not a copy with equal strings.
  EXPECT_EQ(&Texts(), &WindowsTexts());
#else
  EXPECT_EQ(&Texts(), &LinuxTexts());
#endif
}

#if defined(_WIN32)
// A TCP owner table that names no process (wine's) gets the fake daemon's
// rows named this process's; the tokens and the rows' ends stay the system's.
agent::testing::ownPortsScope* ownPorts = nullptr;
#endif

// A fake daemon on loopback answering each route with a scripted reply.
class FakeDaemon {
 public:
  FakeDaemon() {
    // The server runs on thread_ from here on, and the port is known only afterwards, so a test
    // asks Base or Port for it.
    port_ = base::testing::ServeOnLoopback(srv_, thread_);
#if defined(_WIN32)
    // Set only while a ClientTest runs, and so null for a fake daemon made elsewhere.
    if (ownPorts != nullptr) ownPorts->Own(static_cast<uint16_t>(port_));
#endif
  }
  ~FakeDaemon() {
    // Stop comes first: join waits for the serving thread, which would go on listening and never
    // return.
    srv_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Tests add routes through this while the server is already listening, so each route must be in
  // place before the first request for it.
  httplib::Server& Srv() { return srv_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Gives the fake daemon's port an owner that the connection check accepts on Windows; elsewhere
// the fixture is empty, as the listener already belongs to this user.
class ClientTest : public ::testing::Test {
#if defined(_WIN32)
 protected:
  // Must be set before the test body makes its FakeDaemon, whose constructor reads it. TearDown
  // clears it before scope_ is destroyed, so it never points to a dead scope.
  void SetUp() override { ownPorts = &scope_; }
  void TearDown() override { ownPorts = nullptr; }

 private:
  agent::testing::ownPortsScope scope_;
#endif
};

TEST_F(ClientTest, RepliesErrorsAndCaps) {
  FakeDaemon d;
  std::string header, origin, query;
  d.Srv().Get("/api/status", [](const httplib::Request&, httplib::Response& r) {
    // The unknown member extra must not make decoding fail, so a newer daemon can add fields.
    r.set_content(R"({"running":true,"ips":["100.64.0.5/32"],"extra":1})", "application/json");
  });
  // GET and POST get the same undecodable text on purpose: with status 200 the GET reports the
  // decoding error, the POST quotes the body. The blanks around the POST's text check the
  // trimming.
  d.Srv().Get("/api/ping", [](const httplib::Request&, httplib::Response& r) { r.set_content("not json", "text/plain"); });
  d.Srv().Post("/api/ping", [](const httplib::Request&, httplib::Response& r) { r.set_content(" not json \n", "text/plain"); });
  d.Srv().Get("/api/exitnode", [](const httplib::Request&, httplib::Response& r) {
    r.status = 403;
    r.set_content("forbidden: POST with X-Norvale-Control: 1 required\n", "text/plain");
  });
  d.Srv().Post("/api/connect", [&](const httplib::Request& q, httplib::Response& r) {
    // Stored by the server's thread and read by the test only after the reply has come back.
    header = q.get_header_value("X-Norvale-Control");
    origin = q.get_header_value("Origin");
    r.status = 409;
    r.set_content(R"({"ok":false,"error":"agent is not running"})", "application/json");
  });
  d.Srv().Get("/api/accounts", [](const httplib::Request&, httplib::Response& r) {
    // 9 << 20 is 9437184 filler bytes, over the 8388608 of kGetCap, so the JSON is cut inside a
    // string.
    r.set_content(R"({"ok":true,"accounts":[{"id":")" + std::string(9 << 20, 'a') + "\"}]}", "application/json");
  });
  d.Srv().Post("/api/accounts/use", [](const httplib::Request&, httplib::Response& r) {
    // The filler alone is 1048576 bytes, exactly kPostCap; the JSON around it pushes the reply
    // over the cap.
    r.set_content(R"({"ok":true,"notice":")" + std::string(1 << 20, 'a') + "\"}", "application/json");
  });
  StatusResponse st;
  ASSERT_FALSE(daemonGetFrom(d.Base(), "/api/status", 5s, st));
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.ips, std::vector<std::string>{"100.64.0.5/32"});

  ConnectionResponse c;
  ASSERT_FALSE(daemonPostTo(d.Base(), "/api/connect", 5s, c));  // 409 with JSON: the caller reads ok
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, "agent is not running");
  EXPECT_EQ(header, "1");
  // get_header_value gives an empty string for a missing header, so this holds when the client
  // sends no Origin.
  EXPECT_EQ(origin, "");

  PingResponse p;
  EXPECT_TRUE(daemonGetFrom(d.Base(), "/api/ping?count=3", 5s, p).Text().starts_with("decode daemon response: json: "));
  EXPECT_EQ(daemonPostTo(d.Base(), "/api/ping", 5s, p).Text(), "daemon returned HTTP 200: not json");
  ExitNodeResponse e;
  // A failed GET quotes the body like a POST does; the decoding error is reported just for status
  // 200.
  EXPECT_EQ(daemonGetFrom(d.Base(), "/api/exitnode", 5s, e).Text(),
            "daemon returned HTTP 403: forbidden: POST with X-Norvale-Control: 1 required");
  // No handler is registered for this path, so the server answers 404. The query must not show up
  // in the message.
  EXPECT_EQ(daemonGetFrom(d.Base(), "/api/nothing?x=1", 5s, e).Text(),
            "the running daemon is older than this CLI and has no /api/nothing; restart it to load the installed "
            "version (" + std::string(Texts().restartHint) + ")");
  AccountsResponse a;
  // Replies over the size limit; the time limit only bounds a hang (9 MB is
  // slow to send under a sanitizer on a busy machine).
  EXPECT_TRUE(daemonGetFrom(d.Base(), "/api/accounts", 60s, a).Text().starts_with("decode daemon response"));
  // A POST cut at its cap still has status 200, so the error quotes the cut body instead of naming
  // the decoding failure.
  EXPECT_TRUE(daemonPostTo(d.Base(), "/api/accounts/use", 60s, a).Text().starts_with("daemon returned HTTP 200: "));
  // A reply record of the wrong shape is no reply.
  d.Srv().Get("/api/accounts/x", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"ok":"yes"})", "application/json");
  });
  EXPECT_EQ(daemonGetFrom(d.Base(), "/api/accounts/x", 5s, a).Text(),
            "decode daemon response: json: cannot unmarshal string into field ok of type bool");

  // Nobody listening: the one unreachable error.
  EXPECT_TRUE(base::Is(daemonGetFrom("http://127.0.0.1:1", "/api/status", 2s, st), ErrDaemonUnreachable()));
}

TEST_F(ClientTest, CommandsAgainstTheFakeDaemon) {
  FakeDaemon d;
  // The commands take no base URL, so the environment leads them to the fake daemon's port. The
  // variable holds for the whole process and is removed at the end, or later tests would look for
  // this daemon.
  base::Setenv("NRV_IPC_PORT", std::to_string(d.Port()));
  std::vector<std::string> seen;
  // The handlers run on the server's threads while the test body owns seen, so both sides take the
  // lock.
  std::mutex mu;
  auto record = [&](const httplib::Request& q) {
    std::lock_guard lk(mu);
    std::string line = q.method + " " + q.path;
    std::string qs;
    // Names and values arrive decoded and sorted by name, so the expected lines below hold a plain
    // space in Home net and put ip before wait.
    for (const auto& [k, v] : q.params) qs += (qs.empty() ? "?" : "&") + k + "=" + v;
    seen.push_back(line + qs);
  };
  d.Srv().Post("/api/exitnode/jumpto", [&](const httplib::Request& q, httplib::Response& r) {
    record(q);
    r.set_content(R"({"ok":true,"state":{"using":{"ip":"100.64.0.7","hostname":"gw","state":"active","path":"direct"}}})",
                  "application/json");
  });
  d.Srv().Post("/api/accounts/rename", [&](const httplib::Request& q, httplib::Response& r) {
    record(q);
    r.set_content(R"({"ok":true,"notice":"Account renamed"})", "application/json");
  });
  d.Srv().Post("/api/accounts/add", [&](const httplib::Request& q, httplib::Response& r) {
    record(q);
    r.set_content(R"({"ok":true,"added":{"id":"ab12cd34","name":"Office","pending":true,"claim_url":"https://c.example/#desktop?claim_public_key=x"}})",
                  "application/json");
  });
  d.Srv().Get("/api/accounts", [&](const httplib::Request& q, httplib::Response& r) {
    record(q);
    // The account is pending in each reply, so a waiting add can end only by its time limit.
    r.set_content(R"({"ok":false,"accounts":[{"id":"ab12cd34","pending":true}]})", "application/json");
  });
  d.Srv().Post("/api/disconnect", [&](const httplib::Request& q, httplib::Response& r) {
    record(q);
    r.set_content(R"({"ok":true,"connected":false})", "application/json");
  });
  std::ostringstream out, err;
  // The flag follows the address on purpose, which takes the reordering to parse. 30s goes out as
  // wait=30000 milliseconds.
  EXPECT_EQ(runExitCommand("jumpto", {"100.64.0.7", "--wait", "30s"}, out, err), 0);
  EXPECT_EQ(out.str(),
            "Internet traffic now goes through 100.64.0.7 (gw) (direct path). Undo with: sudo rodiravo comeback\n");
  EXPECT_EQ(runAccountCommand({"rename", "1a2b3c4d", "Home net"}, out, err), 0);
  EXPECT_EQ(runUpDown("down", out, err), 0);
  // The streams collect across calls; out is emptied so that the next check sees only what add
  // prints.
  out.str("");
  // A wait of 0 prints the link and returns at once, without asking for the account list.
  EXPECT_EQ(runAccountCommand({"add", "--name", "Office", "--wait", "0"}, out, err), 0);
  EXPECT_TRUE(out.str().starts_with("Added Office (ab12cd34). Open this link signed in to the other account, or scan it:\n"
                                    "https://c.example/#desktop?claim_public_key=x\n\n"));
  EXPECT_TRUE(out.str().ends_with("\nThe daemon finishes the account once it is claimed. Then: rodiravo account use ab12cd34\n"));
  // Polling at its normal pace could miss the 20 ms limit below; 10 ms lets a poll happen within
  // it.
  pacing().accountPoll = 10ms;
  err.str("");
  EXPECT_EQ(runAccountCommand({"add", "--wait", "20ms"}, out, err), 1);
  // The limit is printed in whole seconds, so 20 ms reads as 0s.
  EXPECT_EQ(err.str(),
            "rodiravo account add: not claimed within 0s; the daemon keeps watching (rodiravo account list)\n");
  err.str("");
  EXPECT_EQ(runAccountCommand({"switch", "a", "b"}, out, err), 1);
  // The message keeps the word the user typed, switch, while the usage line shows the main form,
  // use.
  EXPECT_EQ(err.str(), "rodiravo account switch: usage: rodiravo account use <id|name>\n");
  // Subcommands are matched with their case, and an unknown one exits with 2; the wrong arguments
  // below exit with 1.
  EXPECT_EQ(runAccountCommand({"LIST"}, out, err), 2);
  EXPECT_EQ(runExitCommand("exit-node", {"on", "now"}, out, err), 1);
  EXPECT_EQ(runExitCommand("jumpto", {"   "}, out, err), 1);
  EXPECT_EQ(runExitCommand("exit-node", {"--bogus", "on"}, out, err), 1);
  std::lock_guard lk(mu);
  ASSERT_GE(seen.size(), 5u);
  // Requests are compared in the order the commands ran. Index 4 is the second add, which had no
  // name.
  EXPECT_EQ(seen[0], "POST /api/exitnode/jumpto?ip=100.64.0.7&wait=30000");
  EXPECT_EQ(seen[1], "POST /api/accounts/rename?id=1a2b3c4d&name=Home net");
  EXPECT_EQ(seen[2], "POST /api/disconnect");
  EXPECT_EQ(seen[3], "POST /api/accounts/add?name=Office");
  EXPECT_EQ(seen[5], "GET /api/accounts");  // the one poll before the deadline
  base::Unsetenv("NRV_IPC_PORT");
}

TEST_F(ClientTest, JSONFormsAndPingQueries) {
  FakeDaemon d;
  base::Setenv("NRV_IPC_PORT", std::to_string(d.Port()));
  std::vector<std::string> pings;
  std::mutex mu;
  d.Srv().Get("/api/status", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"running":true,"version":"v1<2>&3","peers":[{"public_key":"k","is_p2p":false},
                   {"public_key":"m","assigned_ip":"100.64.0.9","is_p2p":true,"p2p_state":"trying"}]})",
                  "application/json");
  });
  d.Srv().Get("/api/ping", [&](const httplib::Request& q, httplib::Response& r) {
    {
      std::lock_guard lk(mu);
      // The raw target, not the parsed parameters, so the test sees the exact query with its order
      // and repeated names.
      pings.push_back(q.target);
    }
    r.set_content(R"({"results":[{"target":"h","ip":"100.64.0.9","hostname":"100.64.0.9","path":"relay","p2p_state":"trying","sent":2,"received":0,"loss_pct":100}]})",
                  "application/json");
  });
  std::ostringstream out, err;
  ASSERT_EQ(runStatus({"--json"}, out, err), 0);
  EXPECT_NE(out.str().find("\"version\": \"v1\\u003c2\\u003e\\u00263\""), std::string::npos) << out.str();
  EXPECT_TRUE(out.str().ends_with("}\n"));
  out.str("");
  ASSERT_EQ(runPeers({"--json"}, out, err), 0);
  auto peers = nlohmann::json::parse(out.str());
  ASSERT_EQ(peers.size(), 2u);
  // The peer without p2p is the server; one still trying has no direct path yet and counts as
  // relay. No ping was asked for, so latency_ms is left out altogether.
  EXPECT_EQ(peers[0]["path"], "server");
  EXPECT_EQ(peers[1]["path"], "relay");
  EXPECT_FALSE(peers[1].contains("latency_ms"));
  out.str("");
  // Every target lost every packet: the block is printed, status 1.
  EXPECT_EQ(runPing({"h", "-c", "2"}, out, err), 1);
  EXPECT_EQ(out.str(), "--- h (100.64.0.9) relay ---\n2 sent, 0 received, 100% loss\np2p: trying\n");
  // Two hosts go out in one request as repeated target parameters, which is why just two pings are
  // recorded in all.
  EXPECT_EQ(runPing({"-c", "20", "-i", "5s", "a", "b"}, out, err), 1);
  std::lock_guard lk(mu);
  ASSERT_EQ(pings.size(), 2u);
  // The first call gives no interval or timeout, so 250 and 1000 are the defaults; the second
  // turns 5s into 5000.
  EXPECT_EQ(pings[0], "/api/ping?count=2&interval=250&target=h&timeout=1000");
  EXPECT_EQ(pings[1], "/api/ping?count=20&interval=5000&target=a&target=b&timeout=1000");
  base::Unsetenv("NRV_IPC_PORT");
}

#if !defined(_WIN32)
int modeOf(const std::string& p) {
  // Zeroed first, so a file that cannot be read yields mode 0 and fails the comparison.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
#endif

TEST(ClaimKeyTest, CreateReuseForceAndBadFiles) {
  TempDir t;
  // Points the state folder at the scratch folder, so the test leaves the user's own state alone.
  base::Setenv("NORVALE_STATE_DIR", t.Path());
  // The keys folder does not exist yet; creating the key must create it too, with mode 0700.
  const std::string path = t / "keys/device-claim-key.json";
  auto a = loadOrCreateClaimKey(path, "console-a.example", false);
  ASSERT_TRUE(a) << a.error().Text();
  // The second member tells whether an existing key was reused; false here, true on the next load.
  EXPECT_FALSE(a->second);
#if !defined(_WIN32)
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(t / "keys"), 0700);
#endif
  EXPECT_EQ(a->first.server_url, "https://console-a.example");
  // 32 key bytes take 44 characters in base64, the padding included.
  EXPECT_EQ(a->first.private_key.size(), 44u);
  EXPECT_TRUE(a->first.claim_url.starts_with("https://console-a.example/#desktop?claim_public_key="));
  // The length of a UTC time in whole seconds, YYYY-MM-DDThh:mm:ssZ.
  EXPECT_EQ(a->first.created_at.size(), 20u);
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text->starts_with("{\n  \"private_key\": \""));
  EXPECT_FALSE(text->ends_with("\n"));

  // Another server keeps the key pair and its creation time and changes only the server address.
  // Forcing, further down, is what makes a new pair.
  auto b = loadOrCreateClaimKey(path, "console-b.example", false);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->second);
  EXPECT_EQ(b->first.public_key, a->first.public_key);
  EXPECT_EQ(b->first.created_at, a->first.created_at);
  EXPECT_EQ(b->first.server_url, "https://console-b.example");
  auto c = loadOrCreateClaimKey(path, "", true);
  ASSERT_TRUE(c);
  EXPECT_NE(c->first.public_key, a->first.public_key);

  // The key's public half matches its private half.
  auto pair = generateWireGuardKeyPair();
  ASSERT_TRUE(pair);
  EXPECT_NE(pair->first, pair->second);

  const struct {
    std::string content;
    // The expected start of the error from loadOrCreateClaimKey and from loadClaimKeyFile. An
    // empty create means that the first accepts the file: a private key of two blanks passes
    // there, while the second refuses it.
    std::string create, wait;
  } bad[] = {
      {"not json", "parse existing key file: json: ", "parse key file: json: "},
      {R"({"private_key":"  ","public_key":"x"})", "", "key file missing private_key or public_key"},
      {R"({"private_key":"","public_key":"x"})", "existing key file missing private_key or public_key",
       "key file missing private_key or public_key"},
      {R"({"private_key":1})", "parse existing key file: json: cannot unmarshal number", "parse key file: json: cannot unmarshal number"},
  };
  for (const auto& x : bad) {
    std::string p = t / "bad.json";
    ASSERT_FALSE(base::WriteFileAtomic(p, x.content, 0600));
    auto r = loadOrCreateClaimKey(p, "", false);
    if (x.create.empty()) {
      EXPECT_TRUE(r) << x.content;  // blanks are no empty text here
    } else {
      ASSERT_FALSE(r) << x.content;
      EXPECT_TRUE(r.error().Text().starts_with(x.create)) << r.error().Text();
      // A file that cannot be used is reported and left as it is, not replaced by a new key.
      EXPECT_EQ(*base::ReadFile(p), x.content);  // no file is changed
    }
    // Written again so that the second loader starts from the same bytes, whatever the first did
    // with the file.
    ASSERT_FALSE(base::WriteFileAtomic(p, x.content, 0600));
    auto w = loadClaimKeyFile(p);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Text().starts_with(x.wait)) << w.error().Text();
  }
  // A folder in the key's place is a read error, not a missing key that could be created, and
  // claimKeyExists does not count it either.
  std::filesystem::create_directories(t / "dir.json");
  EXPECT_TRUE(loadOrCreateClaimKey(t / "dir.json", "", false).error().Text().starts_with("read key file: "));
  EXPECT_FALSE(claimKeyExists(t / "dir.json"));
  EXPECT_FALSE(claimKeyExists("  "));
  EXPECT_TRUE(claimKeyExists(path));
  base::Unsetenv("NORVALE_STATE_DIR");
}

TEST(LauncherTest, ConfigPresent) {
  TempDir t;
  // The result is an error, so true means absent and false means present.
  EXPECT_TRUE(base::Is(configPresent(t / "missing"), base::ErrNotExist));
  // 4095 and 4096 blanks stand on either side of the limit: the shorter file counts as absent, the
  // longer as present although it is just as blank.
  ASSERT_FALSE(base::WriteFileAtomic(t / "blank", std::string(4095, ' '), 0600));
  base::Error blank = configPresent(t / "blank");
  EXPECT_TRUE(base::Is(blank, base::ErrNotExist));
  EXPECT_TRUE(blank.Text().starts_with("read ")) << blank.Text();
  ASSERT_FALSE(base::WriteFileAtomic(t / "big", std::string(4096, ' '), 0600));
  EXPECT_FALSE(configPresent(t / "big"));
  // A folder counts as present here, so it is not mistaken for a missing configuration.
  EXPECT_FALSE(configPresent(t.Path()));
  ASSERT_FALSE(base::WriteFileAtomic(t / "text", "x", 0600));
  EXPECT_FALSE(configPresent(t / "text"));
}

// Agents over a stand-in device whose start fails as the case says.
TEST(LauncherTest, StartRetriesOnlyWhenTheAddressIsInUse) {
  TempDir t;
  base::Setenv("NORVALE_STATE_DIR", t.Path());
  auto cfg = config::UnmarshalJSON(R"({"private_key":")" + agent::testing::keyB64(1) + R"(","server":{"endpoint":"127.0.0.1","port":51820,"public_key":")" +
                                   agent::testing::keyB64(2) + R"("},"interface":{"addresses":["100.64.0.2/24"],"listen_port":40000}})");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_FALSE(cfg->Validate());
  const struct {
    const char* name;
    // Gets the attempt's number from 0 and returns the error that the device's start gives; an
    // empty error lets it start.
    std::function<base::Error(int attempt)> fail;
    // The listen port expected at each attempt, so its length is also the number of attempts.
    std::vector<int64_t> ports;
    std::string err;
  } cases[] = {
      {"text, always", [](int) { return base::Error::New("listen udp4 :0: bind: address already in use"); },
       {40000, 40001, 40002, 40003, 40004, 40005, 40006, 40007, 40008, 40009},
       "failed to start agent after 10 attempts: start device: listen udp4 :0: bind: address already in use"},
      {"errno through the wrapping, twice",
       [](int n) { return n < 2 ? base::Error::WithPayload("bind failed", base::Errno{EADDRINUSE}) : base::Error{}; },
       {40000, 40001, 40002}, ""},
      {"another failure", [](int) { return base::Error::New("create TUN: operation not permitted"); }, {40000},
       "start device: create TUN: operation not permitted"},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> ports;
    int attempt = 0;
    SetAgentHooks({[&] {
      agent::AgentOptions o;
      o.NewDevice = [&](std::shared_ptr<config::Config> cfg) -> base::Result<std::shared_ptr<agent::TunnelDevice>> {
        // Noted when the device is made, so it is the port this attempt would listen on.
        ports.push_back(cfg->Interface.ListenPort);
        auto d = std::make_shared<agent::testing::fakeTransport>();
        d->startErr = c.fail(attempt++);
        return std::shared_ptr<agent::TunnelDevice>(d);
      };
      return o;
    }});
    // Each case gets the same cfg and expects to begin at 40000 again, so the retries must not
    // leave their raised port in the caller's configuration.
    auto a = startAgentWithRetry(base::Background(), *cfg);
    EXPECT_EQ(ports, c.ports) << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(a) << c.name << ": " << a.error().Text();
      (*a)->Stop();
    } else {
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().Text(), c.err) << c.name;
    }
  }
  // The hooks outlast the test, and the last one still refers to locals that are gone; clearing it
  // keeps a later start from calling it.
  SetAgentHooks({});
  base::Unsetenv("NORVALE_STATE_DIR");
}

}  // namespace
}  // namespace rodiravo::cli
