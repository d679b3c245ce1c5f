/*
 * Checks the exact scripts and error texts without starting PowerShell. Host stands in for the
 * machine: it records each run, answers with a preset result and looks long paths up in a map. The
 * tests act on the firewall it makes, then decode the recorded argument and compare the script as
 * plain text.
 */
#include "internal/platform/firewall/firewall.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/encoding.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::platform::firewall {
namespace {

struct Call {
  std::string program;
  std::vector<std::string> args;
};

// Decodes -EncodedCommand back to UTF-8 (basic plane only, as the scripts are).
std::string decodeScript(const std::string& b64) {
  auto bytes = base::Base64Decode(b64);
  EXPECT_TRUE(bytes);
  std::string out;
  // Two bytes make one unit, low byte first; the bound leaves out an odd byte at the end.
  for (size_t i = 0; i + 1 < bytes.value().size(); i += 2) {
    char16_t u = static_cast<char16_t>(bytes.value()[i] | (bytes.value()[i + 1] << 8));
    base::AppendRune(out, u);
  }
  return out;
}

// The callbacks that make() installs hold a pointer to this object, so it must outlive the
// firewall and stay where it is.
struct Host {
  std::vector<Call> calls;
  // The answer to each run, a success unless a test sets it before the call.
  base::Result<base::CommandOutput> next = base::CommandOutput{};
  std::map<std::u16string, std::u16string> longNames;

  std::shared_ptr<Firewall> make(std::string systemRoot = "C:\\Windows") {
    WindowsHost h;
    h.run = [this](const base::Context&, const std::string& p, const std::vector<std::string>& a,
                   const base::CommandOptions& o) -> base::Result<base::CommandOutput> {
      EXPECT_TRUE(o.merge_stderr);
      calls.push_back({p, a});
      return next;
    };
    h.getLongPathName = [this](const std::u16string& p) -> base::Result<std::u16string> {
      auto it = longNames.find(p);
      // A path that is not in the map fails, which leads AllowApp to its fallback.
      if (it == longNames.end()) return base::Error::New("The system cannot find the file specified.");
      return it->second;
    };
    h.systemRoot = std::move(systemRoot);
    return NewWindows(std::move(h));
  }
  // The encoded script is the sixth argument, after five fixed ones. at() throws when the run was
  // never made, so a missing call fails the test instead of reading past the end.
  std::string script(size_t i = 0) { return decodeScript(calls.at(i).args.at(5)); }
};

// The expected texts are written out and not built from the header's constants, so a changed rule
// name or preamble makes the tests fail.
const std::string kPre = "$ErrorActionPreference = 'Stop'\n$ProgressPreference = 'SilentlyContinue'\n";
const std::string kRemoveApp =
    "Get-NetFirewallRule -Name 'Norvale-rodiravo' -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n"
    "Get-NetFirewallRule -DisplayName 'Norvale (rodiravo)' -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n";
const std::string kRemoveOverlay =
    "Get-NetFirewallRule -Name 'Norvale-overlay' -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n"
    "Get-NetFirewallRule -DisplayName 'Norvale overlay network' -ErrorAction SilentlyContinue | "
    "Remove-NetFirewallRule\n";

TEST(WindowsFirewall, AllowAppWritesTheLongPathWithQuotesDoubled) {
  Host h;
  h.longNames[u"C:\\PROGRA~1\\NORVAL~1\\RODIRA~1.EXE"] = u"C:\\Program Files\\Norvale's\\rodiravo.exe";
  auto fw = h.make();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(fw->AllowApp("C:\\PROGRA~1\\NORVAL~1\\RODIRA~1.EXE"));
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.calls[0].program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(std::vector<std::string>(h.calls[0].args.begin(), h.calls[0].args.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-EncodedCommand"}));
  // Shows the whole script in order: preamble, removal by both names, the new rule, exit. The
  // apostrophe in the folder name appears twice.
  EXPECT_EQ(h.script(), kPre + kRemoveApp +
                            "New-NetFirewallRule -Name 'Norvale-rodiravo' -DisplayName 'Norvale (rodiravo)' "
                            "-Description 'Direct peer-to-peer connections for Norvale' -Direction Inbound "
                            "-Action Allow -Profile Any -Enabled True -Protocol UDP -Program "
                            "'C:\\Program Files\\Norvale''s\\rodiravo.exe' | Out-Null\nexit 0\n");
  // A path Windows does not know is written unchanged.
  ASSERT_FALSE(fw->AllowApp("D:\\gone\\x.exe"));
  EXPECT_NE(h.script(1).find("-Program 'D:\\gone\\x.exe' | Out-Null\n"), std::string::npos);
}

TEST(WindowsFirewall, AllowOverlayAddressesWithoutLengths) {
  Host h;
  auto fw = h.make();
  // Nothing valid: no process at all.
  ASSERT_FALSE(fw->AllowOverlay({}));
  // None of these parses as a prefix: the first has no length, the second is no address, and the
  // third asks for more than the 128 bits of IPv6.
  ASSERT_FALSE(fw->AllowOverlay({"10.200.0.5", "bogus", "fd00::/129"}));
  EXPECT_TRUE(h.calls.empty());
  // The bad entry in the middle is dropped and the other two stay in order. The second address
  // comes out in its shortest form, fd00:1::5.
  ASSERT_FALSE(fw->AllowOverlay({"10.200.0.5/16", "nope", "fd00:1:0::5/64"}));
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.script(), kPre + kRemoveOverlay +
                            "New-NetFirewallRule -Name 'Norvale-overlay' -DisplayName 'Norvale overlay network' "
                            "-Description 'Traffic from Norvale peers over the tunnel' -Direction Inbound "
                            "-Action Allow -Profile Any -Enabled True -Protocol Any -LocalAddress "
                            "@('10.200.0.5','fd00:1::5') | Out-Null\nexit 0\n");
}

TEST(WindowsFirewall, RemoveBothInOneScriptAndFailureText) {
  Host h;
  // With an empty root the path begins at System32, without a leading backslash.
  auto fw = h.make("");
  ASSERT_FALSE(fw->Remove());
  EXPECT_EQ(h.calls[0].program, "System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  // A single run removes both rules, the app rule first, and the preamble and exit appear just
  // once.
  EXPECT_EQ(h.script(), kPre + kRemoveApp + kRemoveOverlay + "exit 0\n");

  base::CommandOutput out;
  out.exit_code = 1;
  out.stdout_text = "\r\n  New-NetFirewallRule : Access is denied.\r\n";
  // The payload carries the exit code and output, so the message is built from them and the
  // surrounding blank space is trimmed away.
  h.next = base::Error::WithPayload("powershell: exit status 1", out);
  auto err = fw->AllowApp("x.exe");
  EXPECT_EQ(err.Text(), "windows firewall: exit status 1: New-NetFirewallRule : Access is denied.");
  // Without a payload the error's own text is used, and nothing follows the last colon.
  h.next = base::Error::New("exec: not found");
  EXPECT_EQ(fw->Remove().Text(), "windows firewall: exec: not found: ");
}

TEST(WindowsFirewall, EncodingIsUTF16LittleEndianBase64) {
  // "A" is the unit 0041, stored as bytes 41 00.
  EXPECT_EQ(EncodeCommand("A"), "QQA=");
  // Two bytes of UTF-8 become one unit, stored as E9 00.
  EXPECT_EQ(EncodeCommand("\xC3\xA9"), "6QA=");             // U+00E9
  // The surrogates are stored as 3D D8 00 DE, each with its low byte first.
  EXPECT_EQ(EncodeCommand("\xF0\x9F\x98\x80"), "PdgA3g==");  // U+1F600 as D83D DE00
  // FF cannot occur in UTF-8, so the strict conversion refuses the text.
  EXPECT_FALSE(ToUTF16("bad\xFF"));
}

// Expects the Linux build's Default(), where each call succeeds whatever it is given.
TEST(LinuxFirewall, DoesNothing) {
  auto fw = Default();
  EXPECT_FALSE(fw->AllowApp("/usr/bin/rodiravo"));
  EXPECT_FALSE(fw->AllowOverlay({"10.200.0.5/16"}));
  EXPECT_FALSE(fw->Remove());
}

}  // namespace
}  // namespace rodiravo::platform::firewall
