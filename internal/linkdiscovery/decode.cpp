/*
 * Turns raw LLDP frames and MNDP datagrams into neighbour records. Both decoders walk a list of
 * type-length-value entries, check that each length fits the bytes left before taking the value,
 * and return an error at the first bad entry. DecodeLLDPFrame checks the Ethernet header, hands
 * the rest to DecodeLLDPDU and then adds the source MAC. Values are copied into the record, so it
 * does not depend on the input buffer afterwards.
 */
#include "internal/linkdiscovery/decode.hpp"

#include <cstring>

#include "internal/base/format.hpp"

namespace rodiravo::linkdiscovery {

namespace {

base::Error lldpError(const std::string& what) { return base::Error::New("lldp: " + what); }
base::Error mndpError(const std::string& what) { return base::Error::New("mndp: " + what); }

std::string hexOUI(base::ByteView b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// The text of a chassis or port ID: MAC and network-address subtypes in
// their usual forms, the others (names, aliases, local IDs) as sent.
std::string idText(uint8_t subtype, uint8_t macSubtype, uint8_t addrSubtype, base::ByteView id) {
  if (subtype == macSubtype && id.size() == 6) return macText(id);
  if (subtype == addrSubtype && id.size() >= 2) {
    // IANA address family: 1 IPv4, 2 IPv6.
    if ((id[0] == 1 && id.size() == 5) || (id[0] == 2 && id.size() == 17)) return ipText(id.subspan(1));
  }
  return std::string(base::AsString(id));
}

// Value 7, capabilities, has no name here and falls to the switch's default.
enum : uint8_t {
  kEnd = 0,
  kChassis = 1,
  kPort = 2,
  kTTL = 3,
  kPortDesc = 4,
  kSysName = 5,
  kSysDesc = 6,
  kMgmtAddr = 8,
  kOrg = 127,
};

}  // namespace

base::Result<LLDPNeighbor> DecodeLLDPFrame(base::ByteView frame) {
  if (frame.size() > kMaxFrame) return lldpError("frame too large");
  base::ByteReader r(frame);
  // Destination (6 bytes), source (6) and EtherType (2) are read first; the single ok() check
  // below covers all three reads.
  r.Skip(6);
  auto src = r.Take(6);
  const uint16_t type = r.U16BE();
  if (!r.ok()) return lldpError("short frame");
  if (type != kLLDPEtherType) return lldpError(base::Sprintf("not an LLDP frame (EtherType 0x%04x)", type));
  auto n = DecodeLLDPDU(r.Rest());
  if (!n) return n;
  n->SourceMAC.assign(src.begin(), src.end());
  return n;
}

base::Result<LLDPNeighbor> DecodeLLDPDU(base::ByteView pdu) {
  if (pdu.size() > kMaxFrame) return lldpError("LLDPDU too large");
  LLDPNeighbor n;
  base::ByteReader r(pdu);
  int index = 0;
  bool ended = false;
  while (!r.AtEnd()) {
    const uint16_t head = r.U16BE();
    // The 16-bit header holds 7 bits of type and 9 bits of length: 0x0207 is type 1 with 7 bytes
    // of value.
    const uint8_t type = head >> 9;
    const size_t len = head & 0x1ff;
    if (!r.ok() || r.Remaining() < len) return lldpError(base::Sprintf("TLV %d runs past the frame", type));
    base::ByteView v = r.Take(len);
    // The first three TLVs are chassis ID, port ID and TTL, in that order.
    if (index < 3 && type != index + 1) return lldpError(base::Sprintf("TLV %d where TLV %d belongs", type, index + 1));
    // From the fourth TLV on, order is free. An end TLV among the first three has already failed
    // the order check, since its type 0 never equals index + 1.
    ++index;
    switch (type) {
      case kEnd:
        if (len != 0) return lldpError("end TLV with a length");
        ended = true;
        break;
      case kChassis:
      case kPort:
        // One subtype byte plus 1 to 255 bytes of ID. The lower bound also makes v[0] valid below.
        if (len < 2 || len > 256) return lldpError(base::Sprintf("ID TLV %d of length %d", type, len));
        if (type == kChassis) {
          n.ChassisIDSubtype = v[0];
          // The subtype numbers differ between the two IDs: 4 means a MAC in a chassis ID but a
          // network address in a port ID. That is why idText takes them as arguments.
          n.ChassisID = idText(v[0], 4, 5, v.subspan(1));
        } else {
          n.PortIDSubtype = v[0];
          n.PortID = idText(v[0], 3, 4, v.subspan(1));
        }
        break;
      case kTTL:
        if (len != 2) return lldpError(base::Sprintf("TTL TLV of length %d", len));
        // Big-endian seconds: bytes 1 and 44 give 300.
        n.TTL = std::chrono::seconds(v[0] << 8 | v[1]);
        break;
      case kPortDesc:
      case kSysName:
      case kSysDesc: {
        if (len > 255) return lldpError(base::Sprintf("TLV %d of length %d", type, len));
        std::string s(base::AsString(v));
        (type == kPortDesc ? n.PortDescription : type == kSysName ? n.SystemName : n.SystemDescription) = std::move(s);
        break;
      }
      case kMgmtAddr: {
        // Address string length (subtype + address), subtype, address,
        // interface numbering, OID string.
        if (len < 9 || len > 167) return lldpError(base::Sprintf("management address TLV of length %d", len));
        // The bounds above follow from the layout 1 + alen + 5 + 1 + OID: the least is 1+2+5+1 =
        // 9, the most 1+32+5+1+128 = 167.
        const size_t alen = v[0];
        if (alen < 2 || alen > 32 || 1 + alen + 5 + 1 > len) return lldpError("management address length out of range");
        const uint8_t family = v[1];
        base::ByteView addr = v.subspan(2, alen - 1);
        // The check on alen above keeps this index inside v. For 5, 1, 192, 0, 2, 7, 2, 0, 0, 0,
        // 3, 0 the OID length is at index 11, and 1+5+5+1+0 equals the TLV's 12 bytes.
        const size_t oidLen = v[1 + alen + 5];
        if (oidLen > 128 || 1 + alen + 5 + 1 + oidLen != len) return lldpError("management address OID length out of range");
        // Other address families pass the length checks but are not kept; they do not fail the
        // frame.
        if ((family == 1 && addr.size() == 4) || (family == 2 && addr.size() == 16)) {
          n.ManagementAddresses.emplace_back(addr.begin(), addr.end());
        }
        break;
      }
      case kOrg: {
        if (len < 4) return lldpError(base::Sprintf("organisation TLV of length %d", len));
        OrganizationTLV o;
        o.OUI = hexOUI(v.subspan(0, 3));
        o.Subtype = v[3];
        // Empty when the TLV is just OUI and subtype, 4 bytes.
        o.Data.assign(v.begin() + 4, v.end());
        o.LLDPMED = o.OUI == kLLDPMEDOUI;
        n.Organizations.push_back(std::move(o));
        break;
      }
      default:
        // Capabilities and reserved TLVs carry nothing we keep.
        break;
    }
    // Bytes after the end TLV, such as Ethernet padding, are not parsed. A PDU without an end TLV
    // is accepted when it stops exactly on a TLV boundary.
    if (ended) break;
  }
  if (index < 3) return lldpError("missing mandatory TLVs");
  return n;
}

// Unlike LLDP, type and length are 16 bits each, no order is required and no TLV is mandatory. A
// repeated text or MAC TLV replaces the earlier value, while each IP address TLV adds an entry.
base::Result<MNDPNeighbor> DecodeMNDP(base::ByteView payload) {
  if (payload.size() > kMaxMNDP) return mndpError("announcement too large");
  base::ByteReader r(payload);
  r.Skip(4);  // header and sequence number
  if (!r.ok()) return mndpError("short announcement");
  if (r.AtEnd()) return mndpError("no TLVs");
  MNDPNeighbor n;
  while (!r.AtEnd()) {
    const uint16_t type = r.U16BE();
    const uint16_t len = r.U16BE();
    if (!r.ok() || r.Remaining() < len) return mndpError(base::Sprintf("TLV %d runs past the announcement", type));
    base::ByteView v = r.Take(len);
    // Caps text at 255 bytes, although the 16-bit length could claim far more.
    auto text = [&](std::string& into) -> base::Error {
      if (len > 255) return mndpError(base::Sprintf("TLV %d of length %d", type, len));
      into.assign(base::AsString(v));
      return {};
    };
    base::Error err;
    switch (type) {
      case 1:
        if (len != 6) return mndpError(base::Sprintf("MAC TLV of length %d", len));
        n.MAC.assign(v.begin(), v.end());
        break;
      case 5: err = text(n.Identity); break;
      case 7: err = text(n.Version); break;
      case 8: err = text(n.Platform); break;
      case 11: err = text(n.SoftwareID); break;
      case 12: err = text(n.Board); break;
      case 16: err = text(n.RemoteInterface); break;
      case 15:
        if (len != 16) return mndpError(base::Sprintf("IPv6 TLV of length %d", len));
        n.IPv6.emplace_back(v.begin(), v.end());
        break;
      case 17:
        if (len != 4) return mndpError(base::Sprintf("IPv4 TLV of length %d", len));
        n.IPv4.emplace_back(v.begin(), v.end());
        break;
      default:
        // Uptime, unpack and unknown TLVs are skipped.
        break;
    }
    if (err) return err;
  }
  return n;
}

}  // namespace rodiravo::linkdiscovery
