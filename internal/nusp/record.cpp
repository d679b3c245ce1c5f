/*
 * Turns a Message into a compact binary record and back. A record is a short header, with magic,
 * version, registry fingerprint and flags, followed by a body of optional device id, optional
 * timestamp and a counted list of fields, each an id or path and a tagged value. Encoding builds
 * the body in a pooled buffer, may replace it by an LZ4 block, and copies the result behind the
 * header. Decoding checks the header, unpacks if the flag says so, and walks the body with a
 * cursor that charges a budget before it allocates. Writer and reader must change together.
 */
#include "internal/nusp/record.hpp"

#include <algorithm>
#include <cstring>

#include "internal/nusp/registry.hpp"

namespace rodiravo::nusp {

const base::Error& ErrBadFrameMagic = base::Error::Sentinel("nusp: bad frame magic");
const base::Error& ErrUnsupportedFrameVersion = base::Error::Sentinel("nusp: unsupported frame version");
// Used when the header is too short or a declared count cannot fit in the bytes left; input that
// ends in the middle of a value gives ErrUnexpectedEOF instead.
const base::Error& ErrTruncatedFrame = base::Error::Sentinel("nusp: truncated frame");
const base::Error& ErrUnknownTypeTag = base::Error::Sentinel("nusp: unknown type tag");
const base::Error& ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");
const base::Error& ErrDecodeBudgetExceeded = base::Error::Sentinel("nusp: decode budget exceeded");

namespace {

constexpr size_t kInitialBuffer = 512;
// Larger bodies are rare (a full report): their buffers go back to the
// system instead of staying pinned in the pool of an idle agent.
constexpr size_t kMaxPooledBuffer = 256 << 10;

// Payload width of the fixed-width tags 9..13.
constexpr size_t fixedWidth(TypeTag t) {
  switch (t) {
    case TypeTag::kIP4: return 4;
    case TypeTag::kIP6: return 16;
    case TypeTag::kIP4Prefix: return 5;
    case TypeTag::kIP6Prefix: return 17;
    case TypeTag::kMAC: return 6;
    // Other tags have no fixed width; putValue and readValue call this only from the cases listed
    // above.
    default: return 0;
  }
}

// Maps small magnitudes of either sign to small numbers, so that negative values stay short as
// uvarints: 0, -1, 1, -2 become 0, 1, 2, 3. v >> 63 is all ones for a negative v and flips the
// shifted bits.
inline uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
// The exact inverse: 5 gives 2 ^ -1 = -3, and 4 gives 2 ^ 0 = 2.
inline int64_t unzigzag(uint64_t u) {
  return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
}

// ---- writing ---------------------------------------------------------------

// A write buffer kept at its full size; len is what has been written.
struct wbuf {
  // Its size is the capacity in use, not the amount of data; bytes from len on are leftovers and
  // must not be read.
  std::vector<uint8_t> b;
  size_t len = 0;

  // Returns the write position with at least n bytes behind it, without moving len; the caller
  // adds what it wrote. The pointer is good only until the next call that may grow the buffer.
  uint8_t* room(size_t n) {
    // Doubling keeps the copying cheap over many small writes, and len + n covers a single write
    // larger than that.
    if (b.size() - len < n) grow(std::max(b.size() * 2, len + n));
    return b.data() + len;
  }
  // A fresh buffer and one memcpy of what is written: resize moves every
  // old element one at a time in unoptimised builds.
  void grow(size_t size) {
    std::vector<uint8_t> bigger(size);
    if (len) std::memcpy(bigger.data(), b.data(), len);
    b = std::move(bigger);
  }
  void u8(uint8_t v) {
    *room(1) = v;
    ++len;
  }
  void uvarint(uint64_t v) {
    // 64 bits in groups of 7 need at most 10 bytes. 300 is written as AC 02: the low seven bits
    // with the continuation bit set, then 2.
    uint8_t* p = room(10);
    uint8_t* q = p;
    while (v >= 0x80) {
      *q++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *q++ = static_cast<uint8_t>(v);
    len += static_cast<size_t>(q - p);
  }
  void raw(const void* data, size_t n) {
    // An empty source may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n == 0) return;
    std::memcpy(room(n), data, n);
    len += n;
  }
  void run(const std::string& s) {
    uvarint(s.size());
    raw(s.data(), s.size());
  }
};

// Writes the tag byte and then the payload that readValue expects for it; lists recurse, so each
// item carries its own tag.
void putValue(wbuf& w, const Value& v) {
  w.u8(static_cast<uint8_t>(v.Tag));
  switch (v.Tag) {
    case TypeTag::kUint:
      w.uvarint(v.AsUint());
      return;
    case TypeTag::kInt:
    case TypeTag::kTime:
      w.uvarint(zigzag(v.AsInt()));
      return;
    case TypeTag::kFloat: {
      double f = v.AsFloat();
      uint64_t bits;
      // The bit pattern is copied and written low byte first, so the value comes back bit for bit,
      // NaN included.
      std::memcpy(&bits, &f, 8);
      uint8_t* p = w.room(8);
      for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
      w.len += 8;
      return;
    }
    case TypeTag::kString:
    case TypeTag::kBytes:
      w.run(v.AsString());
      return;
    case TypeTag::kIP4:
    case TypeTag::kIP6:
    case TypeTag::kIP4Prefix:
    case TypeTag::kIP6Prefix:
    case TypeTag::kMAC: {
      // Constructors always give the full width; anything shorter is padded
      // with zeros rather than read past its end.
      const size_t width = fixedWidth(v.Tag);
      const std::string& b = v.AsString();
      uint8_t* p = w.room(width);
      size_t have = std::min(width, b.size());
      std::memcpy(p, b.data(), have);
      std::memset(p + have, 0, width - have);
      w.len += width;
      return;
    }
    case TypeTag::kList: {
      const auto& items = v.AsList();
      w.uvarint(items.size());
      for (const Value& item : items) putValue(w, item);
      return;
    }
    default:
      return;  // null, false, true: the tag is all
  }
}

// A free list that lets later encodes reuse grown buffers. An object taken out belongs to the
// caller alone, and the lock covers just the list. Contents are not reset, so the taker must set
// len itself.
template <class T>
class objectPool {
 public:
  std::unique_ptr<T> take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<T>();
    auto p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  void put(std::unique_ptr<T> p) {
    // A rejected object is freed here, as p is its sole owner.
    if (p->b.size() > kMaxPooledBuffer) return;  // keep the pool from pinning huge bodies
    std::lock_guard lock(mu_);
    free_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

// ---- reading ---------------------------------------------------------------

// A cursor over the bytes not yet read; the first failure is kept.
struct rbuf {
  const uint8_t* p;
  const uint8_t* end;
  // Held by reference, so that everything decoded from one record, nested lists included, draws on
  // the same allowance.
  DecodeBudget& budget;
  base::Error err;

  size_t left() const { return static_cast<size_t>(end - p); }

  // Returns false so that a reader can fail and leave in one statement. A later failure does not
  // replace the first.
  bool fail(base::Error e) {
    if (!err) err = std::move(e);
    return false;
  }

  bool uvarint(uint64_t& out) {
    // Values below 128 take one byte and skip the loop.
    if (p < end && *p < 0x80) {
      out = *p++;
      return true;
    }
    uint64_t x = 0;
    unsigned shift = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == end) return fail(ErrUnexpectedEOF);
      uint8_t b = *p++;
      // Nine bytes have supplied 63 bits, so the tenth can add just the top one; anything above 1
      // would not fit in 64 bits.
      if (i == 9 && b > 1) return fail(base::Error::New("nusp: uvarint overflow"));
      if (b < 0x80) {
        out = x | static_cast<uint64_t>(b) << shift;
        return true;
      }
      x |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
    }
    return fail(base::Error::New("nusp: uvarint overflow"));  // not reached: byte 10 is checked
  }

  // Room for `count` elements of `size` bytes each, before they are built.
  bool take(uint64_t count, size_t size, size_t extra = 0) {
    return budget.Take(count, size, extra) || fail(ErrDecodeBudgetExceeded);
  }

  bool run(std::string& out) {
    uint64_t n;
    if (!uvarint(n)) return false;
    // The declared length is checked against the bytes present and then charged to the budget,
    // both before the string is allocated.
    if (n > left()) {
      p = end;
      return fail(ErrUnexpectedEOF);
    }
    if (!budget.TakeBytes(n)) return fail(ErrDecodeBudgetExceeded);
    out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    return true;
  }

  // Does not charge the budget; readValue does so after the call, which is enough because n is at
  // most 17 there.
  bool fixed(size_t n, std::string& out) {
    if (n > left()) {
      p = end;
      return fail(ErrUnexpectedEOF);
    }
    out.assign(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
};

// A list's own allocations beside its items: the vector and the shared
// holder of a Value.
constexpr size_t kListOverhead = sizeof(std::vector<Value>) + 32;

// Reads one tagged value and moves the cursor past it. On false the reason is in r.err and out
// must not be used. depth is the number of lists around this value, 0 for a field's own value.
bool readValue(rbuf& r, int depth, Value& out) {
  if (r.p == r.end) return r.fail(ErrUnexpectedEOF);
  const auto tag = static_cast<TypeTag>(*r.p++);
  switch (tag) {
    case TypeTag::kNull:
    case TypeTag::kFalse:
    case TypeTag::kTrue:
      out = Value::FromParts(tag, 0, 0, {});
      return true;
    case TypeTag::kUint: {
      uint64_t u;
      if (!r.uvarint(u)) return false;
      // The unsigned value travels as the same 64 bits in a signed slot, so values above the int64
      // maximum keep their bits.
      out = Value::FromParts(tag, static_cast<int64_t>(u), 0, {});
      return true;
    }
    case TypeTag::kInt:
    case TypeTag::kTime: {
      uint64_t u;
      if (!r.uvarint(u)) return false;
      out = Value::FromParts(tag, unzigzag(u), 0, {});
      return true;
    }
    case TypeTag::kFloat: {
      if (r.left() < 8) {
        r.p = r.end;
        return r.fail(ErrUnexpectedEOF);
      }
      uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(r.p[i]) << (8 * i);
      r.p += 8;
      double f;
      std::memcpy(&f, &bits, 8);
      out = Value::FromParts(tag, 0, f, {});
      return true;
    }
    case TypeTag::kString:
    case TypeTag::kBytes: {
      std::string s;
      if (!r.run(s)) return false;
      out = Value::FromParts(tag, 0, 0, std::move(s));
      return true;
    }
    case TypeTag::kIP4:
    case TypeTag::kIP6:
    case TypeTag::kIP4Prefix:
    case TypeTag::kIP6Prefix:
    case TypeTag::kMAC: {
      std::string s;
      if (!r.fixed(fixedWidth(tag), s)) return false;
      if (!r.budget.TakeBytes(s.size())) return r.fail(ErrDecodeBudgetExceeded);
      out = Value::FromParts(tag, 0, 0, std::move(s));
      return true;
    }
    case TypeTag::kList: {
      uint64_t count;
      if (!r.uvarint(count)) return false;
      // Each item takes at least its tag byte, so a count above the bytes left cannot be honest
      // and is refused before any memory is reserved.
      if (count > r.left()) return r.fail(ErrTruncatedFrame);
      // The recursion is bounded here, since nested lists cost only a few bytes each and could
      // otherwise exhaust the stack.
      if (depth >= kMaxListDepth) return r.fail(base::Error::New("nusp: list nesting too deep"));
      // Every item costs a Value whatever its bytes, so the count is
      // charged in full before anything is reserved.
      if (!r.take(count, sizeof(Value), kListOverhead)) return false;
      std::vector<Value> items;
      items.reserve(static_cast<size_t>(count));
      for (uint64_t k = 0; k < count; ++k) {
        Value item;
        if (!readValue(r, depth + 1, item)) return false;
        items.push_back(std::move(item));
      }
      out = Value::FromParts(tag, 0, 0, {}, std::move(items));
      return true;
    }
  }
  // Reached for a tag byte that matches no case above. Its payload length is unknown, so it cannot
  // be skipped and decoding has to stop.
  return r.fail(ErrUnknownTypeTag);
}

// Reads the parts in the order Encode writes them. The flags tell which optional parts are
// present, as nothing in the body itself marks them.
base::Result<Message> decodeBody(rbuf& r, uint8_t flags, bool skipUnknown) {
  Message msg;
  if (flags & kFlagDeviceID) {
    if (!r.run(msg.DeviceID)) return r.err;
  }
  if (flags & kFlagTimestamp) {
    uint64_t u;
    if (!r.uvarint(u)) return r.err;
    msg.Timestamp = Instant(std::chrono::nanoseconds(unzigzag(u)));
  }
  uint64_t count;
  if (!r.uvarint(count)) return r.err;
  // A field takes more than one byte, so this bound holds for every valid body and limits the
  // reserve below.
  if (count > r.left()) return ErrTruncatedFrame;
  if (!r.take(count, sizeof(Field))) return r.err;
  const Registry& reg = ProcessRegistry();
  std::vector<Field>& fields = msg.MutableFields();
  fields.reserve(static_cast<size_t>(count));
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t rawID;
    if (!r.uvarint(rawID)) return r.err;
    const auto id = static_cast<uint16_t>(rawID);
    std::string path;
    bool unknown = false;
    if (id != 0) {
      // A non-zero id stands for a path in the registry; id 0 means the path itself follows in the
      // body.
      if (auto p = reg.PathForID(id)) {
        path.assign(*p);
      } else {
        unknown = true;
      }
    } else if (!r.run(path)) {
      return r.err;
    }
    Value v;
    // The value is read even for an unknown id, so a malformed one fails.
    if (!readValue(r, 0, v)) return r.err;
    // Without skipUnknown the field is kept with its id and an empty path.
    if (unknown && skipUnknown) continue;
    fields.emplace_back(id, std::move(path), std::move(v));
  }
  return msg;
}

}  // namespace

// ---- Encoder ---------------------------------------------------------------

struct Encoder::pools {
  // Serves both the body and the compressed block, so one Encode call may hold two of these at
  // once.
  objectPool<wbuf> buffers;
  lz4StatePool lz4;
};

Encoder::Encoder(EncodeOptions opts) : opts_(opts), pools_(std::make_unique<pools>()) {}
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

std::vector<uint8_t> Encoder::Encode(const Message& msg) const {
  auto body = pools_->buffers.take();
  // A new buffer starts at 512 bytes, while a recycled one keeps the size it had grown to.
  if (body->b.size() < kInitialBuffer) body->b.resize(kInitialBuffer);
  // A recycled buffer still has the length of its last use; without this the old body would stand
  // in front of the new one.
  body->len = 0;
  uint8_t flags = 0;
  if (opts_.IncludeDeviceID && !msg.DeviceID.empty()) {
    body->run(msg.DeviceID);
    flags |= kFlagDeviceID;
  }
  if (opts_.IncludeTimestamp && msg.Timestamp) {
    body->uvarint(zigzag(msg.Timestamp->time_since_epoch().count()));
    flags |= kFlagTimestamp;
  }
  const auto& fields = msg.Fields();
  body->uvarint(fields.size());
  for (const Field& f : fields) {
    body->uvarint(f.ID());
    if (f.ID() == 0) body->run(f.Path);
    putValue(*body, f.Val);
  }

  const uint8_t* out = body->b.data();
  size_t outLen = body->len;
  uint32_t rawLen = 0;
  std::unique_ptr<wbuf> block;
  // A body above the decompressor's 16 MiB bound is kept plain, so that
  // every record written can be read back.
  if (opts_.Compress && body->len >= 10 && body->len <= static_cast<size_t>(kLz4MaxRawSize)) {
    block = pools_->buffers.take();
    block->len = 0;
    uint8_t* dst = block->room(lz4State::compressBound(body->len));
    size_t n;
    {
      auto st = pools_->lz4.Take();
      n = st->compressTo({body->b.data(), body->len}, dst);
    }
    // The block must pass the same size check Decode makes, or the record could not be read back.
    // If it fails, or n is 0, out still points at the plain body.
    if (n != 0 && !lz4State::checkDeclaredSize(n, static_cast<int64_t>(body->len))) {
      flags |= kFlagCompressed;
      rawLen = static_cast<uint32_t>(body->len);
      out = dst;
      outLen = n;
    }
  }

  std::vector<uint8_t> rec;
  // head always holds the raw length in its last four bytes, but they are copied only for a
  // compressed record.
  const size_t extra = (flags & kFlagCompressed) ? 4 : 0;
  const uint16_t fp = ProcessRegistry().Fingerprint();
  const uint8_t head[12] = {'N', 'U', kRecordVersion, static_cast<uint8_t>(fp), static_cast<uint8_t>(fp >> 8),
                            flags, 0, 0,
                            static_cast<uint8_t>(rawLen), static_cast<uint8_t>(rawLen >> 8),
                            static_cast<uint8_t>(rawLen >> 16), static_cast<uint8_t>(rawLen >> 24)};
  rec.resize(kRecordHeaderSize + extra + outLen);
  std::memcpy(rec.data(), head, kRecordHeaderSize + extra);
  if (outLen) std::memcpy(rec.data() + kRecordHeaderSize + extra, out, outLen);
  // The buffers go back only after the copy into rec, because out points into one of them and
  // another thread could take it at once.
  if (block) pools_->buffers.put(std::move(block));
  pools_->buffers.put(std::move(body));
  return rec;
}

// ---- Decoder ---------------------------------------------------------------

Decoder::Decoder(DecodeOptions opts) : opts_(opts), lz4_(std::make_unique<lz4StatePool>()) {}
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

base::Result<Message> Decoder::Decode(std::span<const uint8_t> rec) const {
  DecodeBudget budget;
  return Decode(rec, budget);
}

// The caller's budget can span several records, so their total is limited; the overload above
// starts a fresh one for each call.
base::Result<Message> Decoder::Decode(std::span<const uint8_t> rec, DecodeBudget& budget) const {
  if (rec.size() < kRecordHeaderSize) return ErrTruncatedFrame;
  if (rec[0] != 'N' || rec[1] != 'U') return ErrBadFrameMagic;
  if (rec[2] != kRecordVersion) return ErrUnsupportedFrameVersion;
  const uint8_t flags = rec[5];
  std::span<const uint8_t> body = rec.subspan(kRecordHeaderSize);
  if (!(flags & kFlagCompressed)) {
    // A plain body is read in place. The strings of the Message are copies, so rec need not
    // outlive the call.
    rbuf r{body.data(), body.data() + body.size(), budget, {}};
    return decodeBody(r, flags, opts_.SkipUnknownFields);
  }
  if (body.size() < 4) return ErrTruncatedFrame;
  const uint32_t rawLen = static_cast<uint32_t>(body[0]) | static_cast<uint32_t>(body[1]) << 8 |
                          static_cast<uint32_t>(body[2]) << 16 | static_cast<uint32_t>(body[3]) << 24;
  std::span<const uint8_t> block = body.subspan(4);
  // rawLen comes from the record, so it is checked against the block's size before that much
  // memory is allocated.
  if (auto err = lz4State::checkDeclaredSize(block.size(), rawLen)) return err;
  // The bytes are left uninitialised because decompression writes them, which saves clearing up to
  // the full raw size.
  auto raw = std::make_unique_for_overwrite<uint8_t[]>(rawLen ? rawLen : 1);
  {
    auto st = lz4_->Take();
    if (auto err = st->decompressTo(block, {raw.get(), rawLen})) return err;
  }
  rbuf r{raw.get(), raw.get() + rawLen, budget, {}};
  return decodeBody(r, flags, opts_.SkipUnknownFields);
}

// Created on first use and shared; Encode is const and takes its working buffers from a locked
// pool, so callers do not share a buffer.
const Encoder& SharedPlainEncoder() {
  static const Encoder e(EncodeOptions{.Compress = false, .IncludeDeviceID = true, .IncludeTimestamp = true});
  return e;
}

const Encoder& SharedCompressingEncoder() {
  static const Encoder e(EncodeOptions{.Compress = true, .IncludeDeviceID = true, .IncludeTimestamp = true});
  return e;
}

// Fields whose id the registry does not know are dropped here, yet their values must still be well
// formed.
const Decoder& SharedDecoder() {
  static const Decoder d(DecodeOptions{.SkipUnknownFields = true});
  return d;
}

}  // namespace rodiravo::nusp
