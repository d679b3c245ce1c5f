/*
 * Picks where state and configuration files live by reading the environment on each call, then
 * builds paths by text alone. The lookup functions fall through a fixed order of variables. A
 * joined path goes through cleanPath, while a path given whole in a variable is not cleaned. The
 * file system is consulted in PersistentPath, to see whether the state path is a directory, and in
 * EnsureParentDir, which may create one.
 */
#include "internal/auth/state_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::auth {

namespace {

#if defined(_WIN32)
// Either slash separates; the joined form has backslashes, as Windows
// writes paths. A drive ("C:") or share ("\\\\server\\share") stays in front.
constexpr char kSep = '\\';
constexpr const char* kSeps = "/\\";
// Counts the leading characters that cleaning must not split: "C:\\a" gives 2, and
// "\\\\srv\\share\\x" gives 11, the index of the separator after the share.
size_t volumeLength(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) {
    size_t server = p.find_first_of(kSeps, 2);
    if (server == std::string::npos) return p.size();
    size_t share = p.find_first_of(kSeps, server + 1);
    return share == std::string::npos ? p.size() : share;
  }
  return 0;
}
#else
constexpr char kSep = '/';
constexpr const char* kSeps = "/";
size_t volumeLength(const std::string&) { return 0; }
#endif

bool isSep(char c) { return std::string_view(kSeps).find(c) != std::string_view::npos; }

// Lexical clean-up of a path, as Go's filepath.Clean.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const size_t vol = volumeLength(path);
  std::string volume = path.substr(0, vol);
  for (char& c : volume) {
    if (isSep(c)) c = kSep;
  }
  const std::string p = path.substr(vol);
  bool rooted = !p.empty() && isSep(p[0]);
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find_first_of(kSeps, i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    // Steps over the separator; after the last part i passes p.size() and the loop ends.
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it. With nothing to remove it is kept in a relative path and
      // dropped at a root: "a/../../b" becomes "../b", but "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume + (rooted ? std::string(1, kSep) : "");
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += kSep;
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(const std::string& a, const std::string& b) {
  // Without this case an empty first part would leave a leading separator and turn a relative path
  // into a rooted one.
  if (a.empty()) return cleanPath(b);
  return cleanPath(a + kSep + b);
}

// Go's filepath.Dir and filepath.Base.
std::string dirOf(const std::string& p) {
  const size_t vol = volumeLength(p);
  size_t slash = p.find_last_of(kSeps);
  if (slash == std::string::npos || slash < vol) return cleanPath(p.substr(0, vol));
  // Keeps the separator itself, so "/x" gives "/" and not ".".
  return cleanPath(p.substr(0, slash + 1));
}

// Trailing separators go first, so "/var/state/" gives "state"; a path of separators alone gives
// one separator.
std::string baseOf(std::string p) {
  p = p.substr(volumeLength(p));
  if (p.empty()) return ".";
  while (p.size() > 1 && isSep(p.back())) p.pop_back();
  if (p.size() == 1 && isSep(p[0])) return std::string(1, kSep);
  size_t slash = p.find_last_of(kSeps);
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string trimmedEnv(const char* name) { return std::string(base::TrimSpace(base::Getenv(name))); }

}  // namespace

std::string PersistentDir() {
  if (std::string dir = trimmedEnv("NORVALE_STATE_DIR"); !dir.empty()) return dir;
  if (std::string pd = trimmedEnv("ProgramData"); !pd.empty()) return joinPath(pd, "Norvale");
  // An error here counts the same as an empty folder and falls through to ".".
  if (auto cfg = userConfigDir(); cfg && !cfg->empty()) return joinPath(*cfg, "norvale");
  return ".";
}

std::string PersistentPath(const std::string& name) {
  std::string dir = PersistentDir();
  std::error_code ec;
  // With the error code, a path that cannot be inspected does not throw; it is then treated as a
  // directory, as is one that does not exist yet.
  const auto st = std::filesystem::status(base::FsPath(dir), ec);
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) {
    return joinPath(dirOf(dir), baseOf(dir) + "-" + name);
  }
  return joinPath(dir, name);
}

std::string DefaultConfigPath() {
  if (std::string dir = trimmedEnv("NORVALE_CONFIG_DIR"); !dir.empty()) return joinPath(dir, "config.conf");
  if (std::string file = trimmedEnv("NORVALE_CONFIG"); !file.empty()) return file;
  return PersistentPath("config.conf");
}

std::vector<std::string> ConfigPathCandidates() {
  std::vector<std::string> out;
  // Keeps the first of equal paths, so the order of the calls below is the order of preference.
  auto add = [&](const std::string& p) {
    std::string t(base::TrimSpace(p));
    if (t.empty()) return;
    for (const std::string& have : out) {
      if (have == t) return;
    }
    out.push_back(t);
  };
  add(base::Getenv("NORVALE_CONFIG"));
  // Repeats NORVALE_CONFIG when that is set and NORVALE_CONFIG_DIR is blank, one reason for the
  // duplicate check.
  add(DefaultConfigPath());
  add(PersistentPath("config.conf"));
  add("norvale.conf");
  return out;
}

base::Error EnsureParentDir(const std::string& path, mode_t mode) {
  std::string parent = dirOf(path);
  if (parent.empty() || parent == ".") return {};
  // stat follows symbolic links, so a link to a directory is accepted as the parent.
  struct stat st{};
  if (::stat(parent.c_str(), &st) != 0) return base::EnsureDir(parent, mode);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("parent %s is not a directory", parent);
  return {};
}

}  // namespace rodiravo::auth
