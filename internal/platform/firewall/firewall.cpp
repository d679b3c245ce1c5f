/*
 * Builds PowerShell scripts that delete and recreate two inbound rules, and runs them through the
 * host's command runner. Each change takes the same path: the script gets its preamble, is encoded
 * as base64 and goes to powershell.exe as one argument. Names, paths and addresses enter a script
 * through Quote. The Windows object keeps only its host between calls, and a second implementation
 * does nothing.
 */
#include "internal/platform/firewall/firewall.hpp"

#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::platform::firewall {

// A single-quoted PowerShell string expands no variables, and a quote inside it is written twice:
// it's becomes 'it''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Looks a rule up by name and then by display name, so one that matches only the second is removed
// too. SilentlyContinue overrides the preamble's Stop, which would otherwise make an absent rule
// an error.
std::string RemoveScript(const std::string& name, const std::string& displayName) {
  return base::Sprintf(
      "Get-NetFirewallRule -Name %s -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n"
      "Get-NetFirewallRule -DisplayName %s -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n",
      Quote(name), Quote(displayName));
}

// Stop makes a failing command end the script before "exit 0", so PowerShell reports a failure.
// Progress records are turned off to keep them out of the captured output. The script must end in
// a newline, or "exit 0" would join its last line.
std::string CompleteScript(const std::string& script) {
  return "$ErrorActionPreference = 'Stop'\n$ProgressPreference = 'SilentlyContinue'\n" + script + "exit 0\n";
}

static void appendUnit(std::u16string& out, char32_t r) {
  if (r >= 0x10000) {
    // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
    // DE00.
    r -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (r >> 10));
    out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
  } else {
    out += static_cast<char16_t>(r);
  }
}

base::Result<std::u16string> ToUTF16(const std::string& s) {
  std::u16string out;
  std::string_view rest = s;
  while (!rest.empty()) {
    auto d = base::DecodeRune(rest);
    // The width tells a decoding error from a real U+FFFD in the text, which takes three bytes.
    if (d.rune == 0xFFFD && d.width == 1) return base::Error::New("invalid UTF-8 text");
    appendUnit(out, d.rune);
    rest.remove_prefix(d.width);
  }
  return out;
}

// Unlike ToUTF16 this cannot fail: it encodes whatever rune DecodeRune gives for a bad byte.
std::string EncodeCommand(const std::string& script) {
  std::u16string units;
  std::string_view rest = script;
  while (!rest.empty()) {
    auto d = base::DecodeRune(rest);
    appendUnit(units, d.rune);
    rest.remove_prefix(d.width);
  }
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Low byte first, the order that -EncodedCommand expects.
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return base::Base64Encode(std::string_view(bytes));
}

std::string PowerShellPath(const std::string& systemRoot) {
  std::string p = systemRoot;
  for (const char* part : {"System32", "WindowsPowerShell", "v1.0", "powershell.exe"}) {
    // Adds a separator only where one is missing, so a root with or without a final backslash
    // gives the same path.
    if (!p.empty() && p.back() != '\\' && p.back() != '/') p += '\\';
    p += part;
  }
  return p;
}

std::vector<std::string> PowerShellArgs(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
          EncodeCommand(CompleteScript(script))};
}

namespace {

std::string fromUTF16(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char32_t r = s[i];
    // Joins a high and a low surrogate into one rune; an unpaired one goes on as it is.
    if (r >= 0xD800 && r < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      r = 0x10000 + ((r - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    }
    base::AppendRune(out, r);
  }
  return out;
}

// The longest answer that longPath accepts, in UTF-16 units and not in bytes.
constexpr size_t kLongPathUnits = 32768;

class windowsFirewall final : public Firewall {
 public:
  explicit windowsFirewall(WindowsHost host) : host_(std::move(host)) {}

  base::Error AllowApp(const std::string& executable) override {
    auto lp = longPath(executable);
    // When the long form cannot be found, the rule is still written, with the path as given.
    std::string path = lp ? lp.value() : executable;
    return replaceRule(kAppRuleName, kAppRuleDisplayName, kAppRuleDescription, "-Protocol UDP -Program " + Quote(path));
  }

  base::Error AllowOverlay(const std::vector<std::string>& prefixes) override {
    std::vector<std::string> quoted;
    for (const auto& s : prefixes) {
      auto p = base::netip::ParsePrefix(s);
      if (!p) continue;
      // Keeps the address and drops the prefix length, so the rule covers that one address and not
      // its network.
      quoted.push_back(Quote(p.value().Addr().String()));
    }
    if (quoted.empty()) return {};
    return replaceRule(kOverlayRuleName, kOverlayRuleDisplayName, kOverlayRuleDescription,
                       "-Protocol Any -LocalAddress @(" + base::Join(quoted, ",") + ")");
  }

  base::Error Remove() override {
    return powershell(RemoveScript(kAppRuleName, kAppRuleDisplayName) +
                      RemoveScript(kOverlayRuleName, kOverlayRuleDisplayName));
  }

 private:
  // Removal comes first because New-NetFirewallRule refuses a name that is already in use. Both
  // steps run in one script, and options goes in unquoted, so its values must be quoted already.
  base::Error replaceRule(const std::string& name, const std::string& displayName, const std::string& description,
                          const std::string& options) {
    return powershell(RemoveScript(name, displayName) +
                      base::Sprintf("New-NetFirewallRule -Name %s -DisplayName %s -Description %s -Direction Inbound "
                                    "-Action Allow -Profile Any -Enabled True %s | Out-Null\n",
                                    Quote(name), Quote(displayName), Quote(description), options));
  }

  base::Result<std::string> longPath(const std::string& path) {
    auto wide = ToUTF16(path);
    if (!wide) return wide.error();
    if (!host_.getLongPathName) return base::Errorf("long path of %s: %v", path, "not available");
    auto got = host_.getLongPathName(wide.value());
    if (!got) return base::Errorf("long path of %s: %v", path, got.error().Text());
    size_t n = got.value().size();
    if (n < 1 || n > kLongPathUnits) {
      return base::Errorf("long path of %s: %v", path, base::Sprintf("unexpected length %d", n));
    }
    return fromUTF16(got.value());
  }

  base::Error powershell(const std::string& script) {
    base::CommandOptions o;
    // PowerShell's error messages then arrive in stdout_text, where the failure text below takes
    // them from.
    o.merge_stderr = true;
    auto r = host_.run(base::Background(), PowerShellPath(host_.systemRoot), PowerShellArgs(script), o);
    if (r) return {};
    // Null when the error carries no command output, for example when the program did not start;
    // the message then ends with an empty text.
    const auto* out = base::As<base::CommandOutput>(r.error());
    std::string failure = r.error().Text();
    std::string text;
    if (out) {
      text = std::string(base::TrimSpace(out->stdout_text));
      if (out->exit_code > 0) failure = base::Sprintf("exit status %d", out->exit_code);
    }
    return base::Errorf("windows firewall: %v: %s", failure, text);
  }

  WindowsHost host_;
};

class noopFirewall final : public Firewall {
 public:
  base::Error AllowApp(const std::string&) override { return {}; }
  base::Error AllowOverlay(const std::vector<std::string>&) override { return {}; }
  base::Error Remove() override { return {}; }
};

}  // namespace

std::shared_ptr<Firewall> NewWindows(WindowsHost host) { return std::make_shared<windowsFirewall>(std::move(host)); }
std::shared_ptr<Firewall> NewNoop() { return std::make_shared<noopFirewall>(); }

}  // namespace rodiravo::platform::firewall
