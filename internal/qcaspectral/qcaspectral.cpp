/*
 * Lists the QCA driver's radio devices by filtering directory names, while discovery and capture
 * return the unavailable sentinel without touching the system. Callers can recognise that sentinel
 * with base::Is.
 */
#include "internal/qcaspectral/qcaspectral.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/base/strings.hpp"

namespace rodiravo::qcaspectral {

const base::Error& ErrNativeSpectralUnavailable =
    base::Error::Sentinel("qcaspectral: native QCA spectral support is not available on this platform");
const base::Error& ErrNoQCARadioNetdev = base::Error::Sentinel("no QCA radio netdev (wifiN) found");

bool isRadioNetdevName(std::string_view name) {
  if (name.size() <= 4 || name.substr(0, 4) != "wifi") return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string paramErrorText(int code) {
  switch (code) {
    case 0: return "parameter unsupported";
    case 1: return "mode unsupported";
    case 2: return "invalid parameter value";
    case 3: return "parameter not initialized";
    default: return "";
  }
}

base::Result<std::vector<std::string>> RadioNetdevs(const std::string& root) {
  // Only a blank root selects the default; any other is used untrimmed, so blanks in a path keep
  // their meaning.
  std::string dir = base::TrimSpace(root).empty() ? std::string("/sys/class/net") : root;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return base::Unexpected(base::Error::New("open " + dir + ": " + ec.message()));
  std::vector<std::string> names;
  // A failed increment turns the iterator into the end iterator, so the loop ends as it does after
  // the last entry. The check of ec behind it tells the two apart, and the names read so far are
  // dropped.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto n = it->path().filename().string();
    if (isRadioNetdevName(n)) names.push_back(n);
  }
  if (ec) return base::Unexpected(base::Error::New("read " + dir + ": " + ec.message()));
  // All names share the prefix, so fewer digits means a smaller number: wifi2 goes before wifi10,
  // which plain byte order would reverse.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

base::Result<std::vector<Radio>> DiscoverRadios(const std::string&) {
  return base::Unexpected(ErrNativeSpectralUnavailable);
}

base::Result<Result> Capture(const base::Context&, const Radio&, const CaptureOptions&) {
  return base::Unexpected(ErrNativeSpectralUnavailable);
}

}  // namespace rodiravo::qcaspectral
