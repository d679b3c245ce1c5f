/*
 * Encodes and decodes generic netlink messages and runs request and event exchanges over one
 * kernel socket. A builder lays out attributes, message puts the two headers in front, and
 * transact sends the result and feeds received buffers to splitReplies until the batch is done.
 * The attribute areas that come back are read with attrs::parse, whose entries are views into the
 * caller's buffer, so that buffer must outlive them. open must succeed before request, because it
 * looks up the family id that request sends to. Events need a join first, and waitEvent then picks
 * them out by sequence 0.
 */
#include "internal/nusp/platforms/wifi/genl.hpp"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/format.hpp"

namespace rodiravo::nusp::platforms::genl {

namespace {

constexpr size_t kAttrHeader = 4;
// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
constexpr size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// Copies with memcpy because the payload need not be aligned for T. The value is taken in host
// byte order.
template <class T>
std::optional<T> fixed(const attr* a) {
  if (!a || a->data.size() != sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, a->data.data(), sizeof(T));
  return v;
}

uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// Walks the run header by header. The stored length counts the 4 header bytes but not the padding
// after the payload.
base::Result<attrs> attrs::parse(bytes run) {
  attrs out;
  size_t off = 0;
  while (off < run.size()) {
    if (run.size() - off < kAttrHeader) {
      return base::Unexpected(base::Error::New(base::Sprintf("netlink attribute truncated at offset %d", off)));
    }
    const uint16_t len = load16(run.data() + off);
    const uint16_t type = load16(run.data() + off + 2) & NLA_TYPE_MASK;
    // A length below 4 would make the payload size wrap around, and a length of 0 would also keep
    // the loop at the same offset forever.
    if (len < kAttrHeader || len > run.size() - off) {
      return base::Unexpected(
          base::Error::New(base::Sprintf("netlink attribute %d has length %d at offset %d of %d", type, len, off,
                                         run.size())));
    }
    // try_emplace leaves an existing entry alone, which is what makes the first of repeated types
    // win. The map holds an index, since growth of all_ would invalidate pointers.
    out.first_.try_emplace(type, out.all_.size());
    out.all_.push_back({type, run.subspan(off + kAttrHeader, len - kAttrHeader)});
    // The last attribute may come without its padding: with length 7 and 7 bytes left, the step is
    // 7 and not 8.
    off += std::min(align4(len), run.size() - off);
  }
  return out;
}

// The pointer leads into all_, so it is good only while this object lives unchanged.
const attr* attrs::find(uint16_t type) const {
  auto it = first_.find(type);
  return it == first_.end() ? nullptr : &all_[it->second];
}

std::optional<uint8_t> attrs::u8(uint16_t t) const { return fixed<uint8_t>(find(t)); }
std::optional<uint16_t> attrs::u16(uint16_t t) const { return fixed<uint16_t>(find(t)); }
std::optional<uint32_t> attrs::u32(uint16_t t) const { return fixed<uint32_t>(find(t)); }
std::optional<uint64_t> attrs::u64(uint16_t t) const { return fixed<uint64_t>(find(t)); }
std::optional<int8_t> attrs::s8(uint16_t t) const { return fixed<int8_t>(find(t)); }
std::optional<int32_t> attrs::s32(uint16_t t) const { return fixed<int32_t>(find(t)); }

std::optional<std::string> attrs::str(uint16_t t) const {
  const attr* a = find(t);
  if (!a) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(a->data.data());
  // The payload may lack a NUL, so the scan is bounded by its size.
  return std::string(p, ::strnlen(p, a->data.size()));
}

std::optional<bytes> attrs::raw(uint16_t t) const {
  const attr* a = find(t);
  if (!a) return std::nullopt;
  return a->data;
}

std::optional<attrs> attrs::nested(uint16_t t) const {
  const attr* a = find(t);
  if (!a) return std::nullopt;
  auto r = parse(a->data);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Writes header, payload and zero padding, with the padding left out of the stored length: 5 data
// bytes give length 9 and grow the buffer by 12. The length field has 16 bits, so header plus
// payload must not exceed 65535.
void builder::put(uint16_t type, bytes data) {
  const size_t len = kAttrHeader + data.size();
  const uint16_t hdr[2] = {uint16_t(len), type};
  const size_t at = buf_.size();
  buf_.resize(at + align4(len), 0);
  std::memcpy(buf_.data() + at, hdr, sizeof hdr);
  if (!data.empty()) std::memcpy(buf_.data() + at + kAttrHeader, data.data(), data.size());
}

void builder::putU16(uint16_t type, uint16_t v) { put(type, bytes(reinterpret_cast<const uint8_t*>(&v), 2)); }
void builder::putU32(uint16_t type, uint32_t v) { put(type, bytes(reinterpret_cast<const uint8_t*>(&v), 4)); }
void builder::putU64(uint16_t type, uint64_t v) { put(type, bytes(reinterpret_cast<const uint8_t*>(&v), 8)); }

void builder::putStr(uint16_t type, std::string_view s) {
  std::vector<uint8_t> b(s.begin(), s.end());
  b.push_back(0);
  put(type, b);
}

// Writes a bare header whose length endNested fills in later. The result is an offset because
// later puts may move the buffer.
size_t builder::beginNested(uint16_t type) {
  const size_t at = buf_.size();
  put(type | NLA_F_NESTED, {});
  return at;
}

// Everything appended since beginNested becomes the content: a nest opened at 16 with one u32
// inside ends at 28 and gets length 12. Close an inner nest before adding siblings after it.
void builder::endNested(size_t at) {
  const uint16_t len = uint16_t(buf_.size() - at);
  std::memcpy(buf_.data() + at, &len, 2);
}

// The body starts at offset 20, after 16 bytes of netlink header and 4 of generic header.
// nlmsg_len covers all three parts.
std::vector<uint8_t> message(uint16_t family, uint8_t cmd, uint16_t flags, uint32_t seq, const builder& body) {
  std::vector<uint8_t> out(NLMSG_HDRLEN + GENL_HDRLEN + body.data().size(), 0);
  nlmsghdr h{};
  h.nlmsg_len = uint32_t(out.size());
  h.nlmsg_type = family;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  genlmsghdr g{};
  g.cmd = cmd;
  g.version = 1;
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, &g, sizeof g);
  if (!body.data().empty()) std::memcpy(out.data() + NLMSG_HDRLEN + GENL_HDRLEN, body.data().data(), body.data().size());
  return out;
}

// Appends to out, so one batch can be filled from several buffers. On an error, messages gathered
// before it stay in out.
base::Error splitReplies(bytes buffer, uint32_t seq, bool dump, replyBatch& out) {
  size_t off = 0;
  while (off < buffer.size()) {
    if (buffer.size() - off < sizeof(nlmsghdr)) return base::Error::New("netlink reply truncated");
    nlmsghdr h;
    std::memcpy(&h, buffer.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buffer.size() - off) {
      return base::Error::New(base::Sprintf("netlink reply length %d at offset %d of %d", h.nlmsg_len, off,
                                            buffer.size()));
    }
    const bytes body = buffer.subspan(off + NLMSG_HDRLEN, h.nlmsg_len - std::min<size_t>(h.nlmsg_len, NLMSG_HDRLEN));
    // Advances before the checks below, since their continue statements rely on off already
    // standing at the next message.
    off += std::min(size_t(NLMSG_ALIGN(h.nlmsg_len)), buffer.size() - off);
    // Skips leftovers of earlier requests, such as an ACK that was still queued when its request
    // had finished.
    if (h.nlmsg_seq != seq) continue;
    if (h.nlmsg_type == NLMSG_DONE) {
      out.done = true;
      continue;
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      if (body.size() < 4) return base::Error::New("netlink error reply truncated");
      // The kernel sends a negated errno; anything else (INT32_MIN included)
      // is reported without negating it.
      const int32_t code = int32_t(load32(body.data()));
      // Only -1 to -4095 counts as an errno: -2 becomes 2, while a positive 5 becomes EPROTO.
      out.errorCode = code < 0 && code > -4096 ? -code : (code == 0 ? 0 : EPROTO);
      if (code != 0) return base::Error::New(base::Sprintf("netlink: %s", std::strerror(out.errorCode)));
      if (!dump) out.done = true;  // the ACK of a request without data
      continue;
    }
    // Types below NLMSG_MIN_TYPE are netlink control messages and carry no generic header.
    if (h.nlmsg_type < NLMSG_MIN_TYPE) continue;
    if (body.size() < GENL_HDRLEN) return base::Error::New("generic netlink header truncated");
    // commands and messages grow together, so index i means the same reply in both; waitEvent
    // depends on that.
    out.commands.push_back(body[0]);
    out.messages.emplace_back(body.begin() + GENL_HDRLEN, body.end());
    // A single reply ends the batch without waiting for the ACK. If that arrives in a later
    // buffer, the next request drops it by its sequence.
    if (!dump && !(h.nlmsg_flags & NLM_F_MULTI)) out.done = true;
  }
  return {};
}

socket::~socket() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error socket::open(std::string_view family) {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd_ < 0) return base::Error::New(base::Sprintf("generic netlink socket: %s", std::strerror(errno)));
  // A reply that never comes must not hold a collection.
  timeval tv{2, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int big = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  int on = 1;
  ::setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  builder b;
  b.putStr(CTRL_ATTR_FAMILY_NAME, family);
  // Calls transact directly, as request refuses to run while family_ is still 0.
  auto r = transact(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST, b);
  if (!r) return base::Wrap(r.error(), base::Sprintf("generic netlink family %q", family));
  for (const auto& m : *r) {
    auto a = attrs::parse(m);
    if (!a) continue;
    if (auto id = a->u16(CTRL_ATTR_FAMILY_ID)) family_ = *id;
    if (const attr* gs = a->find(CTRL_ATTR_MCAST_GROUPS)) {
      auto list = attrs::parse(gs->data);
      if (!list) continue;
      // Each entry is itself a run holding a name and an id, so the list is walked in order and
      // not looked up by type.
      for (const auto& g : list->all()) {
        auto ga = attrs::parse(g.data);
        if (!ga) continue;
        auto name = ga->str(CTRL_ATTR_MCAST_GRP_NAME);
        auto id = ga->u32(CTRL_ATTR_MCAST_GRP_ID);
        if (name && id) groups_[*name] = *id;
      }
    }
  }
  if (family_ == 0) return base::Error::New(base::Sprintf("generic netlink family %q: no id in the reply", family));
  return {};
}

uint32_t socket::group(std::string_view name) const {
  auto it = groups_.find(std::string(name));
  return it == groups_.end() ? 0 : it->second;
}

// Takes a group number as returned by group(), not a bit mask.
base::Error socket::join(uint32_t group) {
  if (::setsockopt(fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    return base::Error::New(base::Sprintf("netlink group %d: %s", group, std::strerror(errno)));
  }
  return {};
}

base::Result<std::vector<std::vector<uint8_t>>> socket::request(uint8_t cmd, uint16_t flags, const builder& body) {
  if (family_ == 0) return base::Unexpected(base::Error::New("generic netlink socket is not open"));
  return transact(family_, cmd, flags, body);
}

base::Result<std::vector<std::vector<uint8_t>>> socket::transact(uint16_t family, uint8_t cmd, uint16_t flags,
                                                                 const builder& body) {
  // Incremented before use, so the first request has sequence 1 and its replies do not match the 0
  // that waitEvent looks for.
  const uint32_t seq = ++seq_;
  // The ACK flag makes the kernel answer even a request that yields no data; without it the loop
  // below would wait until the receive timeout.
  const auto msg = message(family, cmd, uint16_t(flags | NLM_F_REQUEST | NLM_F_ACK), seq, body);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Unexpected(base::Error::New(base::Sprintf("netlink send: %s", std::strerror(errno))));
  }
  // NLM_F_DUMP is made of two bits, so both must be set; testing for either one would take other
  // flags for a dump.
  const bool dump = (flags & NLM_F_DUMP) == NLM_F_DUMP;
  replyBatch batch;
  lastErrno_ = 0;
  std::vector<uint8_t> buf(1 << 16);
  while (!batch.done) {
    // The timeout set in open applies to each call, so a long dump may take more than 2 seconds
    // overall.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::Error::New(base::Sprintf("netlink receive: %s", std::strerror(errno))));
    }
    if (n == 0) return base::Unexpected(base::Error::New("netlink socket closed"));
    if (auto err = splitReplies(bytes(buf.data(), size_t(n)), seq, dump, batch)) {
      lastErrno_ = batch.errorCode;
      return base::Unexpected(err);
    }
  }
  return std::move(batch.messages);
}

base::Result<std::pair<uint8_t, std::vector<uint8_t>>> socket::waitEvent(const base::Context& ctx,
                                                                         std::span<const uint8_t> cmds,
                                                                         std::chrono::milliseconds limit) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<uint8_t> buf(1 << 16);
  while (true) {
    if (auto err = ctx.Err()) return base::Unexpected(err);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Unexpected(base::Error::New("netlink event did not come in time"));
    pollfd p{fd_, POLLIN, 0};
    // Short polls so a cancelled context is seen soon.
    const int rc = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 200)));
    if (rc < 0 && errno != EINTR) {
      return base::Unexpected(base::Error::New(base::Sprintf("netlink poll: %s", std::strerror(errno))));
    }
    // A poll timeout or an interrupting signal goes back to the context and deadline checks.
    if (rc <= 0) continue;
    // MSG_DONTWAIT keeps a read that finds nothing after all from blocking past the deadline.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    replyBatch batch;
    // A buffer that fails to split is dropped whole, and waiting goes on.
    if (splitReplies(bytes(buf.data(), size_t(n)), 0, true, batch)) continue;
    for (size_t i = 0; i < batch.messages.size(); ++i) {
      if (std::find(cmds.begin(), cmds.end(), batch.commands[i]) != cmds.end()) {
        // Returns the first match; other events in the same buffer are discarded.
        return std::pair{batch.commands[i], std::move(batch.messages[i])};
      }
    }
  }
}

}  // namespace rodiravo::nusp::platforms::genl
