// Inbound allow rules for the daemon's executable and the overlay addresses.
// Windows keeps them in the Defender Firewall (PowerShell scripts, built and
// tested here against a stand-in host); on Linux the layer does nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::platform::firewall {

inline constexpr const char* kAppRuleName = "Norvale-rodiravo";
inline constexpr const char* kAppRuleDisplayName = "Norvale (rodiravo)";
inline constexpr const char* kAppRuleDescription = "Direct peer-to-peer connections for Norvale";
inline constexpr const char* kOverlayRuleName = "Norvale-overlay";
inline constexpr const char* kOverlayRuleDisplayName = "Norvale overlay network";
inline constexpr const char* kOverlayRuleDescription = "Traffic from Norvale peers over the tunnel";

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Replaces the program rule (UDP to the executable's long path).
  virtual base::Error AllowApp(const std::string& executable) = 0;
  // Replaces the overlay rule; no valid prefix: nothing runs.
  virtual base::Error AllowOverlay(const std::vector<std::string>& prefixes) = 0;
  // Removes both rules; absent rules are no error.
  virtual base::Error Remove() = 0;
};

// What the Windows rules need of the host.
struct WindowsHost {
  base::CommandRunner run;
  // GetLongPathNameW: the long form of a path (UTF-16), or the failure.
  std::function<base::Result<std::u16string>(const std::u16string&)> getLongPathName;
  // %SystemRoot% (empty when unset).
  std::string systemRoot;
};

std::shared_ptr<Firewall> NewWindows(WindowsHost host);
// Windows: this host's calls, with the Windows folder as the root when
// %SystemRoot% is unset.
WindowsHost HostWindows();
std::shared_ptr<Firewall> NewNoop();
// This platform's rules: the Defender Firewall's on Windows, nothing to do on Linux.
std::shared_ptr<Firewall> Default();

// Script pieces, shared with the tests.
std::string Quote(const std::string& s);
std::string RemoveScript(const std::string& name, const std::string& displayName);
// The script with its preamble and "exit 0".
std::string CompleteScript(const std::string& script);
// UTF-16LE of the text, as standard base64 with padding.
std::string EncodeCommand(const std::string& script);
std::string PowerShellPath(const std::string& systemRoot);
std::vector<std::string> PowerShellArgs(const std::string& script);
// UTF-8 to UTF-16 (beyond the basic plane as surrogate pairs); invalid UTF-8 is an error.
base::Result<std::u16string> ToUTF16(const std::string& s);

}  // namespace rodiravo::platform::firewall
