// A small generic-netlink codec: attribute runs decoded into a table
// (nested runs decoded the same way), requests built into byte buffers,
// and a socket that resolves a family and collects the replies of one
// request. Decoding never reads past the buffer: a truncated or
// overlong attribute ends the run with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::nusp::platforms::genl {

using bytes = std::span<const uint8_t>;

// One attribute as it stands in the buffer.
struct attr {
  uint16_t type = 0;  // nesting and byte-order bits cleared
  bytes data{};
};

// A decoded run: every attribute in order, and a look-up in which the
// first of repeated attributes wins.
class attrs {
 public:
  static base::Result<attrs> parse(bytes run);
  const std::vector<attr>& all() const { return all_; }
  bool has(uint16_t type) const { return find(type) != nullptr; }
  const attr* find(uint16_t type) const;
  // Fixed-width values need the exact width; anything else is absent.
  std::optional<uint8_t> u8(uint16_t type) const;
  std::optional<uint16_t> u16(uint16_t type) const;
  std::optional<uint32_t> u32(uint16_t type) const;
  std::optional<uint64_t> u64(uint16_t type) const;
  std::optional<int8_t> s8(uint16_t type) const;
  std::optional<int32_t> s32(uint16_t type) const;
  // Text up to the first NUL.
  std::optional<std::string> str(uint16_t type) const;
  std::optional<bytes> raw(uint16_t type) const;
  // A nested run; none when absent or malformed.
  std::optional<attrs> nested(uint16_t type) const;

 private:
  std::vector<attr> all_;
  std::map<uint16_t, size_t> first_;
};

// Builds the attribute area of a request.
class builder {
 public:
  void put(uint16_t type, bytes data);
  void putU8(uint16_t type, uint8_t v) { put(type, bytes(&v, 1)); }
  void putU16(uint16_t type, uint16_t v);
  void putU32(uint16_t type, uint32_t v);
  void putU64(uint16_t type, uint64_t v);
  void putStr(uint16_t type, std::string_view s);  // NUL-terminated
  void putFlag(uint16_t type) { put(type, {}); }
  // Returns the offset to pass to endNested.
  size_t beginNested(uint16_t type);
  void endNested(size_t at);
  const std::vector<uint8_t>& data() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

// A whole message: netlink header, generic header, attributes.
std::vector<uint8_t> message(uint16_t family, uint8_t cmd, uint16_t flags, uint32_t seq, const builder& body);

// The generic-netlink messages of a receive buffer: the attribute area of
// each data message of the given sequence (ACKs and DONE dropped); an
// error reply becomes the error.
struct replyBatch {
  std::vector<std::vector<uint8_t>> messages;  // attribute areas
  std::vector<uint8_t> commands;               // generic command of each
  bool done = false;                           // DONE or the last reply of a non-dump
  int errorCode = 0;                           // errno of an error reply
};
base::Error splitReplies(bytes buffer, uint32_t seq, bool dump, replyBatch& out);

// One generic-netlink socket bound to a resolved family.
class socket {
 public:
  socket() = default;
  ~socket();
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;

  // Opens the socket and resolves the family by name.
  base::Error open(std::string_view family);
  uint16_t family() const { return family_; }
  // The multicast group id of the family, 0 when it has none by that name.
  uint32_t group(std::string_view name) const;
  base::Error join(uint32_t group);
  // The errno the kernel answered the last request with, 0 for none.
  int lastErrno() const { return lastErrno_; }

  // Sends one request and gathers its replies (all parts of a dump).
  base::Result<std::vector<std::vector<uint8_t>>> request(uint8_t cmd, uint16_t flags, const builder& body);
  // Waits up to the limit (checking ctx) for a multicast message with
  // one of the commands; returns its command and attribute area.
  base::Result<std::pair<uint8_t, std::vector<uint8_t>>> waitEvent(const base::Context& ctx,
                                                                   std::span<const uint8_t> cmds,
                                                                   std::chrono::milliseconds limit);

 private:
  base::Result<std::vector<std::vector<uint8_t>>> transact(uint16_t family, uint8_t cmd, uint16_t flags,
                                                           const builder& body);
  int fd_ = -1;
  uint16_t family_ = 0;
  uint32_t seq_ = 0;
  int lastErrno_ = 0;
  std::map<std::string, uint32_t> groups_;
};

}  // namespace rodiravo::nusp::platforms::genl
