/*
 * Turns bytes into hex or base64 text and back. The base64 calls pick one of four shared alphabets
 * by kind, each with a reverse table for decoding. Encoding cannot report an error; decoding stops
 * at the first fault and returns an error naming the byte or its offset, never partial output.
 */
#include "internal/base/encoding.hpp"

#include <array>
#include <cstdio>

namespace rodiravo::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's %#U of a byte taken as a rune: "U+0067 'g'", or just "U+0000" when
// the character does not print.
Error invalidHexByte(unsigned char c) {
  char buf[32];
  // Control characters, the no-break space 0xa0 and the soft hyphen 0xad get the bare form.
  bool printable = (c >= 0x20 && c < 0x7f) || c >= 0xa1;
  if (!printable || c == 0xad) {
    std::snprintf(buf, sizeof buf, "U+%04X", c);
  } else if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "U+%04X '%c'", c, c);
  } else {
    // From 0x80 up the character takes two UTF-8 bytes: 0xe9 becomes 0xc3 0xa9.
    std::snprintf(buf, sizeof buf, "U+%04X '%c%c'", c, static_cast<char>(0xc0 | (c >> 6)),
                  static_cast<char>(0x80 | (c & 0x3f)));
  }
  return Error::New(std::string("encoding/hex: invalid byte: ") + buf);
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct b64 {
  const char* alphabet;
  bool pad;
  std::array<uint8_t, 256> decode;
};

b64 makeB64(const char* alphabet, bool pad) {
  b64 e{alphabet, pad, {}};
  // 0xff marks a character outside the alphabet; real values end at 63.
  e.decode.fill(0xff);
  for (int i = 0; i < 64; ++i) e.decode[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return e;
}

const b64& encodingFor(Base64Kind k) {
  // Built on first use and only read afterwards, so threads can share them.
  static const b64 std_ = makeB64(kStd, true), url = makeB64(kURL, true), rawStd = makeB64(kStd, false),
                   rawURL = makeB64(kURL, false);
  switch (k) {
    case Base64Kind::Std: return std_;
    case Base64Kind::URL: return url;
    case Base64Kind::RawStd: return rawStd;
    case Base64Kind::RawURL: return rawURL;
  }
  return std_;
}

Error corrupt(size_t at) { return Error::New("illegal base64 data at input byte " + std::to_string(at)); }

bool isNL(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string HexEncode(ByteView data) {
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0x0f];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  Bytes out;
  out.reserve(s.size() / 2);
  // j is the second character of a pair, so with an odd length the loop ends with j - 1 on the
  // last, unpaired one: for length 3, j ends at 3.
  size_t j = 1;
  for (; j < s.size(); j += 2) {
    int a = hexVal(static_cast<unsigned char>(s[j - 1]));
    int b = hexVal(static_cast<unsigned char>(s[j]));
    if (a < 0) return invalidHexByte(static_cast<unsigned char>(s[j - 1]));
    if (b < 0) return invalidHexByte(static_cast<unsigned char>(s[j]));
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  if (s.size() % 2 == 1) {
    // A bad character is the earlier fault, so it is named first.
    if (hexVal(static_cast<unsigned char>(s[j - 1])) < 0) return invalidHexByte(static_cast<unsigned char>(s[j - 1]));
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(ByteView data, Base64Kind kind) {
  const b64& e = encodingFor(kind);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: 0x4d 0x61 0x6e gives 19, 22, 5, 46,
    // or "TWFu".
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out.push_back(e.alphabet[v >> 18 & 0x3f]);
    out.push_back(e.alphabet[v >> 12 & 0x3f]);
    out.push_back(e.alphabet[v >> 6 & 0x3f]);
    out.push_back(e.alphabet[v & 0x3f]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. One byte gives two characters and two bytes give
    // three, so 0x4d alone is "TQ", then "==" if padded.
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    out.push_back(e.alphabet[v >> 18 & 0x3f]);
    out.push_back(e.alphabet[v >> 12 & 0x3f]);
    if (rest == 2) {
      out.push_back(e.alphabet[v >> 6 & 0x3f]);
      if (e.pad) out.push_back('=');
    } else if (e.pad) {
      out += "==";
    }
  }
  return out;
}

// Follows Go's quantum decoder so error offsets match it byte for byte.
Result<Bytes> Base64Decode(std::string_view src, Base64Kind kind) {
  const b64& e = encodingFor(kind);
  Bytes out;
  // Reserved whole, so no partial copy is left behind by a reallocation.
  out.reserve(src.size() / 4 * 3 + 3);
  // What was decoded before a fault is wiped: the text may be a key.
  const auto fail = [&out](size_t at) {
    WipeBytes(out.data(), out.size());
    return corrupt(at);
  };
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    Error err;
    // j counts the characters of the current group of four, while si runs over the input, newlines
    // included.
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // One character holds only 6 bits, too few for a byte, and padded kinds need a full group.
        // The offset steps back over the characters read: "TWFuT" fails at 4.
        if (j == 1 || e.pad) return fail(si - j);
        dlen = j;
        break;
      }
      char in = src[si++];
      uint8_t v = e.decode[static_cast<unsigned char>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (isNL(in)) {
        // Cancels the loop's ++j, so a newline takes no place in the group. At j == 0 the unsigned
        // value wraps and the increment brings it back to 0.
        --j;
        continue;
      }
      if (!e.pad || in != '=') return fail(si - 1);
      // Padding: only after two or three characters of a quantum.
      if (j == 0 || j == 1) return fail(si - 1);
      if (j == 2) {
        while (si < src.size() && isNL(src[si])) ++si;
        // A second '=' is due after two characters, so "TQ=" fails at its length, 3.
        if (si == src.size()) return fail(src.size());
        if (src[si] != '=') return fail(si - 1);
        ++si;
      }
      while (si < src.size() && isNL(src[si])) ++si;
      // Nothing but newlines may follow padding: "TQ==x" fails at 4. The error waits until the
      // group is decoded, then the output is wiped with it.
      if (si < src.size()) err = corrupt(si);
      dlen = j;
      break;
    }
    uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 | dbuf[3];
    uint8_t b[3] = {static_cast<uint8_t>(val >> 16), static_cast<uint8_t>(val >> 8), static_cast<uint8_t>(val)};
    // Yields dlen - 1 bytes: three for a full group, two for three characters, one for two. The
    // spare low bits are dropped.
    for (size_t k = 0; k + 1 < dlen; ++k) out.push_back(b[k]);
    if (err) {
      WipeBytes(out.data(), out.size());
      return err;
    }
  }
  return out;
}

}  // namespace rodiravo::base
