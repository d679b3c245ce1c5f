/*
 * Serves native bus messages from a single poll loop, so that client tests can run against a real
 * socket. The constructor listens before it starts the thread, so a client can connect as soon as
 * the bus exists. The loop greets each accepted connection, gathers its bytes, cuts out whole
 * messages, records them and passes them to handleMessage, which answers and returns false when
 * the connection should close. The mutex guards the handler tables, records and counters, and
 * changes to the counters wake WaitFor. The connection list needs no lock: the destructor touches
 * it only after joining the thread.
 */
#include "internal/nusp/platforms/ubus/fake_bus_test.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace rodiravo::nusp::platforms::ubus::testing {

// The descriptor is not closed by this type; closeConn or the bus's destructor does that. `in`
// holds received bytes that do not yet form a whole message.
struct FakeBus::Conn {
  int fd = -1;
  uint32_t peer = 0;
  std::vector<uint8_t> in;
};

namespace {

// Sends the first n bytes of b, which may be fewer than it holds: the mid-reply cut uses this to
// send half a message. The sockets are blocking, so a full buffer makes it wait.
bool sendAll(int fd, const std::vector<uint8_t>& b, size_t n) {
  size_t off = 0;
  while (off < n) {
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and end the test
    // process.
    ssize_t w = ::send(fd, b.data() + off, n - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

bool sendMsg(int fd, const WireMessage& m) {
  auto b = EncodeMessage(m);
  return sendAll(fd, b, b.size());
}

}  // namespace

FakeBus::FakeBus(std::string socketPath) : path_(std::move(socketPath)) {
  ::unlink(path_.c_str());
  listenFD_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps room for the closing zero byte, which the zeroed address supplies.
  if (path_.size() >= sizeof(addr.sun_path)) throw std::runtime_error("fake bus: socket path too long");
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (listenFD_ < 0 || ::bind(listenFD_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listenFD_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("fake bus: listen: ") + std::strerror(errno));
  }
  thread_ = std::jthread([this] { serve(); });
}

// The byte wakes the poll, which has no timeout, so the join would otherwise hang. The descriptors
// are closed after the join because the thread still uses them until then.
FakeBus::~FakeBus() {
  char b = 0;
  (void)!::write(wake_[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  for (auto& c : conns_) ::close(c->fd);
  ::close(listenFD_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void FakeBus::Handle(const std::string& object, const std::string& method, FakeHandler h) {
  std::lock_guard g(mu_);
  // Ids are 0x1000, 0x1010, 0x1020 and so on; a known object keeps its id. None is 0, which
  // handleMessage uses for "not found".
  auto [it, added] = objects_.try_emplace(object, 0x1000u + static_cast<uint32_t>(objects_.size()) * 0x10u);
  // Registering the same method again replaces its handler.
  methods_[{it->second, method}] = std::move(h);
}

void FakeBus::Reply(const std::string& object, const std::string& method, std::vector<nlohmann::json> data) {
  Handle(object, method, [data](const nlohmann::json&) {
    FakeReply r;
    r.data = data;
    return r;
  });
}

std::vector<WireMessage> FakeBus::Received() const {
  std::lock_guard g(mu_);
  return received_;
}
std::vector<FakeInvocation> FakeBus::Calls() const {
  std::lock_guard g(mu_);
  return calls_;
}
int FakeBus::Accepted() const {
  std::lock_guard g(mu_);
  return accepted_;
}
int FakeBus::Open() const {
  std::lock_guard g(mu_);
  return open_;
}
bool FakeBus::WaitFor(const std::function<bool(int, int)>& pred, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // The predicate runs with the mutex held, so it must not call the bus's own methods, which would
  // lock it again. On timeout the result is the predicate's last answer.
  return cv_.wait_for(lk, limit, [&] { return pred(accepted_, open_); });
}

// Erasing shifts later connections down by one and invalidates references to this one. The caller
// must not hold the mutex.
void FakeBus::closeConn(size_t i) {
  ::close(conns_[i]->fd);
  conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
  std::lock_guard g(mu_);
  --open_;
  cv_.notify_all();
}

void FakeBus::serve() {
  uint32_t nextPeer = 0x100;
  for (;;) {
    // Rebuilt each round: entry 0 is the wake pipe, 1 the listener, and 2 + i belongs to
    // conns_[i].
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listenFD_, POLLIN, 0}};
    for (auto& c : conns_) fds.push_back({c->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->peer = nextPeer++;
        sendMsg(fd, WireMessage{0, kMsgHello, 0, c->peer, {}});
        conns_.push_back(std::move(c));
        std::lock_guard g(mu_);
        ++accepted_;
        ++open_;
        cv_.notify_all();
      }
    }
    // Only the connections polled (one accepted just now comes next round);
    // backwards, so closing one keeps the others' poll entries in step.
    for (size_t i = fds.size() - 2; i-- > 0;) {
      // Hang-ups and errors show up here without being asked for, and the recv below then reports
      // them.
      if (!fds[2 + i].revents) continue;
      Conn& c = *conns_[i];
      uint8_t buf[65536];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closeConn(i);
        continue;
      }
      c.in.insert(c.in.end(), buf, buf + n);
      bool keep = true;
      // One recv may bring part of a message or several, so this loops over whole messages and
      // leaves the rest for the next round. The length cannot be read until both headers are in.
      while (keep && c.in.size() >= kMsgHeaderBytes + kBlobHeaderBytes) {
        auto len = MessageLength(c.in);
        // Without a valid length the start of the next message is unknown, so the connection has
        // to close.
        if (!len) {
          keep = false;
          break;
        }
        if (c.in.size() < *len) break;
        auto m = DecodeMessage(std::span<const uint8_t>(c.in.data(), *len));
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(*len));
        if (!m) {
          keep = false;
          break;
        }
        {
          // Recorded before it is answered, so a client that has its reply will find its message
          // in Received. The lock ends before handleMessage, which takes it again.
          std::lock_guard g(mu_);
          received_.push_back(*m);
        }
        keep = handleMessage(c, *m);
      }
      if (!keep) closeConn(i);
    }
  }
}

bool FakeBus::handleMessage(Conn& c, const WireMessage& m) {
  if (m.type == kMsgLookup) {
    std::string name;
    if (const WireAttr* p = m.Find(kAttrObjPath)) name = AttrString(*p).value_or("");
    uint32_t id = 0;
    {
      std::lock_guard g(mu_);
      if (auto it = objects_.find(name); it != objects_.end()) id = it->second;
    }
    // A known object gets a data message and then status 0; an unknown one gets just the not-found
    // status.
    if (id != 0) {
      WireMessage d{0, kMsgData, m.seq, c.peer,
                    {StringAttr(kAttrObjPath, name), U32Attr(kAttrObjID, id), U32Attr(kAttrObjType, id + 1)}};
      if (!sendMsg(c.fd, d)) return false;
    }
    return sendMsg(c.fd, WireMessage{0, kMsgStatus, m.seq, c.peer, {U32Attr(kAttrStatus, id ? 0u : static_cast<uint32_t>(kStatusNotFound))}});
  }
  if (m.type != kMsgInvoke) {
    return sendMsg(c.fd, WireMessage{0, kMsgStatus, m.seq, c.peer, {U32Attr(kAttrStatus, kStatusInvalidArgument)}});
  }
  uint32_t id = 0;
  std::string method;
  nlohmann::json args = nlohmann::json::object();
  // Missing or undecodable attributes become id 0, an empty name or empty arguments; id 0 then
  // ends as an unknown method.
  if (const WireAttr* a = m.Find(kAttrObjID)) id = AttrU32(*a).value_or(0);
  if (const WireAttr* a = m.Find(kAttrMethod)) method = AttrString(*a).value_or("");
  if (const WireAttr* a = m.Find(kAttrData)) args = DecodeTable(a->payload).value_or(nlohmann::json::object());
  FakeHandler h;
  std::string object;
  {
    std::lock_guard g(mu_);
    for (const auto& [name, oid] : objects_) {
      if (oid == id) object = name;
    }
    // The handler is copied under the lock and run outside it, so it may call the bus's methods
    // itself. Calls to unknown methods are recorded too.
    if (auto it = methods_.find({id, method}); it != methods_.end()) h = it->second;
    calls_.push_back({object, method, args});
  }
  if (!h) {
    return sendMsg(c.fd, WireMessage{0, kMsgStatus, m.seq, id,
                                     {U32Attr(kAttrObjID, id), U32Attr(kAttrStatus, kStatusMethodNotFound)}});
  }
  FakeReply r = h(args);
  auto dataMsg = [&](const nlohmann::json& d) {
    WireMessage dm{0, kMsgData, m.seq, id, {U32Attr(kAttrObjID, id)}};
    dm.attrs.push_back(WireAttr{kAttrData, EncodeTable(d).value_or(std::vector<uint8_t>{})});
    return EncodeMessage(dm);
  };
  switch (r.mode) {
    case FakeReply::kSilent:
      return true;
    case FakeReply::kCloseMidReply: {
      auto b = dataMsg(r.data.empty() ? nlohmann::json{{"cut", "short"}} : r.data.front());
      // The header announces the full length but half the bytes arrive, so the client meets the
      // end of the stream inside the message.
      sendAll(c.fd, b, b.size() / 2);
      return false;
    }
    case FakeReply::kRaw:
      sendAll(c.fd, r.raw, r.raw.size());
      return false;
    case FakeReply::kNormal:
      break;
  }
  // The status goes last because it tells the client that the reply is complete.
  for (const auto& d : r.data) {
    auto b = dataMsg(d);
    if (!sendAll(c.fd, b, b.size())) return false;
  }
  return sendMsg(c.fd, WireMessage{0, kMsgStatus, m.seq, id,
                                   {U32Attr(kAttrObjID, id), U32Attr(kAttrStatus, static_cast<uint32_t>(r.status))}});
}

}  // namespace rodiravo::nusp::platforms::ubus::testing
