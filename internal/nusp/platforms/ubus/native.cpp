/*
 * Talks to the bus daemon over a unix stream socket. Open connects and takes the daemon's hello;
 * Call then makes two rounds, a lookup that turns the object's name into an id and an invoke under
 * that id, each ended by a status message. The socket is non-blocking: the read and write helpers
 * try first and go to waitFD when the kernel would block, which is where the end of a context is
 * noticed. An error partway through a message leaves the stream inside it, so further reads would
 * not start at a message boundary.
 */
#include "internal/nusp/platforms/ubus/native.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/nusp/platforms/ubus/ubus.hpp"
#include "internal/nusp/platforms/ubus/wire.hpp"

namespace rodiravo::nusp::platforms::ubus {

// Tells "status 0 but no data" apart from a failed call, so callers can treat it as success with
// nothing to return.
const base::Error& ErrNoData = base::Error::Sentinel("ubus: no data");

namespace {

using base::Errorf;

// All data messages of one reply together; a bus that keeps sending is cut off.
constexpr size_t kMaxReplyBytes = 4 << 20;

// Waits until fd is ready for events or ctx ends; cancellation without a
// deadline is seen within one slice.
base::Error waitFD(const base::Context& ctx, int fd, short events) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    // Checked before polling, so an ended context returns even if the descriptor is ready.
    if (ctx.IsDone()) return ctx.Err();
    auto wait = kSlice;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
      // The cast drops the fraction, and the extra millisecond keeps poll from waking just before
      // the deadline and spinning. With 7.4 ms left it waits 8; with 80 left it is cut to 50; past
      // the deadline it is raised to 0, since a negative value would make poll wait forever.
      wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), kSlice);
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SyscallError("poll", errno);
    }
    // A hang-up or error also counts as ready; the send or recv that follows reports it.
    if (n > 0) return {};
  }
}

// Partial sends advance the offset. The context is looked at only when the socket's buffer is
// full, so a write that never blocks does not notice its end.
base::Error writeAll(const base::Context& ctx, int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto err = waitFD(ctx, fd, POLLOUT)) return err;
      continue;
    }
    return base::SyscallError("ubus write", errno);
  }
  return {};
}

base::Error readFull(const base::Context& ctx, int fd, uint8_t* p, size_t len) {
  size_t off = 0;
  while (off < len) {
    ssize_t n = ::recv(fd, p + off, len - off, 0);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    // The end of the stream is an error even before the first byte, because callers ask only for
    // bytes they still need.
    if (n == 0) return Errorf("ubus read: connection closed after %d of %d bytes", off, len);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto err = waitFD(ctx, fd, POLLIN)) return err;
      continue;
    }
    return base::SyscallError("ubus read", errno);
  }
  return {};
}

// Reads in two steps: the fixed headers give the total length, then the buffer grows and the rest
// follows. The total must be at least the headers' size, as the subtraction is unsigned. A message
// with nothing after them makes the second read return at once.
base::Result<WireMessage> readMessage(const base::Context& ctx, int fd) {
  std::vector<uint8_t> buf(kMsgHeaderBytes + kBlobHeaderBytes);
  if (auto err = readFull(ctx, fd, buf.data(), buf.size())) return err;
  auto total = MessageLength(buf);
  if (!total) return total.error();
  const size_t have = buf.size();
  buf.resize(*total);
  if (auto err = readFull(ctx, fd, buf.data() + have, *total - have)) return err;
  return DecodeMessage(buf);
}

// Keeps the status as a typed Error, so callers can read the code as well as the text, such as
// "ubus network.denied failed: code=6".
base::Error busError(std::string_view object, std::string_view method, int32_t status) {
  Error e{std::string(object), std::string(method), status, ""};
  return ErrorValue(e);
}

}  // namespace

base::Result<std::unique_ptr<NativeConn>> NativeConn::Open(const base::Context& ctx, const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return Errorf("ubus connect %s: socket path too long", path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::SyscallError("socket", errno);
  // From here the connection owns the descriptor, so each early return below closes it.
  std::unique_ptr<NativeConn> c(new NativeConn(fd));
  // A full backlog answers EAGAIN on a non-blocking unix socket: try again.
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::PathError("ubus connect", path, errno);
    if (ctx.IsDone()) return ctx.Err();
    ::poll(nullptr, 0, 5);
  }
  auto hello = readMessage(ctx, fd);
  if (!hello) return hello.error();
  // The hello is taken here so that Call's first read starts at a reply.
  if (hello->type != kMsgHello) return Errorf("ubus connect %s: first message of type %d, not hello", path, hello->type);
  return c;
}

NativeConn::~NativeConn() { Close(); }

void NativeConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless: without it the destructor could close a descriptor number that
  // has since been reused. Call also uses it to refuse a closed connection.
  fd_ = -1;
}

base::Result<nlohmann::json> NativeConn::Call(const base::Context& ctx, std::string_view object,
                                              std::string_view method, const nlohmann::json& args) {
  if (fd_ < 0) return Errorf("ubus call: connection closed");
  // Encoded before anything is sent, so arguments that cannot be encoded fail without troubling
  // the daemon.
  auto table = EncodeTable(args);
  if (!table) return table.error();

  // Lookup: data messages name the object's id, a status message ends it.
  WireMessage lookup{0, kMsgLookup, ++seq_, 0, {StringAttr(kAttrObjPath, object)}};
  if (auto err = writeAll(ctx, fd_, EncodeMessage(lookup))) return err;
  uint32_t objID = 0;
  bool found = false;
  size_t replyBytes = 0;
  for (;;) {
    auto m = readMessage(ctx, fd_);
    if (!m) return m.error();
    // The headers count too, so a stream of empty messages also reaches the limit of 4194304
    // bytes. Messages of other sequences are counted before they are skipped.
    replyBytes += kMsgHeaderBytes + kBlobHeaderBytes;
    for (const auto& a : m->attrs) replyBytes += a.payload.size();
    if (replyBytes > kMaxReplyBytes) return Errorf("ubus %s.%s: reply exceeds %d bytes", object, method, kMaxReplyBytes);
    if (m->seq != lookup.seq) continue;
    if (m->type == kMsgData) {
      const WireAttr* id = m->Find(kAttrObjID);
      if (!id) continue;
      auto v = AttrU32(*id);
      if (!v) return v.error();
      // The first id wins, but reading goes on to the status so that no part of the lookup's reply
      // is left in the stream.
      if (!found) objID = *v;
      found = true;
    } else if (m->type == kMsgStatus) {
      const WireAttr* st = m->Find(kAttrStatus);
      if (!st) return Errorf("ubus %s.%s: status message without a status", object, method);
      auto code = AttrU32(*st);
      if (!code) return code.error();
      if (*code != 0) return busError(object, method, static_cast<int32_t>(*code));
      break;
    }
  }
  // Status 0 without an id is treated like the daemon's own not-found answer.
  if (!found) return busError(object, method, kStatusNotFound);

  WireMessage invoke{0, kMsgInvoke, ++seq_, objID, {U32Attr(kAttrObjID, objID), StringAttr(kAttrMethod, method)}};
  invoke.attrs.push_back(WireAttr{kAttrData, std::move(*table)});
  if (auto err = writeAll(ctx, fd_, EncodeMessage(invoke))) return err;
  nlohmann::json data;
  // The invoke's reply gets the full limit again, whatever the lookup used.
  replyBytes = 0;
  for (;;) {
    auto m = readMessage(ctx, fd_);
    if (!m) return m.error();
    replyBytes += kMsgHeaderBytes + kBlobHeaderBytes;
    for (const auto& a : m->attrs) replyBytes += a.payload.size();
    if (replyBytes > kMaxReplyBytes) return Errorf("ubus %s.%s: reply exceeds %d bytes", object, method, kMaxReplyBytes);
    if (m->seq != invoke.seq) continue;
    if (m->type == kMsgData) {
      const WireAttr* d = m->Find(kAttrData);
      if (!d) continue;
      auto part = DecodeTable(d->payload);
      if (!part) return part.error();
      // Null means no data message has come yet. Merging is shallow: {"a":1} and {"b":{"c":"d"}}
      // give both keys, but a repeated key replaces the whole earlier value, nested objects
      // included.
      if (data.is_null()) {
        data = std::move(*part);
      } else {
        data.update(*part);  // a reply split over messages: later keys win
      }
    } else if (m->type == kMsgStatus) {
      const WireAttr* st = m->Find(kAttrStatus);
      if (!st) return Errorf("ubus %s.%s: status message without a status", object, method);
      auto code = AttrU32(*st);
      if (!code) return code.error();
      if (*code != 0) return busError(object, method, static_cast<int32_t>(*code));
      break;
    }
  }
  if (data.is_null()) return ErrNoData;
  return data;
}

}  // namespace rodiravo::nusp::platforms::ubus
