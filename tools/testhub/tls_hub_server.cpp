/*
 * Runs TLS connections from members beside a UDP bind, so that one engine serves both. Open starts
 * an accept thread, which starts one serving thread per connection; those push incoming datagrams
 * into a shared queue that the extra receive function drains. Send goes the other way and finds
 * the connection by the id in its endpoint. The mutex guards the listener, the member map and the
 * thread list, while handshakes, reads, writes and joins run outside it. Closing cancels a context
 * made by Open, which the threads and the receive function hold.
 */
#include "tools/testhub/tls_hub_server.hpp"

#include <cstring>

#include "internal/base/log.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"

namespace rodiravo::tools::testhub {

namespace wc = wg::conn;

std::vector<uint8_t> MemberLinkEndpoint::DstToBytes() const { return wc::StdNetEndpoint(remote_).DstToBytes(); }

struct TLSHubBind::member {
  uint64_t id;
  std::shared_ptr<wc::TLSServerConn> conn;
  std::shared_ptr<wc::TCPLink> link;
  wc::EndpointPtr ep;
};

TLSHubBind::TLSHubBind(std::shared_ptr<wc::Bind> udp, TLSHubOptions opts) : udp_(std::move(udp)), opts_(std::move(opts)) {}

TLSHubBind::~TLSHubBind() { (void)Close(); }

base::Result<wc::OpenResult> TLSHubBind::Open(uint16_t port) {
  auto r = udp_->Open(port);
  if (!r) return r.error();
  wc::TLSServerConfig cfg{opts_.certFile, opts_.keyFile, 0};
  auto l = wc::ListenTLS(opts_.listen, cfg);
  if (!l) {
    (void)udp_->Close();
    return l.error();
  }
  std::shared_ptr<wc::TLSListener> listener = std::move(*l);
  base::Context closed;
  {
    std::lock_guard g(mu_);
    listener_ = listener;
    std::tie(closed_, setClosed_) = base::WithCancel(base::Background());
    closed = closed_;
    threads_.emplace_back([this, listener, closed] { acceptLoop(listener, closed); });
  }
  wc::ReceiveFunc tcp;
  tcp.name = "tcp";
  tcp.fn = [this, closed](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                          std::span<wc::EndpointPtr> eps) -> base::Result<int> {
    auto n = rx_.Pop(closed, bufs, sizes, eps);
    if (!n) return wc::ErrNetClosed();
    return *n;
  };
  r->fns.push_back(std::move(tcp));
  return r;
}

void TLSHubBind::acceptLoop(std::shared_ptr<wc::TLSListener> l, base::Context closed) {
  for (;;) {
    auto c = l->Accept();
    if (!c) return;
    auto m = std::make_shared<member>();
    m->conn = *c;
    std::lock_guard g(mu_);
    // closeAll cancels under the same mutex, so a connection accepted during a close is either
    // seen here as late and dropped, or is already in members_ and threads_ when closeAll collects
    // them.
    if (closed.IsDone()) {
      (*c)->Close();
      return;
    }
    m->id = ++nextID_;
    m->ep = std::make_shared<MemberLinkEndpoint>(m->id, (*c)->RemoteAddr());
    members_[m->id] = m;
    threads_.emplace_back([this, m, closed] { serve(m, closed); });
  }
}

void TLSHubBind::serve(std::shared_ptr<member> m, base::Context closed) {
  const std::string from = m->conn->RemoteAddr().String();
  base::Error err = m->conn->Handshake(std::chrono::steady_clock::now() + opts_.handshakeLimit);
  auto link = std::make_shared<wc::TCPLink>(from, m->conn);
  if (!err) err = link->ReadPreface(opts_.handshakeLimit);
  if (!err) {
    std::lock_guard g(mu_);
    if (closed.IsDone()) {
      err = wc::ErrNetClosed();
    } else {
      // The link stays null until the preface has been read, and Send and Links pass over such
      // members.
      m->link = link;
    }
  }
  while (!err) {
    auto d = link->Next(opts_.readLimit);
    if (!d) {
      err = d.error();
      break;
    }
    err = rx_.Push(closed, *d, m->ep);
  }
  {
    std::lock_guard g(mu_);
    members_.erase(m->id);
  }
  link->Close();
  if (!closed.IsDone()) base::Logf("[HUB] member link from %s closed: %v", from, err);
}

base::Error TLSHubBind::Send(std::span<const std::span<const uint8_t>> bufs, const wc::EndpointPtr& ep) {
  auto* me = dynamic_cast<const MemberLinkEndpoint*>(ep.get());
  if (!me) return udp_->Send(bufs, ep);
  std::shared_ptr<member> m;
  {
    std::lock_guard g(mu_);
    if (auto it = members_.find(me->ID()); it != members_.end() && it->second->link) m = it->second;
  }
  if (!m) return wc::ErrNetClosed();
  // The write runs without the mutex, so a member that is slow to take data does not hold up
  // accepts or sends to others. m keeps the connection alive even if its serving thread erases it
  // meanwhile.
  if (base::Error err = m->link->WriteBatch(bufs, opts_.writeLimit)) {
    // The reader sees the closed stream and forgets the member.
    m->link->Close();
    return err;
  }
  return {};
}

void TLSHubBind::closeAll() {
  std::vector<std::jthread> threads;
  std::vector<std::shared_ptr<member>> members;
  std::shared_ptr<wc::TLSListener> listener;
  {
    std::lock_guard g(mu_);
    setClosed_();
    listener = std::move(listener_);
    for (auto& [id, m] : members_) members.push_back(m);
    threads.swap(threads_);
  }
  if (listener) listener->Close();
  for (auto& m : members) m->conn->Close();
  // Joining needs the mutex free, because serving threads take it to erase their member before
  // they end. The connections were closed first so that blocked reads return.
  for (auto& t : threads) t.join();
}

base::Error TLSHubBind::Close() {
  closeAll();
  return udp_->Close();
}

base::netip::AddrPort TLSHubBind::ListenAddr() {
  std::lock_guard g(mu_);
  return listener_ ? listener_->Addr() : base::netip::AddrPort();
}

size_t TLSHubBind::Links() {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& [id, m] : members_) n += m->link != nullptr;
  return n;
}

}  // namespace rodiravo::tools::testhub
