/*
 * Turns the blocks of agent and stream frames into bytes and back. Writer and reader methods come
 * in pairs that must handle the same fields in the same order, as nothing in the bytes marks a
 * field. The reader's methods share its position, first error and decode budget, and hand over a
 * result only once the whole block is read. The estimates mirror the writers for sizing. The
 * selector functions swap text paths for schema codes on the way out and restore the text on the
 * way in.
 */
#include "internal/nusp/transport_records.hpp"

#include <algorithm>

#include "internal/nusp/record.hpp"
#include "internal/nusp/transport_internal.hpp"

namespace rodiravo::nusp {

using transport_detail::Trim;
using transport_detail::Wrapf;

// ---- writer ----

void TransportWriter::WriteU32LE(uint32_t v) {
  // Shifting the value instead of copying memory puts the low byte first on every host: 0x01020304
  // becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void TransportWriter::WriteU64LE(uint64_t v) {
  for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Seven bits go out per byte, lowest first, and the top bit says that more follow. 300 is written
// as AC 02: its low seven bits are 0x2C, marked to 0xAC, and 300 >> 7 is 2. Zero still takes one
// byte.
void TransportWriter::WriteUvarint(uint64_t v) {
  while (v >= 0x80) {
    buf_.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  buf_.push_back(static_cast<uint8_t>(v));
}

void TransportWriter::WriteBytes(base::ByteView b) {
  WriteUvarint(b.size());
  buf_.insert(buf_.end(), b.begin(), b.end());
}

void TransportWriter::WriteString(std::string_view s) { WriteBytes(base::AsBytes(s)); }

void TransportWriter::WriteStringList(const std::vector<std::string>& list) {
  WriteUvarint(list.size());
  for (const auto& s : list) WriteString(s);
}

void TransportWriter::WriteUint64List(std::span<const uint64_t> list) {
  WriteUvarint(list.size());
  for (uint64_t v : list) WriteUvarint(v);
}

void TransportWriter::WritePathSelector(uint64_t code, std::span<const uint64_t> instances) {
  WriteUvarint(code);
  WriteUint64List(instances);
}

void TransportWriter::WritePathSelectors(std::span<const uint64_t> codes,
                                         const std::vector<std::vector<uint64_t>>& instances) {
  WriteUvarint(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    WritePathSelector(codes[i], i < instances.size() ? std::span<const uint64_t>(instances[i])
                                                     : std::span<const uint64_t>());
  }
}

void TransportWriter::WriteMetadata(const Metadata& m) {
  WriteUvarint(m.size());
  for (const auto& [k, v] : m) {
    WriteString(k);
    WriteString(v);
  }
}

// ReadTransferRequest takes the fields back in exactly this order, so a change here needs the same
// change there and in EstimateTransferRequestSize.
void TransportWriter::WriteTransferRequest(const USPTransferRequest& t) {
  WriteString(t.Path);
  WriteString(t.URI);
  WriteString(t.Filename);
  WriteString(t.ContentType);
  WriteBytes(t.Payload);
  WriteMetadata(t.Metadata);
}

void TransportWriter::WriteTransferResult(const USPTransferResult& t) {
  WriteString(t.Path);
  WriteString(t.URI);
  WriteUvarint(static_cast<uint64_t>(t.Bytes));
  WriteMetadata(t.Metadata);
}

void TransportWriter::WriteBroadbandDataModel(const BroadbandDataModel& m) {
  for (const std::string* s : {&m.ID, &m.Name, &m.ModelVersion, &m.FirstVersion, &m.LatestVersion, &m.Source,
                               &m.SourceURL}) {
    WriteString(*s);
  }
  WriteUvarint(static_cast<uint64_t>(m.ObjectCount));
  WriteUvarint(static_cast<uint64_t>(m.ParamCount));
}

void TransportWriter::WriteSupportedDataModel(const USPSupportedDataModel& dm) {
  WriteString(dm.RootDataModelVersion);
  // Three counted sections follow each other with no marker between them; each count tells the
  // reader where its section ends.
  WriteUvarint(dm.Models.size());
  for (const auto& m : dm.Models) WriteBroadbandDataModel(m);
  WriteUvarint(dm.Objects.size());
  for (const auto& o : dm.Objects) {
    WriteString(o.Path);
    WriteBool(o.MultiInstance);
    WriteString(o.SinceVersion);
  }
  WriteUvarint(dm.Params.size());
  for (const auto& p : dm.Params) {
    WriteString(p.Path);
    WriteString(p.Type);
    WriteString(p.Access);
    WriteString(p.SinceVersion);
  }
}

void TransportWriter::WriteProtocolInfo(const USPProtocolInfo& p) {
  WriteString(p.Name);
  WriteUvarint(p.Version);
  WriteStringList(p.Methods);
  WriteStringList(p.Compression);
  WriteString(p.ControlTransport);
  WriteString(p.TransferTransport);
  WriteUvarint(p.MaxControlPayload);
  WriteUvarint(p.RecommendedChunkSize);
  WriteBool(p.TunnelOnly);
  WriteBool(p.ReliableTransfer);
}

// ---- reader ----

bool TransportReader::fail(base::Error err) {
  // Later failures are dropped, so Err() names the cause and not what followed from it. The false
  // result lets a caller fail and return in one statement.
  if (!err_) err_ = std::move(err);
  return false;
}

size_t TransportReader::boundedCount(uint64_t count) const {
  // An item takes at least one byte, so a count above the bytes left can't be met and must not
  // decide how much is allocated: a count of 1,000,000 with 20 bytes left gives 20. The read loops
  // still run to the full count and fail when the data ends.
  return static_cast<size_t>(std::min<uint64_t>(count, Remaining()));
}

bool TransportReader::take(uint64_t count, size_t size, size_t extra) {
  // A failed reader charges nothing more. Callers charge before they allocate, so a refusal comes
  // before the memory is used.
  if (err_) return false;
  if (budget_->Take(count, size, extra)) return true;
  return fail(base::Error::WithCauses(ErrMalformedTransportPayload.Text() + ": decode budget exceeded",
                                      {ErrMalformedTransportPayload, ErrDecodeBudgetExceeded}));
}

bool TransportReader::ReadUvarint(uint64_t& v) {
  // Once an error is set, the value reads end here, as each of them starts with a varint; that is
  // why the methods built on this one don't test err_ themselves.
  if (err_) return false;
  uint64_t x = 0;
  // Ten bytes are enough for 64 bits: nine give 63, and the tenth may add just the top one, so it
  // can be at most 1. A longer run, a bigger tenth byte or the end of the data leaves the loop
  // with the position and v unchanged.
  for (size_t i = 0; i < 10; ++i) {
    if (pos_ + i >= data_.size()) break;
    uint8_t b = data_[pos_ + i];
    if (b < 0x80) {
      if (i == 9 && b > 1) break;
      pos_ += i + 1;
      // For AC 02, x is 0x2C and b is 2, so 0x2C | 2 << 7 gives 300.
      v = x | static_cast<uint64_t>(b) << (7 * i);
      return true;
    }
    x |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
  }
  return fail(Wrapf(ErrMalformedTransportPayload, "bad varint"));
}

bool TransportReader::ReadInt64AsUvarint(int64_t& v) {
  uint64_t u = 0;
  if (!ReadUvarint(u)) return false;
  // The limit keeps the cast below from giving a negative number. The varint is already consumed
  // when this fails.
  if (u >= uint64_t{1} << 63) return fail(ErrUnexpectedEOF);
  v = static_cast<int64_t>(u);
  return true;
}

bool TransportReader::ReadBytesView(base::ByteView& v) {
  uint64_t n = 0;
  if (!ReadUvarint(n)) return false;
  // The comparison is made in 64 bits, before n is narrowed or added to the position, so a huge
  // length can't wrap round.
  if (n > Remaining()) return fail(Wrapf(ErrMalformedTransportPayload, "short blob"));
  v = data_.subspan(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return true;
}

bool TransportReader::ReadBytes(base::Bytes& v) {
  base::ByteView view;
  if (!ReadBytesView(view) || !take(0, 0, view.size())) return false;
  v.assign(view.begin(), view.end());
  return true;
}

bool TransportReader::ReadString(std::string& s) {
  base::ByteView view;
  if (!ReadBytesView(view) || !take(0, 0, view.size())) return false;
  s.assign(base::AsString(view));
  return true;
}

bool TransportReader::ReadBool(bool& b) {
  uint64_t v = 0;
  if (!ReadUvarint(v)) return false;
  // Any non-zero varint is true, so more than the writer's 0 and 1 is accepted.
  b = v != 0;
  return true;
}

bool TransportReader::ReadStringList(std::vector<std::string>& list) {
  uint64_t n = 0;
  // This charges the string objects; each ReadString below charges its own text on top.
  if (!ReadUvarint(n) || !take(boundedCount(n), sizeof(std::string))) return false;
  // The result is gathered in a local and moved over at the end, so a failure halfway leaves the
  // caller's list as it was. The other list and block readers work the same way.
  std::vector<std::string> out;
  out.reserve(boundedCount(n));
  for (uint64_t i = 0; i < n; ++i) {
    std::string s;
    if (!ReadString(s)) return false;
    out.push_back(std::move(s));
  }
  list = std::move(out);
  return true;
}

bool TransportReader::ReadUint64List(std::vector<uint64_t>& list) {
  uint64_t n = 0;
  // The items need no further charge: a number is held wholly in its eight bytes, though it may
  // take only one in the frame.
  if (!ReadUvarint(n) || !take(boundedCount(n), sizeof(uint64_t))) return false;
  std::vector<uint64_t> out;
  out.reserve(boundedCount(n));
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    if (!ReadUvarint(v)) return false;
    out.push_back(v);
  }
  list = std::move(out);
  return true;
}

bool TransportReader::ReadPathSelector(uint64_t& code, std::vector<uint64_t>& instances) {
  uint64_t c = 0;
  std::vector<uint64_t> inst;
  if (!ReadUvarint(c) || !ReadUint64List(inst)) return false;
  code = c;
  instances = std::move(inst);
  return true;
}

bool TransportReader::ReadPathSelectors(std::vector<uint64_t>& codes, std::vector<std::vector<uint64_t>>& instances) {
  uint64_t n = 0;
  // Each selector takes at least two bytes.
  if (!ReadUvarint(n) || !take(boundedCount(n) / 2, sizeof(uint64_t) + sizeof(std::vector<uint64_t>))) return false;
  std::vector<uint64_t> cs;
  std::vector<std::vector<uint64_t>> is;
  cs.reserve(boundedCount(n) / 2);
  is.reserve(boundedCount(n) / 2);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t c = 0;
    std::vector<uint64_t> inst;
    if (!ReadPathSelector(c, inst)) return false;
    cs.push_back(c);
    is.push_back(std::move(inst));
  }
  // The two vectors have grown in step, so instances[i] belongs to codes[i] and both hold n
  // entries.
  codes = std::move(cs);
  instances = std::move(is);
  return true;
}

bool TransportReader::ReadMetadata(Metadata& m) {
  uint64_t n = 0;
  // A map node holds two strings and the tree's links; each entry takes at
  // least two bytes.
  if (!ReadUvarint(n) || !take(boundedCount(n) / 2, 2 * sizeof(std::string) + 32)) return false;
  Metadata out;
  for (uint64_t i = 0; i < n; ++i) {
    std::string k;
    std::string v;
    if (!ReadString(k) || !ReadString(v)) return false;
    out.insert_or_assign(std::move(k), std::move(v));
  }
  m = std::move(out);
  return true;
}

bool TransportReader::ReadTransferRequest(USPTransferRequest& t) {
  USPTransferRequest out;
  if (!ReadString(out.Path) || !ReadString(out.URI) || !ReadString(out.Filename) || !ReadString(out.ContentType) ||
      !ReadBytes(out.Payload) || !ReadMetadata(out.Metadata)) {
    return false;
  }
  t = std::move(out);
  return true;
}

bool TransportReader::ReadTransferResult(USPTransferResult& t) {
  USPTransferResult out;
  // Bytes goes through the range-checked read, so a decoded result never holds a negative size.
  if (!ReadString(out.Path) || !ReadString(out.URI) || !ReadInt64AsUvarint(out.Bytes) ||
      !ReadMetadata(out.Metadata)) {
    return false;
  }
  t = std::move(out);
  return true;
}

bool TransportReader::ReadBroadbandDataModel(BroadbandDataModel& m) {
  BroadbandDataModel out;
  for (std::string* s : {&out.ID, &out.Name, &out.ModelVersion, &out.FirstVersion, &out.LatestVersion, &out.Source,
                         &out.SourceURL}) {
    if (!ReadString(*s)) return false;
  }
  uint64_t objects = 0;
  uint64_t params = 0;
  if (!ReadUvarint(objects) || !ReadUvarint(params)) return false;
  // Unlike Bytes in a transfer result, the counts use the whole 64-bit range, so a negative count
  // cast by the writer comes back unchanged.
  out.ObjectCount = static_cast<int64_t>(objects);
  out.ParamCount = static_cast<int64_t>(params);
  m = std::move(out);
  return true;
}

bool TransportReader::ReadSupportedDataModel(USPSupportedDataModel& dm) {
  USPSupportedDataModel out;
  uint64_t n = 0;
  // The divisors in this method are the fewest bytes an item can take. A model has seven texts and
  // two counts, each at least one byte, so 9; an object has two texts and a flag, so 3; a
  // parameter has four texts, so 4.
  if (!ReadString(out.RootDataModelVersion) || !ReadUvarint(n) ||
      !take(boundedCount(n) / 9, sizeof(BroadbandDataModel))) {
    return false;
  }
  out.Models.reserve(boundedCount(n) / 9);
  for (uint64_t i = 0; i < n; ++i) {
    BroadbandDataModel m;
    if (!ReadBroadbandDataModel(m)) return false;
    out.Models.push_back(std::move(m));
  }
  if (!ReadUvarint(n) || !take(boundedCount(n) / 3, sizeof(USPSupportedObject))) return false;
  out.Objects.reserve(boundedCount(n) / 3);
  for (uint64_t i = 0; i < n; ++i) {
    USPSupportedObject o;
    if (!ReadString(o.Path) || !ReadBool(o.MultiInstance) || !ReadString(o.SinceVersion)) return false;
    out.Objects.push_back(std::move(o));
  }
  if (!ReadUvarint(n) || !take(boundedCount(n) / 4, sizeof(USPSupportedParam))) return false;
  out.Params.reserve(boundedCount(n) / 4);
  for (uint64_t i = 0; i < n; ++i) {
    USPSupportedParam p;
    if (!ReadString(p.Path) || !ReadString(p.Type) || !ReadString(p.Access) || !ReadString(p.SinceVersion)) {
      return false;
    }
    out.Params.push_back(std::move(p));
  }
  dm = std::move(out);
  return true;
}

bool TransportReader::ReadProtocolInfo(USPProtocolInfo& p) {
  USPProtocolInfo out;
  if (!ReadString(out.Name) || !ReadUvarint(out.Version) || !ReadStringList(out.Methods) ||
      !ReadStringList(out.Compression) || !ReadString(out.ControlTransport) || !ReadString(out.TransferTransport) ||
      !ReadUvarint(out.MaxControlPayload) || !ReadUvarint(out.RecommendedChunkSize) || !ReadBool(out.TunnelOnly) ||
      !ReadBool(out.ReliableTransfer)) {
    return false;
  }
  p = std::move(out);
  return true;
}

// On a non-zero byte the position stays at that byte and no error is set, so what to report is
// left to the caller.
bool TransportReader::OnlyZerosLeft() {
  for (; pos_ < data_.size(); ++pos_) {
    if (data_[pos_] != 0) return false;
  }
  return true;
}

// ---- estimates ----

size_t EstimateUvarintSize(uint64_t v) { return base::UvarintLen(v); }
size_t EstimateStringSize(std::string_view s) { return EstimateUvarintSize(s.size()) + s.size(); }

size_t EstimateStringListSize(const std::vector<std::string>& list) {
  size_t n = EstimateUvarintSize(list.size());
  for (const auto& s : list) n += EstimateStringSize(s);
  return n;
}

namespace {
// Counts the prefix and each number at its own varint length, matching WriteUint64List: {1, 300}
// gives 1 + 1 + 2 = 4.
size_t uint64ListSize(std::span<const uint64_t> list) {
  size_t n = EstimateUvarintSize(list.size());
  for (uint64_t v : list) n += EstimateUvarintSize(v);
  return n;
}
}  // namespace

size_t EstimatePathSelectorSize(uint64_t code, std::span<const uint64_t> instances) {
  return EstimateUvarintSize(code) + uint64ListSize(instances);
}

size_t EstimatePathSelectorsSize(std::span<const uint64_t> codes, const std::vector<std::vector<uint64_t>>& instances) {
  size_t n = EstimateUvarintSize(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    n += EstimatePathSelectorSize(codes[i], i < instances.size() ? std::span<const uint64_t>(instances[i])
                                                                 : std::span<const uint64_t>());
  }
  return n;
}

size_t EstimateMetadataSize(const Metadata& m) {
  size_t n = EstimateUvarintSize(m.size());
  for (const auto& [k, v] : m) n += EstimateStringSize(k) + EstimateStringSize(v);
  return n;
}

size_t EstimateTransferRequestSize(const USPTransferRequest& t) {
  return EstimateStringSize(t.Path) + EstimateStringSize(t.URI) + EstimateStringSize(t.Filename) +
         EstimateStringSize(t.ContentType) + EstimateUvarintSize(t.Payload.size()) + t.Payload.size() +
         EstimateMetadataSize(t.Metadata);
}

size_t EstimateTransferResultSize(const USPTransferResult& t) {
  return EstimateStringSize(t.Path) + EstimateStringSize(t.URI) +
         EstimateUvarintSize(static_cast<uint64_t>(t.Bytes)) + EstimateMetadataSize(t.Metadata);
}

size_t EstimateBroadbandDataModelSize(const BroadbandDataModel& m) {
  return EstimateStringSize(m.ID) + EstimateStringSize(m.Name) + EstimateStringSize(m.ModelVersion) +
         EstimateStringSize(m.FirstVersion) + EstimateStringSize(m.LatestVersion) + EstimateStringSize(m.Source) +
         EstimateStringSize(m.SourceURL) + EstimateUvarintSize(static_cast<uint64_t>(m.ObjectCount)) +
         EstimateUvarintSize(static_cast<uint64_t>(m.ParamCount));
}

size_t EstimateSupportedDataModelSize(const USPSupportedDataModel& dm) {
  size_t n = EstimateStringSize(dm.RootDataModelVersion) + EstimateUvarintSize(dm.Models.size());
  for (const auto& m : dm.Models) n += EstimateBroadbandDataModelSize(m);
  n += EstimateUvarintSize(dm.Objects.size());
  // The 1 is the MultiInstance flag, which WriteBool writes as one byte.
  for (const auto& o : dm.Objects) n += EstimateStringSize(o.Path) + 1 + EstimateStringSize(o.SinceVersion);
  n += EstimateUvarintSize(dm.Params.size());
  for (const auto& p : dm.Params) {
    n += EstimateStringSize(p.Path) + EstimateStringSize(p.Type) + EstimateStringSize(p.Access) +
         EstimateStringSize(p.SinceVersion);
  }
  return n;
}

size_t EstimateProtocolInfoSize(const USPProtocolInfo& p) {
  // The closing 2 stands for the two flags, TunnelOnly and ReliableTransfer.
  return EstimateStringSize(p.Name) + EstimateUvarintSize(p.Version) + EstimateStringListSize(p.Methods) +
         EstimateStringListSize(p.Compression) + EstimateStringSize(p.ControlTransport) +
         EstimateStringSize(p.TransferTransport) + EstimateUvarintSize(p.MaxControlPayload) +
         EstimateUvarintSize(p.RecommendedChunkSize) + 2;
}

// nestedLen is the size of the nested message's encoding; it counts, with its length prefix, only
// when r.Message is set. Optional parts add nothing when absent. As the sum only sizes a
// reservation, a figure that is off costs a reallocation or spare room, not a wrong frame.
size_t EstimateUSPAgentRequestSize(size_t nestedLen, const USPAgentRequest& r) {
  size_t n = 12 + EstimateStringListSize(r.Paths);
  if (!r.ObjectPath.empty()) n += EstimateStringSize(r.ObjectPath);
  if (!r.PathCodes.empty()) n += EstimatePathSelectorsSize(r.PathCodes, r.PathInstances);
  if (r.ObjectCode != 0) n += EstimatePathSelectorSize(r.ObjectCode, r.ObjectInstances);
  if (r.Message) n += EstimateUvarintSize(nestedLen) + nestedLen;
  if (r.Transfer) n += EstimateTransferRequestSize(*r.Transfer);
  n += EstimateMetadataSize(r.Metadata);
  return n;
}

size_t EstimateUSPAgentResponseSize(size_t nestedLen, const USPAgentResponse& r) {
  size_t n = 12 + EstimateStringSize(r.Error);
  if (!r.Paths.empty()) n += EstimateStringListSize(r.Paths);
  if (!r.ObjectPath.empty()) n += EstimateStringSize(r.ObjectPath);
  if (r.Message) n += EstimateUvarintSize(nestedLen) + nestedLen;
  if (r.Transfer) n += EstimateTransferResultSize(*r.Transfer);
  n += EstimateMetadataSize(r.Metadata);
  if (!r.PathCodes.empty()) n += EstimatePathSelectorsSize(r.PathCodes, r.PathInstances);
  if (r.ObjectCode != 0 || !r.ObjectInstances.empty()) n += EstimatePathSelectorSize(r.ObjectCode, r.ObjectInstances);
  if (r.SupportedDataModel) n += EstimateSupportedDataModelSize(*r.SupportedDataModel);
  if (r.Protocol) n += EstimateProtocolInfoSize(*r.Protocol);
  return n;
}

size_t EstimateValueEncodedSize(const Value& v) {
  // Each figure starts with the one tag byte. Fixed forms add their raw length, so a float is 1 +
  // 8, and an IPv4 prefix is 1 + 4 address bytes + 1 length byte.
  switch (v.Tag) {
    case TypeTag::kUint:
      return 1 + EstimateUvarintSize(v.AsUint());
    case TypeTag::kInt:
    case TypeTag::kTime:
      // ZigZag maps small negative numbers to small unsigned ones, so -1 becomes 1 and takes one
      // varint byte where a plain cast would take ten.
      return 1 + EstimateUvarintSize(base::ZigZag(v.AsInt()));
    case TypeTag::kFloat:
      return 9;
    case TypeTag::kString:
    case TypeTag::kBytes:
      return 1 + EstimateUvarintSize(v.AsString().size()) + v.AsString().size();
    case TypeTag::kIP4:
      return 5;
    case TypeTag::kIP6:
      return 17;
    case TypeTag::kIP4Prefix:
      return 6;
    case TypeTag::kIP6Prefix:
      return 18;
    case TypeTag::kMAC:
      return 7;
    case TypeTag::kList: {
      const auto& items = v.AsList();
      size_t n = 1 + EstimateUvarintSize(items.size());
      // Items carry their own tags, so a list recurses: two kUint items of value 5 give 1 + 1 + 2
      // + 2 = 6.
      for (const auto& item : items) n += EstimateValueEncodedSize(item);
      return n;
    }
    default:
      return 1;
  }
}

// ---- selectors ----

namespace {

struct resolvedPaths {
  std::vector<uint64_t> codes;
  std::vector<std::vector<uint64_t>> instances;
};

// Every path must resolve to a non-zero code, else none of them travels as
// a selector.
std::optional<resolvedPaths> strictResolvedPathSelectors(const Device& schema, const std::vector<std::string>& paths) {
  resolvedPaths out;
  out.codes.reserve(paths.size());
  out.instances.reserve(paths.size());
  for (const auto& p : paths) {
    auto sel = schema.SelectorForPath(p);
    // Code 0 is taken as unresolved. One such path ends the whole attempt, because
    // compactSelectors clears every text path on success: with two paths of which one resolves,
    // both stay text.
    if (!sel || sel->Code == 0) return std::nullopt;
    out.codes.push_back(sel->Code);
    out.instances.push_back(std::move(sel->Instances));
  }
  return out;
}

std::optional<PathSelector> strictResolvedObjectCode(const Device& schema, std::string_view path) {
  auto sel = schema.SelectorForPath(path);
  // A zero code must not reach the record, where ObjectCode == 0 means that no object selector is
  // set.
  if (!sel || sel->Code == 0) return std::nullopt;
  return sel;
}

// One template serves requests and responses, as both name these fields alike. Paths are compacted
// only while PathCodes is empty, and the object only while its code is 0, so selectors already
// present are not overwritten.
template <class R>
void compactSelectors(const Device* schema, R& r, bool objectToo) {
  if (schema == nullptr) return;
  if (r.PathCodes.empty() && !r.Paths.empty()) {
    if (auto sel = strictResolvedPathSelectors(*schema, r.Paths)) {
      r.PathCodes = std::move(sel->codes);
      r.PathInstances = std::move(sel->instances);
      // The text goes only after both selector fields are filled. The record then has one form of
      // its paths, and an empty Paths is what makes resolveSelectors rebuild them.
      r.Paths.clear();
    }
  }
  if (objectToo && r.ObjectCode == 0 && !Trim(r.ObjectPath).empty()) {
    if (auto sel = strictResolvedObjectCode(*schema, r.ObjectPath)) {
      r.ObjectCode = sel->Code;
      r.ObjectInstances = std::move(sel->Instances);
      r.ObjectPath.clear();
    }
  }
}

template <class R>
void resolveSelectors(const Device* schema, R& r) {
  if (schema == nullptr) return;
  if (r.Paths.empty() && !r.PathCodes.empty()) {
    for (size_t i = 0; i < r.PathCodes.size(); ++i) {
      std::span<const uint64_t> inst;
      if (i < r.PathInstances.size()) inst = r.PathInstances[i];
      // An unresolvable code is skipped, so Paths can be shorter than PathCodes and the two can't
      // be matched by index: with codes {5, 9} of which only 9 resolves, Paths[0] is the path of
      // 9.
      if (auto p = schema->PathForSelector(r.PathCodes[i], inst)) r.Paths.push_back(std::move(*p));
    }
  }
  // The selector stays set beside its text, so a later compaction of the same record finds
  // ObjectCode in use and keeps both.
  if (r.ObjectPath.empty() && r.ObjectCode != 0) {
    if (auto p = schema->PathForSelector(r.ObjectCode, r.ObjectInstances)) r.ObjectPath = std::move(*p);
  }
}

}  // namespace

void CompactRequestSelectors(const Device* schema, USPAgentRequest& r) {
  compactSelectors(schema, r, r.Method != USPAgentMethod::Operate);
}

void CompactResponseSelectors(const Device* schema, USPAgentResponse& r) { compactSelectors(schema, r, true); }

void ResolveFastRequestPaths(const Device* schema, USPAgentRequest& r) { resolveSelectors(schema, r); }
void ResolveFastResponsePaths(const Device* schema, USPAgentResponse& r) { resolveSelectors(schema, r); }

}  // namespace rodiravo::nusp
