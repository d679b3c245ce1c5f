/*
 * Turns writes to Device.NUSP_ONU parameters and operate commands into work on the ONU: programs
 * run through Host, form posts to the CGI pages of its web server, and edits of the resolver file.
 * SetONUParam and ONUOperate are the entry points; what lies under Network goes on to
 * SetONUNetworkParam or ONUNetworkOperate, and a path nobody handles ends as ErrPathUnsupported.
 * Command inputs are looked up in the message by name, and the backup commands put their text into
 * that same message. Names, addresses and numbers are checked before they become program
 * arguments.
 */
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/netip.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/nusp/fiberonu/fiberonu.hpp"

namespace rodiravo::nusp::fiberonu {
namespace {

constexpr std::string_view kONU = "Device.NUSP_ONU.";
constexpr std::string_view kNet = "Device.NUSP_ONU.Network.";
constexpr auto k5s = std::chrono::seconds(5);

std::string cgiBase(std::string_view url) {
  std::string b = url.empty() ? "http://127.0.0.1" : std::string(url);
  if (base::HasSuffix(b, "/")) b.pop_back();
  return b;
}

// Runs one program under its own time limit, derived from the caller's context, and keeps only
// success or failure. Callers that need the output use h.run directly.
base::Error runErr(const Host& h, const base::Context& ctx, std::chrono::seconds limit, const std::string& prog,
                   const std::vector<std::string>& args) {
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  auto r = h.run(c, prog, args);
  cancel();
  return r ? base::Error() : r.error();
}

// ---- input checks: an input must never turn into an option ----
bool hasControl(std::string_view s) {
  // The bytes must be unsigned: with a signed char every byte from 0x80 up would be negative,
  // compare below 0x20 and make UTF-8 text count as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}
bool validTable(std::string_view t) {
  return t == "filter" || t == "nat" || t == "mangle" || t == "raw" || t == "security";
}
// A leading '-' is refused because iptables would read the word as an option. Inside the name it
// is fine, so "my-chain" passes and "-F" does not.
bool validChain(std::string_view c) {
  if (c.empty() || c.size() > 28 || c[0] == '-') return false;
  for (char x : c)
    if (!(std::isalnum(static_cast<unsigned char>(x)) || x == '_' || x == '.' || x == '-')) return false;
  return true;
}
// Applied to names read from the system as well as to names from a message, since both end up as
// arguments of ifconfig, route or iw. ':' and '@' are let through, so "eth0:1" passes.
bool validIface(std::string_view n) {
  if (n.empty() || n.size() > 15 || n[0] == '-') return false;
  for (char x : n)
    if (!(std::isalnum(static_cast<unsigned char>(x)) || x == '_' || x == '.' || x == ':' || x == '@' || x == '-'))
      return false;
  return true;
}
bool validIPv4(std::string_view s) {
  auto a = base::netip::ParseAddr(s);
  return a && a->Is4();
}
bool validRouteDest(std::string_view d) {
  if (d == "default") return true;
  if (size_t slash = d.find('/'); slash != std::string_view::npos) {
    auto p = base::netip::ParsePrefix(d);
    return p && p->Addr().Is4();
  }
  return validIPv4(d);
}
// Digits only, so neither a sign nor an option can get through. The length is limited, the numeric
// value is not compared with anything.
bool validMetric(std::string_view m) {
  return !m.empty() && m.size() <= 10 && m.find_first_not_of("0123456789") == std::string_view::npos;
}
bool validMAC(std::string_view m) {
  if (m.size() != 17) return false;
  for (size_t i = 0; i < 17; i++) {
    // Six pairs of hex digits and five colons make 17 characters. Counting from 0, the colons sit
    // at 2, 5, 8, 11 and 14, the places where i % 3 is 2.
    if (i % 3 == 2) {
      if (m[i] != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(m[i]))) {
      return false;
    }
  }
  return true;
}

// ---- resolver ----
base::Error setDNSServer(const Host& h, std::string_view rest, std::string_view address) {
  std::string addr(base::TrimSpace(address));
  if (addr.empty()) return base::Error::New("onu: DNS server address is empty");
  // A resolver line holds one address literal: anything else (a line feed,
  // a second word) would add lines of its own.
  auto parsed = base::netip::ParseAddr(addr);
  if (!parsed || hasControl(addr) || addr.find_first_of(" \t") != std::string::npos)
    return base::Errorf("onu: DNS server address %q is not an IP address", addr);
  std::string file, content;
  bool found = false;
  // The first of these files that can be read is the one edited. If none can be read the command
  // fails; no new file is created.
  for (const char* p : {"/tmp/resolv.conf", "/tmp/etc/resolv.conf", "/usr/etc/resolv.conf"}) {
    auto r = base::ReadFile(h.path(p), {.max_size = 1 << 20});
    if (r) {
      file = h.path(p);
      content = *r;
      found = true;
      break;
    }
  }
  if (!found) return base::Error::New("onu: resolv.conf not found");
  // The caller lets only servers 1 and 2 through, so whatever does not end in "2.Address" is
  // server 1.
  int target = base::HasSuffix(rest, "2.Address") ? 2 : 1;
  auto lines = base::Split(content, "\n");
  int n = 0;
  bool replaced = false;
  for (auto& l : lines) {
    if (base::HasPrefix(base::TrimSpace(l), "nameserver") && ++n == target) {
      l = "nameserver " + addr;
      replaced = true;
      break;
    }
  }
  if (!replaced) lines.push_back("nameserver " + addr);
  // Replaced as a whole, through a link to the file it names, mode kept.
  std::error_code ec;
  std::string real = std::filesystem::canonical(file, ec).string();
  // If the link cannot be resolved, the path as found is written instead. In the same spirit, mode
  // 0644 is used only when the present mode cannot be read.
  if (ec) real = file;
  mode_t mode = 0644;
  if (auto st = std::filesystem::status(real, ec); !ec) mode = static_cast<mode_t>(st.permissions()) & 07777;
  if (auto e = base::WriteFileAtomic(real, base::Join(lines, "\n"), mode)) return base::Errorf("onu: write resolv.conf: %w", e);
  return {};
}

// Reads the number after the first dot: "Radio.3.Enable" gives 3. The digits must fill the whole
// part, so "3x" is refused, as are an overflowing number and "Radio.Enable", where that part is
// the word Enable. Zero is refused because instances count from 1 and radioInterfaces subtracts 1.
std::optional<uint64_t> instance(std::string_view rest) {
  auto parts = base::Split(rest, ".");
  if (parts.size() < 2 || parts[1].empty()) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), n, 10);
  if (ec != std::errc() || p != parts[1].data() + parts[1].size() || n == 0) return std::nullopt;
  return n;
}

// Radio i switches the interfaces that the collector's radio row i lists.
std::vector<std::string> radioInterfaces(const Host& h, uint64_t n) {
  // With an error code passed in, a missing folder yields an empty loop instead of an exception,
  // so an ONU without radios ends up with an empty list, which the caller reports as
  // ErrPathNotFound.
  std::error_code ec;
  std::vector<std::string> phys;
  for (const auto& e : std::filesystem::directory_iterator(h.path("/sys/class/ieee80211"), ec))
    phys.push_back(e.path().filename().string());
  // A folder is listed in no fixed order, so the names are sorted to give each radio a stable
  // number. With phy0 and phy1, instance 2 is phy1.
  std::sort(phys.begin(), phys.end());
  if (n > phys.size()) return {};
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(h.path("/sys/class/ieee80211/" + phys[n - 1] + "/device/net"), ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Stops at the first failure and leaves the interfaces before it switched. An empty list would
// count as success, which is why the callers turn "no interface" into ErrPathNotFound first.
base::Error ifUpDown(const Host& h, const std::vector<std::string>& names, bool on) {
  for (const auto& name : names) {
    if (!validIface(name)) return base::Errorf("onu: invalid interface name %q", name);
    if (auto e = runErr(h, base::Background(), k5s, "ifconfig", {name, on ? "up" : "down"})) return e;
  }
  return {};
}

// iptables' modprobe option names a program it runs as root. Its parser
// (getopt_long) takes any unique prefix of a long option, with the value
// after "=" or in the next word, and short options in clusters ("-nM/x"),
// where an option that takes a value ends the cluster. Every word is
// checked, values included: refusing a comment that reads "-M" is cheap.
bool namesIPTablesModprobe(const std::vector<std::string>& args) {
  constexpr std::string_view kTakesValue = "ACDRILSMFZNXEPhopsdjiwWtmcg";
  for (const auto& a : args) {
    if (base::HasPrefix(a, "--")) {
      // Cuts the name out between "--" and "=": in "--modprobe=/x" the '=' is at 10, so 8
      // characters remain, "modprobe". The prefix test runs from the full word to the given one,
      // so "--mod" is caught while "--match" is not. A bare "--" leaves an empty name and is
      // passed over.
      const std::string_view name = std::string_view(a).substr(2, a.find('=') == std::string::npos ? std::string::npos
                                                                                                   : a.find('=') - 2);
      if (!name.empty() && base::HasPrefix(std::string_view("modprobe"), name)) return true;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') continue;
    // Walks a short cluster letter by letter. In "-nM/x" the n takes no value, so the walk goes on
    // and finds M. In "-jMARK" the j takes the rest as its value, so the walk ends before the M,
    // which is only part of a target name.
    for (size_t i = 1; i < a.size(); ++i) {
      if (a[i] == 'M') return true;
      if (kTakesValue.find(a[i]) != std::string_view::npos) break;
    }
  }
  return false;
}

// Serves both AddRule and DeleteRule: the words of Rule go to iptables as they are, so the rule
// itself has to say whether it appends or deletes. The text is split at white space without a
// shell, so quotes do not hold words together.
base::Error iptablesArgs(const Host& h, const MessagePtr& m, std::string_view emptyText) {
  std::string rule = OperateInputString(m, "Rule");
  if (rule.empty()) return base::Error::New(std::string(emptyText));
  auto args = base::Fields(rule);
  if (namesIPTablesModprobe(args)) return base::Error::New("onu: a Rule may not hold --modprobe");
  return runErr(h, base::Background(), k5s, "iptables", args);
}

// The program is looked up first, so a missing one comes back as an error of its own and
// startDaemon gets the path that was found.
base::Error restartDaemon(const Host& h, const std::string& prog, const std::vector<std::string>& args) {
  auto p = h.lookPath(prog);
  if (!p) return p.error();
  return h.startDaemon(*p, args);
}

// Collects what it can: a program that fails only leaves its section out, and the call itself
// reports no error. All the programs share the one limit of 10 seconds, so a slow one leaves less
// time for those after it.
std::string backupNetworkConfig(const Host& h) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(h.now());
  std::string out = "# ONU Network Configuration Backup\n# Generated: " +
                    base::FormatRFC3339(base::TimePoint(now.time_since_epoch())) + "\n\n";
  for (const char* p : {"/tmp/resolv.conf", "/tmp/etc/resolv.conf", "/usr/etc/resolv.conf", "/etc/resolv.conf"}) {
    std::string t = h.readText(p);
    if (!t.empty()) {
      out += base::Sprintf("## DNS (%s)\n%s\n\n", p, t);
      break;
    }
  }
  if (auto r = h.run(ctx, "route", {"-n"})) out += "## Routes\n" + r->stdout_text + "\n";
  for (const char* t : {"filter", "nat", "mangle"}) {
    auto r = h.run(ctx, "iptables-save", {"-t", t});
    // Where iptables-save does not work, "iptables -S" lists the rules of the same table, so the
    // section is lost only if both fail.
    if (!r) r = h.run(ctx, "iptables", {"-t", t, "-S"});
    if (r) out += base::Sprintf("## iptables %s\n%s\n", t, r->stdout_text);
  }
  if (auto r = h.run(ctx, "ifconfig", {"-a"})) out += "## Interfaces\n" + r->stdout_text + "\n";
  cancel();
  return out;
}

// ---- backup and restore files: a private folder per command ----
struct privateDir {
  std::string path;
  ~privateDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

base::Result<std::string> makePrivateDir(const Host& h) {
  std::string base = h.tempDir;
  if (base.empty()) {
    auto sys = systemTempDir();
    if (!sys) return base::Unexpected(sys.error());
    base = *sys;
  }
  return base::MakeTempDirIn(base, "onu-");  // 0700
}

// Only a regular file, never through a link: a FIFO or a device planted
// in its place would block the command or read without end.
base::Result<std::string> readNoFollow(const base::Context& ctx, const std::string& p) {
  int fd = base::OpenPlainFd(p);
  if (fd < 0) return base::Unexpected(base::PathError("open", p, errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  // The facts are taken from the open descriptor and not from the path, so the file that was
  // checked is the file that is read, even if the name is given to another file in between.
  base::FdInfo st;
  if (!base::FdFacts(fd, st)) return base::Unexpected(base::PathError("stat", p, errno));
  if (!st.regular) return base::Unexpected(base::Errorf("%s: not a regular file", p));
  std::string out;
  char buf[65536];
  for (;;) {
    // Looked at before each block of 64 KiB, so reading a large file still ends when the command
    // is canceled or its time is up.
    if (auto e = ctx.Err()) return base::Unexpected(e);
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::PathError("read", p, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int64_t nowNanos(const Host& h) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(h.now().time_since_epoch()).count();
}

// The run's own error, without the command line and output the runner's
// text carries (the caller adds the output once).
std::string runErrorText(const base::Error& e) {
  // An error without command output attached, such as one from outside a finished run, keeps its
  // own text. Otherwise the text is built here: exit code 3 gives "exit status 3", and the caller
  // adds what the program printed, as in "exit status 3: flash busy".
  const auto* out = base::As<base::CommandOutput>(e);
  if (!out) return e.Text();
  // Cancellation and time-out are asked about before the exit code, so a run that was ended for
  // that reason is reported by its cause and not as "killed by a signal".
  if (base::Is(e, base::ErrCanceled)) return base::ErrCanceled.Text();
  if (base::Is(e, base::ErrDeadlineExceeded)) return base::ErrDeadlineExceeded.Text();
  if (out->exit_code > 0) return "exit status " + std::to_string(out->exit_code);
  return "killed by a signal";
}

base::Result<std::string> OperateBackupConfig(const Host& h, const base::Context& ctx) {
  auto dir = makePrivateDir(h);
  if (!dir) return base::Unexpected(base::Errorf("onu: backup config: %w", dir.error()));
  // From here on the folder is cleaned up on every return. The content is copied into memory by
  // readNoFollow before that happens.
  privateDir guard{*dir};
  std::string file = *dir + "/" + base::Sprintf("onu-config-%d.cfg", nowNanos(h));
  auto r = h.run(ctx, "backuprestorecmd", {"-b", "/dev/mtd1", file}, true);
  if (!r) {
    const auto* out = base::As<base::CommandOutput>(r.error());
    std::string text = out ? std::string(base::TrimSpace(out->stdout_text)) : "";
    return base::Unexpected(base::Errorf("onu: backup config: %s: %s", runErrorText(r.error()), text));
  }
  auto content = readNoFollow(ctx, file);
  if (!content) return base::Unexpected(base::Errorf("onu: read backup: %w", content.error()));
  return *content;
}

base::Error OperateRestoreConfig(const Host& h, const base::Context& ctx, const MessagePtr& m) {
  std::string cfg = OperateInputString(m, "Config");
  if (cfg.empty()) return base::Error::New("onu: RestoreConfig() requires a Config input field");
  auto dir = makePrivateDir(h);
  if (!dir) return base::Errorf("onu: stage restore config: %w", dir.error());
  privateDir guard{*dir};
  std::string file = *dir + "/" + base::Sprintf("onu-restore-%d.cfg", nowNanos(h));
  // Mode 0600 from the moment of creation keeps the configuration readable by its owner only, and
  // creating a new file means an existing one is not written into.
  int fd = base::CreateNewFileFd(file, 0600);
  if (fd < 0) return base::Errorf("onu: stage restore config: %w", base::PathError("open", file, errno));
  size_t off = 0;
  // write may take fewer bytes than it was offered, so the loop continues from off until all of
  // cfg is written. An interrupted call is simply repeated.
  while (off < cfg.size()) {
    ssize_t n = ::write(fd, cfg.data() + off, cfg.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it, and the message should give the
      // reason the write failed.
      int e = errno;
      ::close(fd);
      return base::Errorf("onu: stage restore config: %w", base::PathError("write", file, e));
    }
    off += static_cast<size_t>(n);
  }
  // A write error can show up as late as close. Checking it here keeps a file that was not fully
  // stored from being handed to the program that writes the configuration.
  if (::close(fd) != 0) return base::Errorf("onu: stage restore config: %w", base::PathError("close", file, errno));
  auto r = h.run(ctx, "backuprestorecmd", {"-r", file, "/dev/mtd1"}, true);
  if (!r) {
    const auto* out = base::As<base::CommandOutput>(r.error());
    std::string text = out ? std::string(base::TrimSpace(out->stdout_text)) : "";
    return base::Errorf("onu: restore config: %s: %s", runErrorText(r.error()), text);
  }
  return {};
}

base::Error OperateUpgrade(const base::Context& ctx, std::string_view cgiURL, const MessagePtr& m,
                           const std::string& dir) {
  std::string name = OperateInputString(m, "FileName");
  if (name.empty()) return base::Error::New("onu: Upgrade() requires a FileName input (the staged image file)");
  // Only the last element names the file: on Windows a backslash or a drive
  // colon starts one too, and would reach outside the staging folder.
#if defined(_WIN32)
  const size_t cut = name.find_last_of("/\\:");
#else
  const size_t cut = name.rfind('/');
#endif
  // Folders in the name are dropped: "images/fw.bin" becomes "fw.bin" and is looked for in the
  // staging folder. "images/" leaves nothing and ".." would leave the folder, so both are refused
  // below.
  std::string last = name.substr(cut == std::string::npos ? 0 : cut + 1);
  if (last.empty() || last == "." || last == ".." || hasControl(last))
    return base::Errorf("onu: Upgrade() FileName %q names no file", name);
  std::string staged = dir;
  if (staged.empty()) {
    auto sys = systemTempDir();
    if (!sys) return base::Errorf("onu: read staged image: %w", sys.error());
    staged = *sys;
  }
  auto image = readNoFollow(ctx, (std::filesystem::path(staged) / last).string());
  if (!image) return base::Errorf("onu: read staged image: %w", image.error());
  // The boundary must not occur in the image, or the form would end early. Two random 64-bit
  // numbers make a clash practically impossible, so the image is not searched for it.
  std::string boundary = base::Sprintf("%x%x", base::RandomU64(), base::RandomU64());
  std::string quoted;
  for (char c : last) {
    // Quotes and backslashes are escaped so the name stays inside its quoted header value. Line
    // breaks cannot occur here, since hasControl has already refused them.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + quoted +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += *image;
  body += "\r\n--" + boundary + "--\r\n";
  base::HttpClientOptions o;
  // The limit is long because the whole image is sent within this one request. Only the status of
  // the reply is used, so its body may be cut short.
  o.timeout = std::chrono::seconds(900);
  o.max_body_bytes = 65536;
  o.truncate_body = true;
  base::HttpClient c(o);
  auto r = c.Do(ctx, {.method = "POST",
                      .url = cgiBase(cgiURL) + "/cgi-bin/upgrade.asp",
                      .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                      .body = std::move(body)});
  if (!r) return base::Errorf("onu: upgrade: %w", r.error());
  // An image the ONU turned down is no upgrade.
  if (r->status >= 400) return base::Errorf("onu: upgrade: http %d", r->status);
  return {};
}

}  // namespace

// Numbers the interfaces in the order of /proc/net/dev, from 1, skipping the header lines. If lo
// and eth0 are listed in that order, 2 gives "eth0". An index of 0 or one past the end gives an
// empty string, which the caller reports as ErrPathNotFound.
std::string resolveIfaceByIndex(const Host& h, uint64_t n) {
  uint64_t i = 0;
  for (const auto& raw : base::Split(h.readText("/proc/net/dev"), "\n")) {
    std::string_view l = base::TrimSpace(raw);
    if (l.find(':') == std::string_view::npos || base::HasPrefix(l, "Inter") || base::HasPrefix(l, "face")) continue;
    if (++i == n) return std::string(base::TrimSpace(l.substr(0, l.find(':'))));
  }
  return "";
}

// Reports only whether the exchange itself worked; status and body of the reply are not looked at
// here, unlike in OperateUpgrade.
base::Error postCGIForm(const base::Context& ctx, std::string_view cgiURL,
                        std::vector<std::pair<std::string, std::string>> fields, std::string_view page) {
  base::HttpClientOptions o;
  o.timeout = std::chrono::seconds(10);
  o.max_body_bytes = 65536;
  o.truncate_body = true;
  base::HttpClient c(o);
  auto r = c.Do(ctx, {.method = "POST",
                      .url = cgiBase(cgiURL) + "/cgi-bin/" + std::string(page),
                      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                      .body = base::EncodeForm(std::move(fields))});
  return r ? base::Error() : r.error();
}

// Matches by the end of the path, so "FileName" finds "Device.NUSP_ONU.Upgrade().FileName", with
// or without a final dot. The first match in field order wins. A null message, an absent field and
// an empty value all give "", so callers cannot tell them apart and treat each as not given.
std::string OperateInputString(const MessagePtr& m, std::string_view name) {
  if (!m) return "";
  std::string dotted = std::string(name) + ".";
  for (const auto& f : m->Fields()) {
    if (base::HasSuffix(f.Path, name) || base::HasSuffix(f.Path, dotted)) return ValueToString(f.Val);
  }
  return "";
}

base::Error SetONUNetworkParam(const Host& h, const base::Context& ctx, std::string_view cgiURL, std::string_view path,
                               const Value& v) {
  if (!base::HasPrefix(path, kNet)) return ErrPathUnsupported;
  std::string_view rest = path.substr(kNet.size());
  bool on = v.AsBool();
  auto pre = [&](std::string_view p, std::string_view s) { return base::HasPrefix(rest, p) && base::HasSuffix(rest, s); };
  if (rest == "DNS.Server.1.Address" || rest == "DNS.Server.2.Address") return setDNSServer(h, rest, ValueToString(v));
  if (pre("Firewall.", ".Enabled")) {
    auto parts = base::Split(rest, ".");
    // The prefix and the suffix may share a dot, so "Firewall.Enabled" gets this far with only two
    // parts. The count keeps parts[2] within bounds.
    if (parts.size() < 3) return ErrPathUnsupported;
    if (!validTable(parts[1])) return base::Errorf("onu: unknown iptables table %q", parts[1]);
    if (!validChain(parts[2])) return base::Errorf("onu: invalid chain name %q", parts[2]);
    // Switches the policy of the chain, not its rules: "Firewall.filter.INPUT.Enabled" set to true
    // runs "iptables -t filter -P INPUT DROP", and false sets ACCEPT.
    return runErr(h, ctx, k5s, "iptables", {"-t", parts[1], "-P", parts[2], on ? "DROP" : "ACCEPT"});
  }
  if (pre("DHCP.", ".Enable")) return postCGIForm(ctx, cgiURL, {{"dhcps_enable", on ? "1" : "0"}}, "net-dhcp.asp");
  if (pre("Radio.", ".Enable")) {
    auto n = instance(rest);
    if (!n) return ErrPathUnsupported;
    auto names = radioInterfaces(h, *n);
    if (names.empty()) return ErrPathNotFound;
    return ifUpDown(h, names, on);
  }
  if (pre("Interface.", ".Enable")) {
    auto n = instance(rest);
    if (!n) return ErrPathUnsupported;
    std::string name = resolveIfaceByIndex(h, *n);
    if (name.empty()) return ErrPathNotFound;
    return ifUpDown(h, {name}, on);
  }
  std::string text = ValueToString(v);
  // Setting an ID also switches the mode to TAG in the same post. The three WAN settings share one
  // page and differ only in the fields they send.
  if (pre("WAN.", ".VLANID"))
    return postCGIForm(ctx, cgiURL, {{"VLANMode", "TAG"}, {"Wan_Flag", "1"}, {"vlan", text}}, "net-wanset.asp");
  if (pre("WAN.", ".VLANMode")) return postCGIForm(ctx, cgiURL, {{"VLANMode", text}, {"Wan_Flag", "1"}}, "net-wanset.asp");
  if (pre("WAN.", ".Mode")) return postCGIForm(ctx, cgiURL, {{"Wan_Flag", "1"}, {"wanMode", text}}, "net-wanset.asp");
  return ErrPathUnsupported;
}

base::Error ONUNetworkOperate(const Host& h, const base::Context& ctx, std::string_view cgiURL, const MessagePtr& m,
                              std::string_view command) {
  if (!base::HasPrefix(command, kNet)) return ErrPathUnsupported;
  std::string_view cmd = command.substr(kNet.size());
  auto in = [&](std::string_view n) { return OperateInputString(m, n); };
  if (cmd == "Route.Add()" || cmd == "Route.Delete()") {
    bool add = cmd == "Route.Add()";
    std::string dest = in("Destination"), gw = in("Gateway");
    if (dest.empty())
      return base::Error::New(add ? "onu: Route.Add() requires a Destination" : "onu: Route.Delete() requires a Destination");
    if (!validRouteDest(dest)) return base::Errorf("onu: invalid route destination %q", dest);
    if (!gw.empty() && !validIPv4(gw)) return base::Errorf("onu: invalid gateway %q", gw);
    std::vector<std::string> args{add ? "add" : "del"};
    if (dest == "default") {
      args.push_back("default");
    } else {
      args.insert(args.end(), {"-net", dest});
    }
    if (!gw.empty()) args.insert(args.end(), {"gw", gw});
    if (add) {
      std::string dev = in("Interface"), metric = in("Metric");
      if (!dev.empty() && !validIface(dev)) return base::Errorf("onu: invalid interface name %q", dev);
      if (!metric.empty() && !validMetric(metric)) return base::Errorf("onu: invalid metric %q", metric);
      if (!dev.empty()) args.insert(args.end(), {"dev", dev});
      if (!metric.empty()) args.insert(args.end(), {"metric", metric});
    }
    return runErr(h, ctx, k5s, "route", args);
  }
  if (cmd == "DNS.Restart()") {
    (void)runErr(h, ctx, k5s, "killall", {"dnsmasq"});
    // The result of killall is dropped, since a server that was not running is no reason to stop.
    // The pause gives the old process time to exit and free its port before the new one starts.
    h.pause(std::chrono::milliseconds(500));
    if (!h.lookPath("dnsmasq")) return base::Error::New("onu: dnsmasq not found");
    return restartDaemon(h, "dnsmasq", {});
  }
  if (cmd == "DHCP.Restart()") {
    std::string server;
    // dnsmasq is preferred when both are installed, and only the chosen server is stopped and
    // started again.
    for (const char* s : {"dnsmasq", "udhcpd"})
      if (h.lookPath(s)) {
        server = s;
        break;
      }
    if (server.empty()) return base::Error::New("onu: no DHCP server found");
    (void)runErr(h, ctx, k5s, "killall", {server});
    h.pause(std::chrono::milliseconds(500));
    return restartDaemon(h, server, {});
  }
  if (cmd == "WLAN.Restart()") {
    {
      auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
      (void)h.run(c, "killall", {"hostapd"});
      (void)h.run(c, "killall", {"wlan"});
      cancel();
    }
    h.pause(std::chrono::milliseconds(1000));
    if (h.lookPath("hostapd")) {
      // The first configuration file that exists is used, and -B sends hostapd to the background.
      // If the program or all three files are missing, the restart is left to the web page below.
      for (const char* conf : {"/etc/hostapd.conf", "/tmp/hostapd.conf", "/var/run/hostapd.conf"}) {
        if (base::FileExists(h.path(conf))) return restartDaemon(h, "hostapd", {"-B", h.path(conf)});
      }
    }
    return postCGIForm(ctx, cgiURL, {{"wlan_restart", "1"}}, "net-wlan.asp");
  }
  if (cmd == "WLAN.KickStation()") {
    std::string mac = in("MACAddress"), ifn = in("Interface");
    if (mac.empty()) return base::Error::New("onu: KickStation() requires a MACAddress input");
    if (!validMAC(mac)) return base::Errorf("onu: invalid MACAddress %q", mac);
    // Without an Interface input the first wireless interface found is used, so a station on
    // another one is reached only if the message names it.
    if (ifn.empty()) {
      auto ifs = wlanInterfaces(h);
      if (ifs.empty()) return base::Error::New("onu: no wireless interface found");
      ifn = ifs[0];
    }
    if (!validIface(ifn)) return base::Errorf("onu: invalid interface name %q", ifn);
    auto [c, cancel] = base::WithTimeout(ctx, k5s);
    auto r = h.run(c, "iw", {"dev", ifn, "station", "del", mac});
    if (r) return {};
    // iwpriv is tried only after iw has failed, for drivers that iw cannot drive. Both share the
    // one limit of 5 seconds, and if both fail the error returned is that of iwpriv.
    auto r2 = h.run(c, "iwpriv", {ifn, "set", "DisConnectSta=" + mac});
    return r2 ? base::Error() : r2.error();
  }
  if (cmd == "Firewall.AddRule()") return iptablesArgs(h, m, "onu: AddRule() requires a Rule input (iptables args)");
  if (cmd == "Firewall.DeleteRule()")
    return iptablesArgs(h, m, "onu: DeleteRule() requires a Rule input (iptables args)");
  if (cmd == "Firewall.FlushChain()") {
    std::string table = in("Table"), chain = in("Chain");
    if (table.empty()) table = "filter";
    if (!validTable(table)) return base::Errorf("onu: unknown iptables table %q", table);
    if (!chain.empty() && !validChain(chain)) return base::Errorf("onu: invalid chain name %q", chain);
    std::vector<std::string> args{"-t", table, "-F"};
    // Without a Chain, -F stands alone and empties every chain of the table. An empty Table has
    // become "filter" by now, so a message with neither input flushes the whole filter table.
    if (!chain.empty()) args.push_back(chain);
    return runErr(h, ctx, k5s, "iptables", args);
  }
  if (cmd == "BackupNetworkConfig()") {
    std::string text = backupNetworkConfig(h);
    // A null message is allowed: the text is then dropped and the command still succeeds.
    if (m) m->SetString("Device.NUSP_ONU.Network.Config", text);
    return {};
  }
  return ErrPathUnsupported;
}

base::Error SetONUParam(std::string_view phyDir, std::string_view xponDir, std::string_view cgiURL,
                        std::string_view path, const EnableStore& store, const Value& v) {
  return SetONUParam(DefaultHost(), phyDir, xponDir, cgiURL, path, store, v);
}

base::Error SetONUParam(const Host& h, std::string_view, std::string_view, std::string_view cgiURL,
                        std::string_view rawPath, const EnableStore& store, const Value& v) {
  std::string_view path = base::TrimSpace(rawPath);
  if (path == "Device.NUSP_ONU.Enable") {
    // Enable is kept by the caller through this callback; without one the parameter counts as
    // unsupported.
    if (!store) return ErrPathUnsupported;
    return store(v.AsBool());
  }
  // Network settings are bounded by their programs' time-outs, not by the request.
  if (base::HasPrefix(path, kNet)) return SetONUNetworkParam(h, base::Background(), cgiURL, path, v);
  return ErrPathUnsupported;
}

base::Error ONUOperate(const base::Context& ctx, std::string_view phyDir, std::string_view xponDir,
                       std::string_view cgiURL, const MessagePtr& m, std::string_view command) {
  return ONUOperate(DefaultHost(), ctx, phyDir, xponDir, cgiURL, m, command);
}

base::Error ONUOperate(const Host& h, const base::Context& ctx, std::string_view phyDir, std::string_view xponDir,
                       std::string_view cgiURL, const MessagePtr& m, std::string_view command) {
  // The staging folder is read at the time of each call, so a change made with SetStagingDir
  // applies from the next command on. Only Upgrade() uses it.
  return ONUOperateWithDir(h, ctx, phyDir, xponDir, cgiURL, m, command, StagingDir());
}

base::Error ONUOperateWithDir(const Host& h, const base::Context& ctx, std::string_view, std::string_view,
                              std::string_view cgiURL, const MessagePtr& m, std::string_view command,
                              const std::string& staging) {
  std::string_view cmd = base::TrimSpace(command);
  if (cmd == "Device.NUSP_ONU.Reboot()") {
    // The web page is asked first; the reboot program runs only if that post fails, and then its
    // result is the one returned.
    if (auto e = postCGIForm(ctx, cgiURL, {{"rebootflag", "1"}, {"restoreFlag", "1"}}, "mag-reset.asp")) {
      auto r = h.run(ctx, "reboot", {});
      return r ? base::Error() : r.error();
    }
    return {};
  }
  if (cmd == "Device.NUSP_ONU.FactoryRestore()")
    return postCGIForm(ctx, cgiURL, {{"defaultflag", "1"}, {"restoreflag2", "7"}}, "mag-reset.asp");
  if (cmd == "Device.NUSP_ONU.Upgrade()") return OperateUpgrade(ctx, cgiURL, m, staging);
  if (cmd == "Device.NUSP_ONU.BackupConfig()") {
    auto text = OperateBackupConfig(h, ctx);
    // On failure the message is left untouched, so the Config field changes only when a complete
    // backup has been read.
    if (!text) return text.error();
    if (m) m->SetString("Device.NUSP_ONU.Config", *text);
    return {};
  }
  if (cmd == "Device.NUSP_ONU.RestoreConfig()") return OperateRestoreConfig(h, ctx, m);
  if (base::HasPrefix(command, kNet)) return ONUNetworkOperate(h, ctx, cgiURL, m, command);
  (void)kONU;
  return ErrPathUnsupported;
}

}  // namespace rodiravo::nusp::fiberonu
