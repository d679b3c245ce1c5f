#include "internal/platform/dns/dns.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <filesystem>
#include <functional>
#include <map>

#include "internal/base/files.hpp"
#include "internal/base/log.hpp"

namespace rodiravo::platform::dns {
namespace {

using Strings = std::vector<std::string>;

// Installs hooks for one test and puts the previous ones back.
template <class F>
Hooks hooksWith(F f) {
  // Only builds the value; nothing is installed until a HookScope takes it. Hooks that f does not
  // set keep their defaults.
  Hooks h;
  f(h);
  return h;
}

// Keeps the hooks that SetHooks returns and installs them again at the end of the scope, so nested
// scopes must end in reverse order. Declare it after the locals its lambdas capture by reference,
// so that the hooks are taken out before those locals are destroyed.
struct HookScope {
  explicit HookScope(Hooks h) : old(SetHooks(std::move(h))) {}
  ~HookScope() { SetHooks(old); }
  Hooks old;
};

TEST(NormalizeServers, Table) {
  struct Case {
    Strings in;
    Strings want;
    std::string err;
  } cases[] = {
      {{" 8.8.8.8", "", "8.8.8.8", "2001:4860:4860:0:0:0:0:8888"}, {"8.8.8.8", "2001:4860:4860::8888"}, ""},
      {{"::ffff:1.2.3.4", "1.2.3.4"}, {"1.2.3.4"}, ""},
      {{}, {}, ""},
      {{"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9"}, {}, "at most 4 DNS servers are supported"},
      {{"0.0.0.0"}, {}, "\"0.0.0.0\" is not a valid DNS server address"},
      {{"::"}, {}, "\"::\" is not a valid DNS server address"},
      {{" 224.0.0.1 "}, {}, "\"224.0.0.1\" is not a valid DNS server address"},
      {{"fe80::1%eth0"}, {}, "\"fe80::1%eth0\" is not a valid DNS server address"},
      {{"1.1.1.1:53"}, {}, "\"1.1.1.1:53\" is not a valid DNS server address"},
      {{"dns.example"}, {}, "\"dns.example\" is not a valid DNS server address"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeServers(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(ReadResolvNameservers, Table) {
  // File "a" has a commented-out entry and a nameserver line with no address, which both yield
  // nothing. File "b" shows that leading spaces and a trailing comment are accepted, while the
  // keyword is case-sensitive: the line starting with "Nameserver" is passed over.
  std::map<std::string, std::string> files = {
      {"a", "#nameserver 9.9.9.9\nnameserver 10.0.0.1\nnameserver\nsearch lan\n"},
      {"b", "  nameserver   10.0.0.2  # x\n\nnameserver bogus\nnameserver 10.0.0.2\nNameserver 1.1.1.1\n"
            "options ndots:1\n; nameserver 3.3.3.3"},
  };
  HookScope hs(hooksWith([&](Hooks& h) { h.readFile = [&](const std::string& p) -> base::Result<std::string> {
    auto it = files.find(p);
    if (it == files.end()) return base::Error::New("open " + p + ": no such file or directory");
    return it->second;
  }; }));
  EXPECT_EQ(readResolvNameservers("a"), Strings{"10.0.0.1"});
  // Unchecked words, order and duplicates kept.
  EXPECT_EQ(readResolvNameservers("b"), (Strings{"10.0.0.2", "bogus", "10.0.0.2"}));
  // A file that cannot be read gives an empty list; the caller sees no error.
  EXPECT_TRUE(readResolvNameservers("missing").empty());
}

TEST(ApplyTunnel, SkipsAndLogsOnceWithFallbacksAppended) {
  base::LogCapture logs;
  auto r1 = ApplyTunnel(base::Background(), {" 10.200.0.1", "1.1.1.1", ""});
  auto r2 = ApplyTunnel(base::Background(), {"10.200.0.1"});
  EXPECT_TRUE(r1.Skipped);
  EXPECT_FALSE(r1.Applied);
  EXPECT_EQ(r1.Method, "unsupported");
  EXPECT_EQ(r1.Servers, (Strings{"10.200.0.1", "1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(r2.Reason, "platform DNS adapter is not implemented yet");
  int n = 0;
  for (const auto& m : logs.Messages()) {
    if (m.find("DNS: tunnel DNS not written (platform DNS adapter is not implemented yet)") != std::string::npos) n++;
  }
  EXPECT_LE(n, 1);  // another test of this process may have logged it first
  // The calls above have already used up this reason's one log line, so the function answers
  // false.
  EXPECT_FALSE(logTunnelSkipOnce("platform DNS adapter is not implemented yet"));
  // A cancelled context takes precedence over the unsupported answer: the reason is the context's
  // error, and it is logged as a failure with its own message.
  auto [c, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r3 = ApplyTunnel(c, {"10.200.0.1"});
  EXPECT_TRUE(r3.Skipped);
  EXPECT_EQ(r3.Reason, "context canceled");
  EXPECT_TRUE(logs.Contains("DNS: tunnel DNS apply failed: context canceled"));
}

TEST(Bootstrap, WorkingFailingAndTimedOutLookups) {
  Strings asked;
  // The lookup hook captures this by reference and reads it on each call, so assigning it switches
  // the resolver's behaviour without installing new hooks.
  std::string mode;
  Settings st;
  st.bootstrapName = "resolver.test";
  // With no file at this path there are no resolv.conf servers to probe, so a failed host lookup
  // goes on to the bootstrap name.
  st.resolvConf = "/nonexistent";
  auto old = SetSettings(st);
  HookScope hs(hooksWith([&](Hooks& h) { h.lookup = [&](const base::Context& ctx, const std::string& host) -> base::Result<Strings> {
                  asked.push_back(host);
                  if (mode == "ok") return Strings{"192.0.2.1"};
                  if (mode == "hang") {
                    // Blocks until the context ends, like a resolver that never answers. It
                    // returns only because EnsureBootstrap passes on a context that follows the
                    // caller's deadline.
                    ctx.Done().Wait();
                    return ctx.Err();
                  }
                  return base::Error::New("lookup " + host + ": no such host");
                };
                h.lookupWithServer = [](const base::Context&, const std::string&,
                                       const std::string&) -> base::Result<Strings> {
                  return base::Error::New("unreachable");
                }; }));
  base::LogCapture logs;
  mode = "ok";
  auto r = EnsureBootstrap(base::Background());
  EXPECT_EQ(r.Method, "system-resolver");
  EXPECT_EQ(r.Reason, "resolver already works");
  EXPECT_FALSE(r.Skipped);
  EXPECT_EQ(asked, Strings{"resolver.test"});
  EXPECT_TRUE(logs.Messages().empty());

  mode = "fail";
  r = EnsureBootstrap(base::Background());
  EXPECT_TRUE(r.Skipped);
  // The fallback servers are reported even though nothing was applied.
  EXPECT_EQ(r.Servers, (Strings{"1.1.1.1", "8.8.8.8"}));
  EXPECT_TRUE(logs.Contains("DNS: bootstrap DNS apply skipped (platform DNS adapter is not implemented yet)"));
  // A blank host is the plain bootstrap.
  asked.clear();
  r = EnsureBootstrapHost(base::Background(), "  ");
  EXPECT_EQ(asked, Strings{"resolver.test"});

  // A given host that fails, with no reachable resolver, falls back to the bootstrap.
  asked.clear();
  r = EnsureBootstrapHost(base::Background(), " hub.test ");
  // The order matters: the trimmed host is tried first, and the bootstrap name only after it
  // failed.
  EXPECT_EQ(asked, (Strings{"hub.test", "resolver.test"}));

  mode = "hang";
  auto [c, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  r = EnsureBootstrap(c);  // the caller's shorter deadline stands in for the 5 s
  cancel();
  EXPECT_TRUE(r.Skipped);
  EXPECT_EQ(r.Reason, "context deadline exceeded");
  EXPECT_TRUE(logs.Contains("DNS: bootstrap DNS apply failed: context deadline exceeded"));
  // The hooks are put back by HookScope, but settings have no such guard. The checks above are
  // EXPECTs, which carry on after a failure, so a failed check does not skip this line.
  SetSettings(old);
}

// Windows: the PowerShell and native steps over a stand-in host.
struct WinHost {
  // Scripts in the order they were run, so tests can check both the text and the sequence.
  Strings scripts;
  std::map<std::string, std::string> answers;  // script -> output
  // Interface guid, flags and server text of the native calls, filled by the test that installs
  // setInterfaceDnsSettings.
  std::vector<std::tuple<std::string, int, std::string>> settingsCalls;
  int flushes = 0;
  // Declared last so that it is built after the members the lambda uses and destroyed before them.
  // The lambda holds this, so a WinHost must stay where it was created.
  HookScope hooks{hooksWith([this](Hooks& h) { h.run = [this](const base::Context&, const std::string& in, const std::string& program,
                                 const Strings& args) -> base::Result<std::string> {
    EXPECT_EQ(in, "");
    EXPECT_EQ(program, "powershell.exe");
    EXPECT_EQ(Strings(args.begin(), args.end() - 1), (Strings{"-NoProfile", "-NonInteractive", "-Command"}));
    scripts.push_back(args.back());
    auto it = answers.find(args.back());
    // A script without a listed answer succeeds with empty output. This stands for a host with no
    // default route, and lets the Set commands pass without an entry of their own.
    if (it == answers.end()) return std::string();
    return it->second;
  }; })};
};

// Must match the script the code runs character for character, because WinHost uses the text as
// its map key.
const std::string kIfIndex =
    "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object -Property RouteMetric | Select-Object -First 1)"
    ".ifIndex";

TEST(WindowsDNS, PowerShellPath) {
  WinHost h;
  // None of the native functions are set, which sends the code down the PowerShell path.
  WindowsNative none;
  auto st = WindowsReadControl(base::Background(), none);
  EXPECT_FALSE(st.Supported);
  EXPECT_EQ(st.Method, "windows-dnsclient");
  EXPECT_EQ(st.Reason, "no default route adapter");

  // The space and the CRLF around the number must be stripped, since the scripts below contain the
  // bare 12.
  h.answers[kIfIndex] = " 12\r\n";
  h.answers["(Get-DnsClientServerAddress -InterfaceIndex 12).ServerAddresses"] = "192.168.1.1\r\nfd00::1\r\n";
  h.answers["$g=(Get-NetAdapter -InterfaceIndex 12).InterfaceGuid; (Get-ItemProperty -Path "
            "('HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\'+$g)).NameServer"] =
      "1.1.1.1, 9.9.9.9\r\n";
  // Effective comes from Get-DnsClientServerAddress, and Servers from the registry NameServer
  // value, split at its comma. Having entries there is what makes the setup Manual.
  st = WindowsReadControl(base::Background(), none);
  EXPECT_TRUE(st.Supported);
  EXPECT_TRUE(st.Manual);
  EXPECT_EQ(st.Effective, (Strings{"192.168.1.1", "fd00::1"}));
  EXPECT_EQ(st.Servers, (Strings{"1.1.1.1", "9.9.9.9"}));

  h.scripts.clear();
  ASSERT_FALSE(WindowsSetServers(base::Background(), none, {"1.1.1.1", "2606:4700:4700::1111"}));
  ASSERT_FALSE(WindowsSetServers(base::Background(), none, {}));
  // The adapter index is looked up again for each set call, so a changed default route is picked
  // up. An empty server list turns into a reset.
  EXPECT_EQ(h.scripts, (Strings{kIfIndex,
                                "Set-DnsClientServerAddress -InterfaceIndex 12 -ServerAddresses "
                                "@('1.1.1.1','2606:4700:4700::1111')",
                                kIfIndex, "Set-DnsClientServerAddress -InterfaceIndex 12 -ResetServerAddresses"}));
  // An index of 0 counts as no adapter, the same as empty output.
  h.answers[kIfIndex] = "0";
  EXPECT_EQ(WindowsSetServers(base::Background(), none, {"1.1.1.1"}).Text(), "no default route adapter");
  // Inside a single-quoted PowerShell string a quote is written by doubling it.
  EXPECT_EQ(psQuote("it's"), "'it''s'");
}

TEST(WindowsDNS, NativePath) {
  WinHost h;
  const std::string guid = "{0D1C2B3A-4F5E-6D7C-8B9A-0F1E2D3C4B5A}";
  WindowsNative n;
  // Adapter 1 is down and adapter 2 has no gateway, so neither is chosen despite the metric of 1.
  // Adapters 3 and 4 tie at 25, and the first listed wins even though the other has more gateways.
  n.adapters = [&]() -> base::Result<std::vector<Adapter>> {
    return std::vector<Adapter>{{1, "{down}", false, 1, 1, {}},
                                {2, "{nogw}", true, 0, 1, {}},
                                {3, guid, true, 1, 25, {"192.168.1.1"}},
                                {4, "{tie}", true, 2, 25, {"10.0.0.1"}}};
  };
  // IPv4 servers are kept under Tcpip and IPv6 servers under Tcpip6, both by adapter guid.
  // ReadControl joins them with IPv4 first and splits values at commas.
  n.registryNameServer = [&](const std::string& key) -> Strings {
    if (key == "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\" + guid) return {"fd00::53"};
    if (key == "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + guid) return {"1.1.1.1,9.9.9.9"};
    return {};
  };
  n.setInterfaceDnsSettings = [&](const std::string& g, int flags, const std::string& text) {
    h.settingsCalls.emplace_back(g, flags, text);
    return text == "fail6" ? 87 : 0;
  };
  n.flushResolverCache = [&] { h.flushes++; };

  auto st = WindowsReadControl(base::Background(), n);
  EXPECT_TRUE(st.Supported);
  EXPECT_EQ(st.Effective, Strings{"192.168.1.1"});  // lowest metric, first on a tie
  EXPECT_EQ(st.Servers, (Strings{"1.1.1.1", "9.9.9.9", "fd00::53"}));

  ASSERT_FALSE(WindowsSetServers(base::Background(), n, {"1.1.1.1", "2606:4700:4700::1111"}));
  ASSERT_FALSE(WindowsSetServers(base::Background(), n, {}));
  using C = std::tuple<std::string, int, std::string>;
  // Each set makes two calls, IPv4 with flags 2 and then IPv6 with flags 3. The empty list sends
  // empty text to both families, which clears them.
  EXPECT_EQ(h.settingsCalls, (std::vector<C>{C{guid, 2, "1.1.1.1"}, C{guid, 3, "2606:4700:4700::1111"},
                                             C{guid, 2, ""}, C{guid, 3, ""}}));
  // One flush for each successful set, not one for each family.
  EXPECT_EQ(h.flushes, 2);
  EXPECT_TRUE(h.scripts.empty());  // no PowerShell when the native call exists

  // Here the IPv4 call succeeds and the IPv6 call fails. The error is returned, the flush is left
  // out, so the count stays at 2, and PowerShell is not tried as a second way.
  n.setInterfaceDnsSettings = [&](const std::string&, int flags, const std::string&) { return flags == 3 ? 87 : 0; };
  EXPECT_EQ(WindowsSetServers(base::Background(), n, {"1.1.1.1"}).Text(), "Windows error 87");
  EXPECT_EQ(h.flushes, 2);
  EXPECT_TRUE(h.scripts.empty());
}

// The IP Helper as Windows answers GetAdaptersAddresses: a buffer of 64-bit
// IP_ADAPTER_ADDRESSES_LH records linked by absolute pointers into it.
struct winAdapterImage {
  // The length is separate from addr so that a test can claim one that does not fit the address.
  struct Dns {
    uint16_t family;
    std::vector<uint8_t> addr;  // 4 or 16 bytes
    int32_t len;                // iSockaddrLength
  };
  struct Ad {
    uint32_t ifIndex;
    std::string name;
    bool up;
    int gateways;
    uint32_t metric;
    std::vector<Dns> dns;
  };
  std::vector<Ad> ads;
  bool loopDns = false;       // the last DNS record points at itself
  bool nextOutside = false;   // the last adapter's Next points outside the buffer
  size_t size() const { return 8192; }
  // Needs size() writable bytes at b. The pointers written are absolute, so the image is valid
  // only at this address and must be written again for another buffer. Within an adapter's
  // 1024-byte slot the record comes first, the name is at 400, gateways start at 464 in steps of
  // 32, and DNS records follow, each with its socket address 32 bytes after it.
  void write(uint8_t* b) const {
    // Zeroing leaves unset pointers null, which is how the lists end, and removes edits made to an
    // earlier image in the same buffer.
    std::memset(b, 0, size());
    const uintptr_t base = reinterpret_cast<uintptr_t>(b);
    auto put64 = [&](size_t o, uint64_t v) { std::memcpy(b + o, &v, 8); };
    auto put32 = [&](size_t o, uint32_t v) { std::memcpy(b + o, &v, 4); };
    size_t at = 0;
    // Worked out ahead of the records because each one points at the start of the next.
    std::vector<size_t> starts;
    for (size_t i = 0; i < ads.size(); ++i) {
      starts.push_back(at);
      at += 1024;
    }
    for (size_t i = 0; i < ads.size(); ++i) {
      const auto& a = ads[i];
      const size_t o = starts[i];
      put32(o, 376);
      put32(o + 4, a.ifIndex);
      if (i + 1 < ads.size()) put64(o + 8, base + starts[i + 1]);
      if (i + 1 == ads.size() && nextOutside) put64(o + 8, base + size() + 64);
      size_t extra = o + 400;
      // Copies the terminating zero as well. The name has 64 bytes before the first gateway, so it
      // can be at most 63 characters long.
      std::memcpy(b + extra, a.name.c_str(), a.name.size() + 1);
      put64(o + 16, base + extra);
      extra += 64;
      put32(o + 104, a.up ? 1 : 2);
      put32(o + 216, a.metric);
      size_t prev = 0;
      for (int g = 0; g < a.gateways; ++g) {
        const size_t r = extra;
        extra += 32;
        // The first record is linked from the adapter's list head at 208, later ones from the Next
        // of the record before. Zero can mean "none yet" because these records start at 464 or
        // later. Their own Length field stays zero.
        if (prev) put64(prev + 8, base + r); else put64(o + 208, base + r);
        prev = r;
      }
      prev = 0;
      for (const auto& d : a.dns) {
        const size_t r = extra, sa = extra + 32;
        extra += 32 + 32;
        uint8_t* p = b + sa;
        std::memcpy(p, &d.family, 2);
        // The address follows the socket address layout: offset 4 for IPv4, 8 for IPv6. The choice
        // goes by address size and not by family, so the entry with family 99 is still well formed
        // apart from its family.
        std::memcpy(p + (d.addr.size() == 4 ? 4 : 8), d.addr.data(), d.addr.size());
        put64(r + 16, base + sa);
        put32(r + 24, static_cast<uint32_t>(d.len));
        if (prev) put64(prev + 8, base + r); else put64(o + 48, base + r);
        prev = r;
      }
      if (loopDns && prev) put64(prev + 8, base + prev);
    }
  }
};

// The adapter list grows its buffer as the call asks, at most three calls;
// the records' pointers are followed only inside the buffer; the chosen
// adapter's DNS servers reach ReadControl.
TEST(WindowsDNS, AdapterListOverTheIPHelper) {
  const std::vector<uint8_t> v4 = {192, 168, 1, 1}, v4b = {10, 0, 0, 53};
  const std::vector<uint8_t> v6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
  winAdapterImage img;
  // Adapter 9 must win: its metric 5 beats 25, and adapter 11 is down. Of its five DNS entries
  // only the first two count, as the others have an unknown family or a length too short for their
  // family (8 for IPv4, 16 for IPv6).
  img.ads = {{7, "{guid-a}", true, 1, 25, {{2, v4, 16}}},
             {9, "{guid-b}", true, 2, 5,
              {{2, v4b, 16}, {23, v6, 28}, {99, v4, 16}, {2, v4, 8}, {23, v6, 16}}},
             {11, "{down}", false, 1, 1, {{2, v4, 16}}}};
  struct Case {
    const char* name;
    std::vector<uint32_t> wantSizes;  // sizes the calls ask for, in order
    uint32_t rc;                      // the answer once the buffer is large enough
    std::string want;                 // the chosen adapter's name, or the error
  } cases[] = {
      {"fits at once", {}, 0, "{guid-b}"},
      {"grows once", {20000}, 0, "{guid-b}"},
      {"grows twice", {20000, 30000}, 0, "{guid-b}"},
      {"keeps growing", {20000, 30000, 40000}, 0, "adapter list kept growing"},
      {"other failure", {}, 87, "GetAdaptersAddresses: Windows error 87"},
      {"no adapters", {}, 232, "no default route adapter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> given;
    IPHelper h;
    h.getAdaptersAddresses = [&](uint32_t family, uint32_t flags, uint8_t* buf, uint32_t* size) -> uint32_t {
      EXPECT_EQ(family, 0u);
      EXPECT_EQ(flags, 0x80u);
      // The records hold 64-bit pointers, so the buffer has to be aligned to 8 bytes.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 8, 0u);
      given.push_back(*size);
      // For as long as the case lists sizes, the call answers 111 and puts the size it wants in
      // *size; the reader is expected to come back with a buffer of that size.
      if (given.size() <= c.wantSizes.size()) {
        *size = c.wantSizes[given.size() - 1];
        return 111;
      }
      if (c.rc) return c.rc;
      img.write(buf);
      return 0;
    };
    auto list = readAdapterList(h);
    // A read error is carried into the same result as a failed choice, so one comparison covers
    // both.
    auto chosen = list ? chooseDefaultAdapter(*list) : base::Result<Adapter>(list.error());
    EXPECT_EQ(chosen ? chosen->name : chosen.error().Text(), c.want);
    // The first buffer is 15000 bytes, then come the sizes asked for, up to three calls. "keeps
    // growing" therefore offers 15000, 20000 and 30000; the 40000 asked for by the third call is
    // never tried.
    std::vector<uint32_t> wantGiven = {15000};
    for (size_t i = 0; i < c.wantSizes.size() && wantGiven.size() < 3; ++i) wantGiven.push_back(c.wantSizes[i]);
    EXPECT_EQ(given, wantGiven);
    if (chosen) {
      EXPECT_EQ(chosen->ifIndex, 9);
      EXPECT_EQ(chosen->gateways, 2);
      EXPECT_EQ(chosen->dnsServers, (Strings{"10.0.0.53", "fd00::53"})) << "short and foreign entries skipped";
    }
  }

  // Hostile records: a DNS list that loops and a Next outside the buffer end the walk.
  img.loopDns = true;
  img.nextOutside = true;
  // A vector of 64-bit words gives the image the alignment its pointers need.
  std::vector<uint64_t> words(img.size() / 8);
  img.write(reinterpret_cast<uint8_t*>(words.data()));
  const auto* image = reinterpret_cast<const uint8_t*>(words.data());
  const auto imageBase = reinterpret_cast<uintptr_t>(image);
  auto got = parseAdapterAddresses(std::span<const uint8_t>(image, img.size()), imageBase);
  ASSERT_EQ(got.size(), 3u);
  // The last adapter's only DNS record points at itself and is still read once. Its bad Next ends
  // the walk without losing the three adapters already found.
  EXPECT_EQ(got[2].dnsServers, Strings{"192.168.1.1"});
  // A buffer too short for one record holds none.
  EXPECT_TRUE(parseAdapterAddresses(std::span<const uint8_t>(image, 100), imageBase).empty());

  // Through ReadControl: the chosen adapter's servers are the effective ones.
  img.loopDns = img.nextOutside = false;
  // Succeeds on the first call, as the 8192-byte image fits the 15000 bytes offered first.
  IPHelper h;
  h.getAdaptersAddresses = [&](uint32_t, uint32_t, uint8_t* buf, uint32_t*) -> uint32_t {
    img.write(buf);
    return 0;
  };
  WindowsNative n;
  n.adapters = [&] { return readAdapterList(h); };
  n.registryNameServer = [](const std::string&) { return Strings{}; };
  auto st = WindowsReadControl(base::Background(), n);
  EXPECT_TRUE(st.Supported);
  EXPECT_EQ(st.Effective, (Strings{"10.0.0.53", "fd00::53"}));
}

// Windows lays a list's records side by side, each as long as its Length: a
// Next into a record already read (itself, an earlier one, part way into
// one), or a record too short or running past the buffer, ends that list,
// so a list never holds more records than its buffer has room for.
TEST(WindowsDNS, AdapterChainsEndAtARecordAlreadyRead) {
  winAdapterImage img;
  img.ads = {{1, "A", true, 2, 1, {}}, {2, "B", true, 1, 1, {}}, {3, "C", true, 1, 1, {}}};
  constexpr size_t kSlot = 1024, kLen = 376;  // the image's record spacing and Length
  // Follows from the image layout: A's slot starts at 0, and its name at 400 takes 64 bytes. The
  // second gateway is then at 496.
  constexpr size_t kGw = 464;                 // A's two gateway records, side by side
  std::vector<uint64_t> words(img.size() / 8);
  auto* b = reinterpret_cast<uint8_t*>(words.data());
  const uint64_t base = reinterpret_cast<uintptr_t>(b);
  // With n = 4 this copies the low half of v, which relies on a little-endian host.
  auto put = [&](size_t off, uint64_t v, size_t n) { std::memcpy(b + off, &v, n); };
  // Points the Next at `from` to `at`, where a record of `len` bytes (0: as written) begins.
  auto link = [&](size_t from, size_t at, uint32_t len) {
    // Returns the edit instead of making it, because the image is written afresh before each case
    // and would wipe out earlier changes.
    return [=, &put] {
      if (len != 0) put(at, len, 4);
      put(from + 8, base + at, 8);
    };
  };
  // A covers bytes 0 to 375, so a Next to 120 or 360 lands inside it and only A is read. A record
  // at 924 with length 232 would reach 1156, past B's start at 1024, so the list ends after B. One
  // at 7892 with length 376 would end at 8268, beyond the 8192-byte buffer. A Length of 200 is
  // refused, while 232 is enough. The gateway edits cut A's gateway list and leave the adapter
  // list whole.
  struct Case {
    const char* name;
    std::function<void()> edit;
    Strings want;
    int gatewaysOfA = 2;
  } cases[] = {
      {"whole list", [] {}, {"A", "B", "C"}},
      {"to itself", link(kSlot, kSlot, 0), {"A", "B"}},
      {"back to the first", link(2 * kSlot, 0, 0), {"A", "B", "C"}},
      {"inside the record before", link(0, 120, 232), {"A"}},
      {"from inside the record before into the next", link(0, kLen - 16, 232), {"A"}},
      {"inside an earlier record", link(kSlot, 40, 232), {"A", "B"}},
      {"running into the record just read", link(kSlot, kSlot - 100, 232), {"A", "B"}},
      {"past the buffer", link(0, img.size(), 0), {"A"}},
      {"a record running past the buffer", link(kSlot, img.size() - 300, 376), {"A", "B"}},
      {"a Length short of the fields read", [&] { put(kSlot, 200, 4); }, {"A"}},
      {"a Length past the buffer", [&] { put(2 * kSlot, 1u << 30, 4); }, {"A", "B"}},
      {"a gateway into the one before", link(kGw + 32, kGw + 16, 0), {"A", "B", "C"}, 2},
      {"a gateway to itself", link(kGw + 32, kGw + 32, 0), {"A", "B", "C"}, 2},
  };
  for (const auto& c : cases) {
    img.write(b);
    c.edit();
    Strings got;
    int gateways = 0;
    for (const auto& a : parseAdapterAddresses(std::span<const uint8_t>(b, img.size()), base)) {
      got.push_back(a.name);
      if (a.name == "A") gateways = a.gateways;
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(gateways, c.gatewaysOfA) << c.name;
  }

  // The platforms reader's fuzz find: records of 232 bytes 16 apart, each
  // pointing at the next, read as 28 adapters from 676 bytes.
  std::vector<uint64_t> packedWords(85);
  std::span<uint8_t> packed(reinterpret_cast<uint8_t*>(packedWords.data()), 676);
  const uint64_t packedBase = reinterpret_cast<uintptr_t>(packed.data());
  // Starts run from 0 to 432, since 432 + 232 = 664 still fits in 676, and the last Next is null.
  // The second record starts at 16, inside the first one's 232 bytes, so just one adapter is
  // expected.
  for (size_t off = 0; off + 232 <= packed.size(); off += 16) {
    const uint32_t len = 232;
    const uint64_t next = off + 16 + 232 <= packed.size() ? packedBase + off + 16 : 0;
    std::memcpy(packed.data() + off, &len, 4);
    std::memcpy(packed.data() + off + 8, &next, 8);
  }
  EXPECT_EQ(parseAdapterAddresses(packed, packedBase).size(), 1u);

  // However large the buffer, a list is cut after 4096 records.
  constexpr size_t kGateways = 4100;
  std::vector<uint64_t> longWords((1024 + 32 * kGateways) / 8);
  auto* l = reinterpret_cast<uint8_t*>(longWords.data());
  const uint64_t longBase = reinterpret_cast<uintptr_t>(l);
  const uint32_t len = 376;
  std::memcpy(l, &len, 4);
  // The gateway records lie side by side from byte 1024 without overlapping and inside the buffer,
  // so the record limit is the only thing that can stop the walk before 4100.
  for (size_t g = 0; g < kGateways; ++g) {
    const uint64_t at = longBase + 1024 + 32 * g;
    std::memcpy(l + (g == 0 ? 208 : 1024 + 32 * (g - 1) + 8), &at, 8);
  }
  auto cut = parseAdapterAddresses(std::span<const uint8_t>(l, longWords.size() * 8), longBase);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].gateways, 4096);
}

}  // namespace
}  // namespace rodiravo::platform::dns
