/*
 * Supplies the parts of the binds that need no socket: sentinel errors, the report of a refused
 * offload, an endpoint's byte form and display names. Each sentinel is a function-local static, so
 * callers on any thread get the same object to match with base::Is. Nothing here keeps other
 * state, so the functions may be called in any order.
 */
#include <cctype>

#include "internal/base/format.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"

namespace rodiravo::wg::conn {

const base::Error& ErrBindAlreadyOpen() {
  static const base::Error& e = base::Error::Sentinel("bind is already open");
  return e;
}

const base::Error& ErrWrongEndpointType() {
  static const base::Error& e = base::Error::Sentinel("endpoint type does not correspond with bind type");
  return e;
}

const base::Error& ErrAddressFamily() {
  static const base::Error& e = base::Error::Sentinel("address family not supported by protocol");
  return e;
}

base::Error NewErrUDPGSODisabled(std::string onLaddr, base::Error retryErr) {
  std::string text = base::Sprintf("disabled UDP GSO on %s, NIC(s) may not support checksum offload", onLaddr);
  std::vector<base::Error> causes;
  // Copied before the move below empties it; a retry that succeeded adds no cause.
  if (retryErr) causes.push_back(retryErr);
  return base::Error::WithPayload(std::move(text), ErrUDPGSODisabled{std::move(onLaddr), std::move(retryErr)},
                                  std::move(causes));
}

std::vector<uint8_t> StdNetEndpoint::DstToBytes() const {
  std::vector<uint8_t> b;
  const auto a = ap_.Addr();
  if (a.Is4()) {
    const auto v = a.As4();
    b.assign(v.begin(), v.end());
  } else if (a.Is6()) {
    b.assign(a.As16().begin(), a.As16().end());
    const std::string& zone = a.Zone();
    b.insert(b.end(), zone.begin(), zone.end());
  }
  // Low byte first: port 51820 (0xCA6C) gives 6C, CA. An address of neither family leaves just
  // these two bytes.
  b.push_back(static_cast<uint8_t>(ap_.Port()));
  b.push_back(static_cast<uint8_t>(ap_.Port() >> 8));
  return b;
}

std::string PrettyName(std::string_view name, const void* address) {
  if (name.ends_with("-fm")) name.remove_suffix(3);
  if (auto i = name.rfind('/'); i != std::string_view::npos) name.remove_prefix(i + 1);
  // Strips nested suffixes from the end: "b.recvIPv4.func1.func2" becomes "b.recvIPv4". There the
  // digit 4 does not follow ".func", so the loop stops and the family ending survives for the
  // checks below.
  for (;;) {
    size_t end = name.size();
    while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
    if (end == name.size()) break;
    std::string_view head = name.substr(0, end);
    if (!head.ends_with(".func")) break;
    name = head.substr(0, head.size() - 5);
  }
  if (auto i = name.rfind('.'); i != std::string_view::npos) name.remove_prefix(i + 1);
  // Reached for an empty symbol or one ending in a slash or dot.
  if (name.empty()) return base::Sprintf("%p", address);
  if (name.ends_with("IPv4")) return "v4";
  if (name.ends_with("IPv6")) return "v6";
  return std::string(name);
}

}  // namespace rodiravo::wg::conn
