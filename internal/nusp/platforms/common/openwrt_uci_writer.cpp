/*
 * Changes one UCI option or list in a router's configuration and makes the change take effect.
 * setUCIOption and deleteUCIOption turn away bad input, then try the package file, the ubus client
 * and the uci program in that order, moving on only when a way fails. A set that lands by file
 * (with commit) or by bus goes on to applyUCIChange, which updates the host-name and time-zone
 * files and asks for the service reload. A base::Error tests true on failure but a base::Result
 * tests true on success, so conditions on the two read in opposite senses.
 */
#include "internal/nusp/platforms/common/openwrt_uci_writer.hpp"

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/ubus/ubus.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using base::Errorf;
namespace fs = std::filesystem;

// Limits one program run, not a whole operation: the three fallbacks in reloadWiFiNow may take 3 x
// 60 = 180 seconds between them unless the context ends first.
constexpr auto kWriterProgramLimit = std::chrono::seconds(60);

// Checked before any way is tried: the bus and the program would take
// what the file way refuses.
base::Error refuseInput(const std::string& section, const std::string& option, const std::string& value) {
  if (base::TrimSpace(option).empty()) return Errorf("uci: empty option name");
  if (base::TrimSpace(section).empty()) return Errorf("uci: empty section ref");
  // The length 3 is spelled out because the literal would otherwise end at its NUL and that byte
  // would go unchecked. An empty value passes, which deleteUCIOption needs.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return Errorf("uci: option %s value holds a line feed, carriage return or NUL", option);
  }
  return {};
}

std::string parentDir(const std::string& path) { return fs::path(path).parent_path().string(); }

// Values of these options stay off argument lists (any local user can read
// those) and out of error texts.
bool secretUCIOption(std::string_view option) { return option == "password"; }

// "uci batch" with the set command on standard input; the failure names the
// option, never the value or the program's output.
base::Error setSecretViaProgram(const base::Context& ctx, const base::CommandRunner& runner, const std::string& key,
                                const std::string& value) {
  if (!runner) return Errorf("uci: no command runner");
  base::CommandOptions opts;
  opts.timeout = kWriterProgramLimit;
  // The closing line feed ends the command, so a line feed inside the value would cut it short;
  // refuseInput has already turned such a value away.
  opts.stdin_data = "set " + key + "=" + quoteUCIValue(value) + "\n";
  if (runner(ctx, "uci", {"batch"}, opts)) return {};
  return Errorf("uci batch: set %s failed", key);
}

}  // namespace

std::string linkTarget(const std::string& path) {
  fs::path p = path;
  // A bounded walk, as the kernel bounds it; a loop is left to the write to fail on.
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    // symlink_status looks at the link itself, where status would follow it and never report one.
    // A missing path also ends the walk, so a link to a file not created yet still yields that
    // file's path.
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) break;
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative target counts from the folder of the link, not the working folder: /etc/TZ
    // holding "../tmp/TZ" becomes /etc/../tmp/TZ.
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p.string();
}

base::Error atomicWriteFile(const std::string& linkPath, std::string_view data, mode_t mode) {
  // A rename over a link would replace it (/etc/TZ links into /tmp on
  // routers): the new file goes beside the link's target instead.
  const std::string path = linkTarget(linkPath);
  if (const auto dir = parentDir(path); !dir.empty()) {
    if (auto err = base::EnsureDir(dir, 0755)) return err;
  }
  std::error_code ec;
  // The mask 07777 carries the setuid, setgid and sticky bits along with the permission bits. When
  // status fails, as for a new file, the caller's mode stands.
  if (auto st = fs::status(path, ec); !ec) mode = static_cast<mode_t>(st.permissions()) & 07777;
  return base::WriteFileAtomic(path, data, mode);
}

// Works in place because a /proc entry cannot be replaced by a rename. The text must come without
// a line feed at its end: "gw" is written as "gw\n" and stripped back to "gw", while "gw\n" would
// be reported as a mismatch.
base::Error writeAndVerify(const std::string& path, const std::string& text) {
  // A failure here is dropped because the write below then fails and reports it.
  if (const auto dir = parentDir(path); !dir.empty() && dir != ".") (void)base::EnsureDir(dir, 0755);
  if (auto err = base::WriteFile(path, text + "\n", 0644)) return err;
  auto back = base::ReadFile(path);
  // A file that cannot be read back counts as written; only differing text is an error.
  if (!back) return {};
  std::string got = *back;
  while (!got.empty() && got.back() == '\n') got.pop_back();
  if (got != text) {
    return Errorf("readback mismatch: wrote %q, file now contains %q (RO bind-mount or external writer?)", text, got);
  }
  return {};
}

// Drops one final line feed, then takes what follows the last one left: "TZif2\nCET-1CEST\n" gives
// "CET-1CEST". The second member is false for an unreadable file, for one of at most one byte and
// for a blank last line, so the caller can keep its own text.
std::pair<std::string, bool> readTrailingTZ(const std::string& path) {
  auto data = base::ReadFile(path, {.max_size = 1 << 20});
  if (!data || data->size() <= 1) return {"", false};
  std::string_view s = *data;
  if (s.back() == '\n') s.remove_suffix(1);
  const size_t nl = s.rfind('\n');
  const std::string rule(base::TrimSpace(nl == std::string_view::npos ? s : s.substr(nl + 1)));
  return {rule, !rule.empty()};
}

std::string openWrtUCIWriter::packagePath(const std::string& package) const {
  return (fs::path(reader.uciDir) / package).string();
}

// callUbus wins over the client when both are set. Only the reloads come through here; the UCI
// set, delete and commit calls use ubusClient directly.
base::Result<std::string> openWrtUCIWriter::bus(const base::Context& ctx, const std::string& object,
                                                const std::string& method, const nlohmann::json& args) const {
  if (callUbus) return callUbus(ctx, object, method, args, ubusTimeout);
  if (!ubusClient) return base::Error::New("ubus unavailable");
  return ubusClient->Call(ctx, object, method, args, ubusTimeout);
}

base::Error openWrtUCIWriter::run(const base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) const {
  if (!reader.commandRunner) return Errorf("%s: no command runner", program);
  base::CommandOptions opts;
  opts.timeout = kWriterProgramLimit;
  return reader.commandRunner(ctx, program, args, opts).error();
}

// An empty value is how deleteUCIOption asks for removal. The option name is checked again because
// this method can be called without refuseInput.
base::Error openWrtUCIWriter::writeUCIOptionViaFile(const std::string& package, const std::string& section,
                                                    const std::string& option, const std::string& value) const {
  if (base::TrimSpace(option).empty()) return Errorf("uci: empty option name");
  const auto path = packagePath(package);
  std::string text;
  if (auto r = base::ReadFile(path)) {
    text = std::move(*r);
  } else if (!base::Is(r.error(), base::ErrNotExist)) {  // a missing package counts as empty
    // Going on after any other read error would replace the whole package with a file holding just
    // this one option.
    return r.error();
  }
  auto out = uciRewrite(text, section, option, value);
  if (!out) return out.error();
  return atomicWriteFile(path, *out, 0644);
}

// Has no bus or program to fall back on and starts no reload. Checks on the list name and values
// are left to uciRewriteList, whose error returns before anything is written.
base::Error openWrtUCIWriter::writeUCIListViaFile(const std::string& package, const std::string& section,
                                                  const std::string& list,
                                                  const std::vector<std::string>& values) const {
  const auto path = packagePath(package);
  std::string text;
  if (auto r = base::ReadFile(path)) {
    text = std::move(*r);
  } else if (!base::Is(r.error(), base::ErrNotExist)) {
    return r.error();
  }
  auto out = uciRewriteList(text, section, list, values);
  if (!out) return out.error();
  return atomicWriteFile(path, *out, 0644);
}

base::Error openWrtUCIWriter::setUCIOptionViaUbus(const base::Context& ctx, const std::string& package,
                                                  const std::string& section, const std::string& option,
                                                  const std::string& value, bool commit) const {
  if (!ubusClient) return Errorf("ubus client unavailable");
  // The bus is given a resolved reference, such as "@system[0]" for "system". An empty one ends
  // this way with an error, and setUCIOption moves on to the program.
  const auto ref = reader.resolveUCISectionRef(package, section);
  if (ref.empty()) return Errorf("uci section unresolved");
  if (auto err = ubusClient->UCISet(ctx, package, ref, {{option, value}}, ubusTimeout)) return err;
  return commit ? commitUCIViaUbus(ctx, package) : base::Error{};
}

base::Error openWrtUCIWriter::deleteUCIOptionViaUbus(const base::Context& ctx, const std::string& package,
                                                     const std::string& section, const std::string& option,
                                                     bool commit) const {
  if (!ubusClient) return Errorf("ubus client unavailable");
  const auto ref = reader.resolveUCISectionRef(package, section);
  if (ref.empty()) return Errorf("uci section unresolved");
  if (auto err = ubusClient->UCIDelete(ctx, package, ref, option, ubusTimeout)) return err;
  return commit ? commitUCIViaUbus(ctx, package) : base::Error{};
}

base::Error openWrtUCIWriter::commitUCIViaUbus(const base::Context& ctx, const std::string& package) const {
  if (!ubusClient) return Errorf("ubus client unavailable");
  if (auto r = ubusClient->Call(ctx, "uci", "commit", {{"config", package}}, ubusTimeout); !r) return r.error();
  // Rollback is off, so the change stays without a later confirmation. If apply fails,
  // reload_config is tried and its result decides, although the commit has already gone through.
  if (ubusClient->Call(ctx, "uci", "apply", {{"rollback", false}}, ubusTimeout)) return {};
  return ubusClient->Call(ctx, "uci", "reload_config", nlohmann::json::object(), ubusTimeout).error();
}

base::Error openWrtUCIWriter::setUCIOption(const base::Context& ctx, const std::string& package,
                                           const std::string& section, const std::string& option,
                                           const std::string& value, bool commit, const std::string& reload) const {
  // One line feed, carriage return or NUL would add lines to the file.
  if (auto err = refuseInput(section, option, value)) return err;
  // Kept for the final message, which reports the file and program failures; the bus failure is
  // dropped.
  const auto fileErr = writeUCIOptionViaFile(package, section, option, value);
  if (!fileErr) {
    if (commit) applyUCIChange(ctx, package, section, option, value, reload);
    return {};
  }
  // Side files and reload follow here whether or not commit is set, where the file way waits for
  // commit.
  if (!setUCIOptionViaUbus(ctx, package, section, option, value, commit)) {
    applyUCIChange(ctx, package, section, option, value, reload);
    return {};
  }
  const std::string key = base::Sprintf("%s.%s.%s", package, section, option);
  const base::Error cliErr = secretUCIOption(option) ? setSecretViaProgram(ctx, reader.commandRunner, key, value)
                                                     : run(ctx, "uci", {"set", key + "=" + value});
  if (cliErr) {
    return Errorf("nusp openwrt setUCIOption %s.%s.%s: file=%v cli=%v", package, section, option, fileErr, cliErr);
  }
  if (commit) {
    if (auto err = run(ctx, "uci", {"commit", package})) return err;
  }
  // The reload's own error becomes the result here, whereas applyUCIChange drops it.
  return reloadScript(ctx, reload);
}

base::Error openWrtUCIWriter::deleteUCIOption(const base::Context& ctx, const std::string& package,
                                              const std::string& section, const std::string& option, bool commit,
                                              const std::string& reload) const {
  if (auto err = refuseInput(section, option, "")) return err;
  const auto fileErr = writeUCIOptionViaFile(package, section, option, "");
  if (!fileErr) {
    // With an empty value both side-file writers return early, so deleting the host name or time
    // zone leads to the reload alone.
    if (commit) applyUCIChange(ctx, package, section, option, "", reload);
    return {};
  }
  if (!deleteUCIOptionViaUbus(ctx, package, section, option, commit)) {
    if (commit) (void)reloadScript(ctx, reload);
    return {};
  }
  if (auto cliErr = run(ctx, "uci", {"-q", "delete", base::Sprintf("%s.%s.%s", package, section, option)})) {
    return Errorf("nusp openwrt deleteUCIOption %s.%s.%s: file=%v cli=%v", package, section, option, fileErr, cliErr);
  }
  if (commit) {
    if (auto err = run(ctx, "uci", {"commit", package})) return err;
  }
  return reloadScript(ctx, reload);
}

void openWrtUCIWriter::applyUCIChange(const base::Context& ctx, const std::string& package, const std::string&,
                                      const std::string& option, const std::string& value,
                                      const std::string& reload) const {
  // Side files come before the reload, so a reloaded service finds the new values. Their failures
  // are dropped because the option itself has already been accepted.
  if (package == "system" && option == "hostname") (void)writeProcSysHostname(value);
  if (package == "system" && option == "timezone") (void)writeEtcTZ(value);
  (void)reloadScript(ctx, reload);
}

// Tries both files even if the first fails, then joins the failures with "; ". An empty path
// switches that file off, and a blank name changes nothing.
base::Error openWrtUCIWriter::writeProcSysHostname(const std::string& nameIn) const {
  const std::string name(base::TrimSpace(nameIn));
  if (name.empty()) return {};
  std::vector<std::string> notes;
  if (!hostnamePath.empty()) {
    if (auto err = writeAndVerify(hostnamePath, name)) notes.push_back(base::Sprintf("%s: %v", hostnamePath, err));
  }
  if (!etcHostnamePath.empty()) {
    (void)base::RemoveFile(etcHostnamePath + ".tmp");
    if (auto err = writeAndVerify(etcHostnamePath, name)) notes.push_back(base::Sprintf("%s: %v", etcHostnamePath, err));
  }
  if (notes.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < notes.size(); ++i) joined += (i ? "; " : "") + notes[i];
  return Errorf("nusp openwrt setHostname persistence: %s", joined);
}

base::Error openWrtUCIWriter::writeEtcTZ(const std::string& zoneIn) const {
  std::string text(base::TrimSpace(zoneIn));
  if (text.empty() || tzPath.empty()) return {};
  // Only text with a slash or space is looked up as a zone name; "UTC0" is written as it is. A
  // name that yields no rule is written unchanged too.
  if (!zoneInfoDir.empty() && text.find_first_of("/ ") != std::string::npos) {
    const fs::path root = fs::path(zoneInfoDir).lexically_normal();
    const fs::path joined = (root / text).lexically_normal();
    // An absolute name replaces root in the join: with /usr/share/zoneinfo, "/etc/x" comes out as
    // "../../../etc/x" and is caught by its leading "..".
    const auto rel = joined.lexically_relative(root);
    // A name leading out of the zone folder is not looked up.
    if (!rel.empty() && *rel.begin() != "..") {
      if (auto [rule, found] = readTrailingTZ(joined.string()); found) text = rule;
    }
  }
  return atomicWriteFile(tzPath, text + "\n", 0644);
}

base::Error openWrtUCIWriter::reloadScript(const base::Context& ctx, const std::string& name) const {
  if (name.empty()) return {};
  if (name == "wifi") {
    if (!requestWiFiReload) return reloadWiFiNow(ctx);
    // With the hook set, success means only that the reload was requested; its outcome is not
    // known here.
    requestWiFiReload();
    return {};
  }
  return reloadNonWiFiScript(ctx, name);
}

base::Error openWrtUCIWriter::reloadWiFiNow(const base::Context& ctx) const {
  if (bus(ctx, "network", "reload", nlohmann::json::object())) return {};
  base::Error last;
  // Stops at the first command that works; if none does, only the last failure is returned.
  for (const auto& [prog, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"ubus", {"call", "network", "reload"}}, {"wifi", {"reload"}}, {"wifi", {}}}) {
    last = run(ctx, prog, args);
    if (!last) return {};
  }
  return last;
}

base::Error openWrtUCIWriter::reloadNonWiFiScript(const base::Context& ctx, const std::string& path) const {
  // relative_path drops the leading slash, since joining an absolute path would discard
  // scriptRoot: "/r" and "/etc/init.d/system" give "/r/etc/init.d/system".
  const std::string local = scriptRoot.empty() ? path : (fs::path(scriptRoot) / fs::path(path).relative_path()).string();
  std::error_code ec;
  (void)fs::symlink_status(local, ec);
  if (ec) {
    // A script that is not installed leaves nothing to reload, so this is success and the bus is
    // not asked.
    if (ec.value() == ENOENT) return {};
    return base::PathError("lstat", local, ec.value());
  }
  // Compares path rather than local, so the network case also holds under a scriptRoot. Other
  // scripts go to rc by bare file name, "/etc/init.d/system" as "system".
  base::Result<std::string> r = path == "/etc/init.d/network"
                                    ? bus(ctx, "network", "reload", nlohmann::json::object())
                                    : bus(ctx, "rc", "init",
                                          {{"name", fs::path(path).filename().string()}, {"action", "reload"}});
  if (r) return {};
  return run(ctx, local, {"reload"});
}

}  // namespace rodiravo::nusp::platforms
