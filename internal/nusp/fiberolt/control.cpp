/*
 * Turns parameter sets and commands under Device.NUSP_OLT. into web API calls on the OLT.
 * SetOLTParam and OLTOperate each trim the path, match it, and pass Network. paths on to
 * SetOLTNetworkParam or OLTNetworkOperate. A numbered ONU path is first resolved to an OLT id by
 * ONURowByIndex, while ONU commands take the id from the message through OperateInputString.
 * Inputs are checked before the login, so a command refused for its inputs sends nothing to the
 * OLT.
 */
#include "internal/nusp/fiberolt/control.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "internal/base/cancel_guard.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/backend.hpp"

namespace rodiravo::nusp::fiberolt {

namespace {

constexpr std::string_view kONUPrefix = "Device.NUSP_OLT.ONU.";
constexpr std::string_view kNetPrefix = "Device.NUSP_OLT.Network.";

// Login wrapped as the commands report it.
base::Error login(const base::Context& ctx, Client& c) {
  if (auto err = c.EnsureLogin(ctx)) return base::Errorf("olt: login: %w", err);
  return {};
}

// The last element of a staged image name, or "" when it names no file.
std::string stagedName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Trailing slashes are gone by now, so "/elsewhere/sub/fw.bin/" yields "fw.bin"; left in place,
  // they would make this part empty. A directory part is dropped, not refused: "../fw.bin" also
  // gives "fw.bin".
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  // Taking each byte as unsigned keeps UTF-8 names valid: as a signed char, a byte of 0x80 or more
  // would compare below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return {};
  }
  return std::string(name);
}

// A regular file in dir read whole; links are not followed.
base::Result<std::string> readStaged(const std::string& dir, const std::string& name) {
  std::string path = (std::filesystem::path(dir) / name).string();
  int fd = base::OpenPlainFd(path);
  if (fd < 0) return base::Unexpected(base::Errorf("open %s: %s", path, std::string(std::strerror(errno))));
  // Declared only once fd is valid, so it is closed on every later return. The error texts are
  // built before the destructor runs, so close cannot change the errno they report.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  base::FdInfo st;
  if (!base::FdFacts(fd, st)) return base::Unexpected(base::Errorf("stat %s: %s", path, std::string(std::strerror(errno))));
  if (!st.regular) return base::Unexpected(base::Errorf("%s: not a regular file", path));
  std::string out;
  out.resize(size_t(st.size));
  size_t got = 0;
  // read may deliver less than asked, hence the loop. The size taken above is the upper limit; a
  // file that shrinks meanwhile ends the loop at n == 0, and out is then cut to what was read.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::Errorf("read %s: %s", path, std::string(std::strerror(errno))));
    if (n == 0) break;
    got += size_t(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string DefaultStagingDir() {
  std::error_code ec;
  auto d = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : d.string();
}

std::string OperateInputString(const Message* msg, std::string_view name) {
  if (!msg) return {};
  std::string dotted = std::string(name) + ".";
  for (const auto& f : msg->Fields()) {
    // A plain suffix test, so a field ending in "ONUIndex" also answers "Index". The first match
    // decides even when its value is empty.
    if (base::HasSuffix(f.Path, name) || base::HasSuffix(f.Path, dotted)) return ValueToString(f.Val);
  }
  return {};
}

std::optional<OLTIndexedPath> parseIndexedPath(std::string_view path, std::string_view prefix) {
  path = base::TrimSpace(path);
  if (!base::HasPrefix(path, prefix)) return std::nullopt;
  // For "Device.NUSP_OLT.ONU.2.Enable" rest is "2.Enable", which gives index 2 and leaf "Enable".
  // "ONU.1.A.B" fails below because its leaf still holds a dot.
  std::string_view rest = path.substr(prefix.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto n = ParseWhole(rest.substr(0, dot));
  if (!n || *n == 0) return std::nullopt;
  std::string_view leaf = base::TrimSpace(rest.substr(dot + 1));
  if (leaf.empty() || leaf.find('.') != std::string_view::npos) return std::nullopt;
  return OLTIndexedPath{*n, std::string(leaf)};
}

std::string ONURowByIndex(const base::Context& ctx, Client& c, uint64_t n, const ONURows* rows) {
  if (rows) {
    // Once a collection has stored its rows, they alone decide: a number past the end gives ""
    // with no query to the OLT. Row numbers start at 1, hence n - 1.
    if (auto ids = rows->Load()) return n >= 1 && n <= ids->size() ? (*ids)[n - 1] : std::string();
  }
  // One limit of ten seconds covers the login and the list query together.
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  base::CancelOnExit done(cancel);
  if (c.EnsureLogin(tctx)) return {};
  auto brief = c.OntListBrife(tctx);
  if (!brief) return {};
  // The collection numbers its rows by id in byte order.
  std::set<std::string> ids;
  for (const auto& e : brief->List) {
    // The set drops repeated ids and sorts them as text, so "0/1/10" comes before "0/1/2". Entries
    // without an id take no number.
    if (std::string id = RowString(e, {"onuid", "id", "index"}); !id.empty()) ids.insert(std::move(id));
  }
  if (n < 1 || n > ids.size()) return {};
  return *std::next(ids.begin(), std::ptrdiff_t(n - 1));
}

base::Error SetOLTParam(const base::Context& ctx, Client& c, std::string_view rawPath, const EnableCallback& enable,
                        const Value& v, const ONURows* rows) {
  std::string_view path = base::TrimSpace(rawPath);
  if (path == "Device.NUSP_OLT.Enable") {
    if (!enable) return ErrPathUnsupported;
    return enable(v.AsBool());
  }
  if (base::HasPrefix(path, kNetPrefix)) return SetOLTNetworkParam(ctx, c, path, v);
  if (auto ip = parseIndexedPath(path, kONUPrefix)) {
    // The row is resolved before the leaf is judged, so an unknown leaf reports ErrPathUnsupported
    // on an existing row but ErrPathNotFound on a missing one. A failed login or list query also
    // ends as ErrPathNotFound, since the lookup returns only a string.
    std::string id = ONURowByIndex(ctx, c, ip->index, rows);
    if (id.empty()) return ErrPathNotFound;
    if (ip->leaf != "Enable") return ErrPathUnsupported;
    // Needed even after the lookup: rows from a collection are found without any login.
    if (auto err = login(ctx, c)) return err;
    return c.OntAction(ctx, v.AsBool() ? "active" : "deactive", {id});
  }
  return ErrPathUnsupported;
}

base::Error OperateUpgrade(const base::Context& ctx, Client& c, const Message* msg, const std::string& stagingDir) {
  std::string input = OperateInputString(msg, "FileName");
  if (input.empty()) return base::Error::New("olt: Upgrade() requires a FileName input (the staged image file)");
  // Only a plain name inside the staging directory may be read.
  std::string name = stagedName(input);
  if (name.empty()) {
    return base::Errorf("olt: read staged image: %w", base::Errorf("invalid file name %q", input));
  }
  auto bytes = readStaged(stagingDir, name);
  if (!bytes) return base::Errorf("olt: read staged image: %w", bytes.error());
  if (auto err = login(ctx, c)) return err;
  if (auto err = c.uploadFile(ctx, "/cgi-bin/upgrade", "file", name, *bytes)) {
    return base::Errorf("olt: upgrade: %w", err);
  }
  return {};
}

base::Result<std::string> OperateBackupConfig(const base::Context& ctx, Client& c) {
  if (auto err = login(ctx, c)) return base::Unexpected(err);
  auto text = c.DownloadConfig(ctx);
  if (!text) return base::Unexpected(base::Errorf("olt: backup config: %w", text.error()));
  return text;
}

base::Error OperateRestoreConfig(const base::Context& ctx, Client& c, const Message* msg) {
  std::string text = OperateInputString(msg, "Config");
  if (text.empty()) return base::Error::New("olt: RestoreConfig() requires a Config input field");
  if (auto err = login(ctx, c)) return err;
  if (auto err = c.RestoreConfig(ctx, "olt_config.txt", text)) return base::Errorf("olt: restore config: %w", err);
  return {};
}

base::Error OLTOperate(const base::Context& ctx, Client& c, std::string_view rawPath, Message* msg,
                       const std::string& stagingDir) {
  std::string path(base::TrimSpace(rawPath));
  if (path == "Device.NUSP_OLT.Reboot()" || path == "Device.NUSP_OLT.FactoryRestore()") {
    if (auto err = login(ctx, c)) return err;
    return c.SystemAction(ctx, path == "Device.NUSP_OLT.Reboot()" ? "reboot" : "restore");
  }
  if (path == "Device.NUSP_OLT.Upgrade()") return OperateUpgrade(ctx, c, msg, stagingDir);
  static const std::map<std::string, std::string> onuActions = {{"Device.NUSP_OLT.ONU.Reset()", "reset"},
                                                                {"Device.NUSP_OLT.ONU.Enable()", "active"},
                                                                {"Device.NUSP_OLT.ONU.Reboot()", "reboot"},
                                                                {"Device.NUSP_OLT.ONU.Disable()", "deactive"}};
  if (auto it = onuActions.find(path); it != onuActions.end()) {
    // The Index text goes out as the OLT's own id, unlike the row number in ONU.{i}.Enable, so no
    // lookup takes place.
    std::string index = OperateInputString(msg, "Index");
    if (index.empty()) return base::Errorf("olt: %s requires an Index input (ONU ID like 0/1/1)", path);
    if (auto err = login(ctx, c)) return err;
    return c.OntAction(ctx, it->second, {index});
  }
  if (path == "Device.NUSP_OLT.BackupConfig()") {
    auto text = OperateBackupConfig(ctx, c);
    if (!text) return text.error();
    // Set only after a successful download, so on failure the message keeps the value it had.
    if (msg) msg->Set("Device.NUSP_OLT.Config", String(*text));
    return {};
  }
  if (path == "Device.NUSP_OLT.RestoreConfig()") return OperateRestoreConfig(ctx, c, msg);
  if (base::HasPrefix(path, kNetPrefix)) return OLTNetworkOperate(ctx, c, path, msg);
  return ErrPathUnsupported;
}

}  // namespace rodiravo::nusp::fiberolt
