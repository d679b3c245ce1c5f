/*
 * Runs a WireGuard device between a TUN interface and a UDP bind. Packets travel in containers of
 * pooled elements; one worker of each kind per usable CPU seals, opens or handles handshakes, and
 * a container's done flag tells the peer side that its batch is finished. Up, Down and Close
 * change the state under state.mu, opening or closing the bind and starting or stopping the peers.
 * Locks are taken in a fixed order: state.mu before ipcMutex, net.change before net.mu, and the
 * static identity before the peer map. Peers are stopped only after the map is released.
 */
#include "internal/device/wireguard/device/device.hpp"

#include <cstring>

#include "internal/base/cpus.hpp"
#include "internal/base/log.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/device/wireguard/crypto/crypto.hpp"
#include "internal/device/wireguard/tun/offload.hpp"

namespace rodiravo::wg::device {

namespace {

int64_t unixNano(base::Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void writeLine(const std::string& lead, const std::string& text) {
  std::string line = lead + base::FormatLogTime(std::chrono::system_clock::now()) + " " + text;
  // Text that already ends in a newline gets no second one, so no blank line appears in the log.
  if (line.empty() || line.back() != '\n') line += '\n';
  // Where the rest of the process logs (standard error unless redirected).
  base::WriteLogText(line);
}

}  // namespace

// The cases must stay in step with the values of deviceState, which callers cast to a number. Any
// other value is shown as it is, for example 7 as "deviceState(7)".
std::string DeviceStateString(uint32_t s) {
  switch (s) {
    case 0: return "down";
    case 1: return "up";
    case 2: return "closed";
  }
  return "deviceState(" + std::to_string(s) + ")";
}

// Level 2 and above sets both functions, level 1 only the error one, and 0 or less leaves both
// empty.
Logger NewLogger(int level, std::string prefix) {
  Logger l;
  if (level >= 2) {
    l.verbose = [p = "DEBUG: " + prefix](const std::string& t) { writeLine(p, t); };
  }
  if (level >= 1) {
    l.error = [p = "ERROR: " + prefix](const std::string& t) { writeLine(p, t); };
  }
  return l;
}

// ---- Construction ----------------------------------------------------------

std::shared_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind,
                                  Logger logger, base::Clock* clock) {
  return std::make_shared<Device>(std::move(tunDevice), std::move(bind), std::move(logger), clock);
}

// The bind, the TUN device, the MTU, the limiter and the pools are set before the first thread
// starts, because the tasks use them through a bare this. A null clock means the system clock.
Device::Device(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind, Logger logger,
               base::Clock* clock)
    : cookieChecker(clock ? clock : &base::SystemClock()),
      log_(std::move(logger)),
      clock_(clock ? clock : &base::SystemClock()),
      timerScheduler_(std::make_shared<TimerScheduler>(clock_)) {
  crypto::EnsureInit();
  state.state.store(static_cast<uint32_t>(deviceState::Down));
  net.bind = std::move(bind);
  tun.device = std::move(tunDevice);

  auto mtu = tun.device->MTU();
  if (!mtu) {
    log_.Errorf("Trouble determining MTU, assuming default: %v", mtu.error());
    tun.mtu.store(DefaultMTU);
  } else {
    tun.mtu.store(*mtu);
  }

  // The limiter gets its time source before Init, so it runs on the same clock as the device.
  rate.limiter.SetTimeNow([c = clock_] { return c->Now(); });
  rate.limiter.Init();
  indexTable.Init();
  PopulatePools();
  queue.handshake.start();
  queue.encryption.start();
  queue.decryption.start();

  // A worker of each kind per CPU the process may run on: more only take
  // turns on the same CPUs, each waking from a longer idle.
  const int n = base::UsableCPUs();
  state.stopping.Wait();
  // These counts are taken before any handshake worker runs, so the encryption queue cannot be
  // seen as having no writers while workers are still starting.
  queue.encryption.wg.Add(n);  // each handshake worker may write into it
  for (int i = 1; i <= n; ++i) {
    startTask([this, i] { routineEncryption(i); });
    startTask([this, i] { routineDecryption(i); });
    startTask([this, i] { routineHandshake(i); });
  }
  state.stopping.Add(1);
  // The TUN reader is one more writer into the encryption queue and is counted like the handshake
  // workers. Its count in state.stopping is what Close waits for.
  queue.encryption.wg.Add(1);
  startTask([this] { routineReadFromTUN(); });
  // Kept apart from tasks_ and joined last by joinTasks.
  eventReader_ = std::thread([this] { RoutineTUNEventReader(); });
}

// The tasks hold a bare pointer to this object, so all must have ended before its members go. If
// Close was called earlier it returns at once here, and the joining still takes place.
Device::~Device() {
  Close();
  joinTasks();
}

void Device::startTask(std::function<void()> fn) {
  std::lock_guard l(tasksMu_);
  tasks_.emplace_back(std::move(fn));
}

// Takes the threads out under the lock but joins them without it, so a task that needs tasksMu_ on
// its way out cannot block the join. A second call finds empty lists and does nothing.
void Device::joinTasks() {
  std::vector<std::thread> all;
  {
    std::lock_guard l(tasksMu_);
    all.swap(tasks_);
    for (auto& t : receiveTasks_) all.push_back(std::move(t));
    receiveTasks_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
  if (eventReader_.joinable()) eventReader_.join();
}

namespace {

// What a fresh or returned element holds; the buffer is set apart.
void clearElement(QueueOutboundElement& e) {
  // The payload starts behind room for the transport header, so encryptElement can write the
  // header in front of it and seal in place without moving bytes.
  e.packetOffset = MessageTransportHeaderSize;
  e.packetLen = 0;
  e.nonce = 0;
  e.msgType = 0;
  e.keypair = nullptr;
  e.csum = {};
}
// The counter is not reset here; decryptElement sets it from the packet before it is used.
void clearElement(QueueInboundElement& e) {
  e.packetOffset = 0;
  e.packetLen = 0;
  e.opened = false;
  e.keypair = nullptr;
  e.endpoint = nullptr;
}

// Returns a container's elements and their buffers with one hold of each
// pool's lock for the whole batch.
template <class E>
void putElements(WaitPool<E>& elemPool, WaitPool<MessageBuffer>& bufPool, std::vector<std::unique_ptr<E>>& from) {
  // Scratch lists kept per thread so that their memory is reused from batch to batch. They are not
  // cleared here, which relies on PutMany leaving them empty.
  thread_local std::vector<std::unique_ptr<MessageBuffer>> bufs;
  thread_local std::vector<std::unique_ptr<E>> elems;
  for (auto& e : from) {
    // An element that was moved out of the container leaves a null entry, which has nothing to
    // return.
    if (!e) continue;
    if (e->buffer) bufs.push_back(std::move(e->buffer));
    clearElement(*e);
    elems.push_back(std::move(e));
  }
  bufPool.PutMany(bufs);
  elemPool.PutMany(elems);
  from.clear();
}

}  // namespace

// The container makers call BatchSize on the device when a container is first made, so the device
// must outlive the pools, and its bind and TUN device must be set before the first Get.
Device::Pools::Pools(Device* d)
    : inboundElementsContainer([d] {
        auto c = std::make_shared<QueueInboundElementsContainer>();
        c->elems.reserve(static_cast<size_t>(d->BatchSize()));
        return c;
      }),
      outboundElementsContainer([d] {
        auto c = std::make_shared<QueueOutboundElementsContainer>();
        c->elems.reserve(static_cast<size_t>(d->BatchSize()));
        return c;
      }),
      messageBuffers([] { return std::make_unique<MessageBuffer>(); }),
      inboundElements([] { return std::make_unique<QueueInboundElement>(); }),
      outboundElements([] {
        auto e = std::make_unique<QueueOutboundElement>();
        // A new element must look like a returned one, above all in packetOffset, since Get does
        // not go through clearElement.
        clearElement(*e);
        return e;
      }) {}

void Device::PopulatePools() { pool = std::make_unique<Pools>(this); }

// ---- Pools -----------------------------------------------------------------
// Containers travel as shared pointers (a peer queue and a device queue
// hold one each); the last user (the peer's sender or receiver) returns it.

std::unique_ptr<QueueOutboundElement> Device::NewOutboundElement() {
  // Elements and buffers live in separate pools and are joined only while in use;
  // PutOutboundElement parts them again.
  auto e = pool->outboundElements.Get();
  e->buffer = pool->messageBuffers.Get();
  return e;
}

// Appends n elements to out and keeps what is already there. With 3 elements in out and n = 2,
// from is 3 and the new buffers go to entries 3 and 4.
void Device::NewOutboundElements(size_t n, std::vector<std::unique_ptr<QueueOutboundElement>>& out) {
  thread_local std::vector<std::unique_ptr<MessageBuffer>> bufs;
  const size_t from = out.size();
  pool->outboundElements.GetMany(n, out);
  pool->messageBuffers.GetMany(n, bufs);
  for (size_t i = 0; i < n; ++i) out[from + i]->buffer = std::move(bufs[i]);
  // The loop left only moved-from, null pointers; they must go before the next call on this thread
  // fills the list from index 0.
  bufs.clear();
}

void Device::PutOutboundElement(std::unique_ptr<QueueOutboundElement> e) {
  if (!e) return;
  // The buffer goes to its own pool first, so the element is pooled without one.
  if (e->buffer) pool->messageBuffers.Put(std::move(e->buffer));
  clearElement(*e);
  pool->outboundElements.Put(std::move(e));
}

void Device::PutInboundElement(std::unique_ptr<QueueInboundElement> e) {
  if (!e) return;
  if (e->buffer) pool->messageBuffers.Put(std::move(e->buffer));
  clearElement(*e);
  pool->inboundElements.Put(std::move(e));
}

OutboundContainerPtr Device::GetOutboundElementsContainer() {
  auto c = pool->outboundElementsContainer.Get();
  // A reused container still has done set from its last trip. Without the reset, a waiter would
  // take the new batch as finished before a worker has touched it.
  c->done.Reset();
  c->elems.clear();
  return c;
}

InboundContainerPtr Device::GetInboundElementsContainer() {
  auto c = pool->inboundElementsContainer.Get();
  c->done.Reset();
  c->elems.clear();
  c->toTUN.clear();
  c->written = 0;
  c->checked = c->sendStaged = c->freshen = false;
  return c;
}

void Device::PutOutboundElementsContainer(OutboundContainerPtr c) {
  if (!c) return;
  // The elements drop their keypair pointers here, before the container lets go of its own
  // keypairs list.
  putElements(pool->outboundElements, pool->messageBuffers, c->elems);
  c->keypairs.clear();
  pool->outboundElementsContainer.Put(std::move(c));
}

void Device::PutInboundElementsContainer(InboundContainerPtr c) {
  if (!c) return;
  putElements(pool->inboundElements, pool->messageBuffers, c->elems);
  c->keypairs.clear();
  c->endpoints.clear();
  pool->inboundElementsContainer.Put(std::move(c));
}

// Empties the queue without blocking on new arrivals. It does wait for done on each container,
// since a decryption worker may still be writing into its elements and they must not reach the
// pool before that. The workers must therefore still be running.
void Device::flushInboundQueue(BoundedQueue<InboundContainerPtr>& q) {
  while (auto c = q.TryPop()) {
    if (!*c) continue;
    (*c)->done.Wait();
    PutInboundElementsContainer(std::move(*c));
  }
}

// Works as flushInboundQueue does, here waiting for the encryption workers.
void Device::flushOutboundQueue(BoundedQueue<OutboundContainerPtr>& q) {
  while (auto c = q.TryPop()) {
    if (!*c) continue;
    (*c)->done.Wait();
    PutOutboundElementsContainer(std::move(*c));
  }
}

// ---- State -----------------------------------------------------------------

base::Error Device::Up() { return changeState(deviceState::Up); }
base::Error Device::Down() { return changeState(deviceState::Down); }

// Closed is final: later requests are logged and succeed without effect, as does a request for the
// current state. If going up fails, the device is taken down again and the error of the failed
// start is returned, not that of the cleanup.
base::Error Device::changeState(deviceState want) {
  std::lock_guard l(state.mu);
  const uint32_t old = state.state.load();
  if (old == static_cast<uint32_t>(deviceState::Closed)) {
    log_.Verbosef("Interface closed, ignored requested state %s", DeviceStateString(static_cast<uint32_t>(want)));
    return {};
  }
  if (old == static_cast<uint32_t>(want)) return {};
  base::Error err;
  if (want == deviceState::Up) {
    // Stored before upLocked runs, because BindUpdate opens the bind only when IsUp is true.
    state.state.store(static_cast<uint32_t>(deviceState::Up));
    err = upLocked();
    if (err) {
      state.state.store(static_cast<uint32_t>(deviceState::Down));
      (void)downLocked();
    }
  } else {
    state.state.store(static_cast<uint32_t>(deviceState::Down));
    err = downLocked();
  }
  log_.Verbosef("Interface state was %s, requested %s, now %s", DeviceStateString(old),
                DeviceStateString(static_cast<uint32_t>(want)), DeviceStateString(state.state.load()));
  return err;
}

// The bind is opened before any peer starts, so a keepalive sent from the loop has a socket to
// leave by. The caller holds state.mu.
base::Error Device::upLocked() {
  if (auto err = BindUpdate()) {
    log_.Errorf("Unable to update bind: %v", err);
    return err;
  }
  std::unique_lock ipc(ipcMutex);
  // Started after the peer map is released: starting waits for a peer's
  // earlier stop, which waits for its running timers, and those take the
  // static identity, which comes before the peer map.
  for (auto& peer : peerSnapshot()) {
    peer->Start();
    // Sending may start a handshake, which takes the static identity too.
    if (peer->persistentKeepaliveInterval.load() != 0) peer->SendKeepalive();
  }
  return {};
}

base::Error Device::downLocked() {
  base::Error err = BindClose();
  if (err) log_.Errorf("Bind close failed: %v", err);
  // Peers are stopped even when closing the bind failed; the error is still returned.
  for (auto& peer : peerSnapshot()) peer->Stop();
  return err;
}

// Copies the shared pointers so callers can start or stop peers without holding the map. A peer
// removed meanwhile stays alive until the copy is gone.
std::vector<PeerPtr> Device::peerSnapshot() const {
  std::shared_lock pl(peers.mu);
  std::vector<PeerPtr> all;
  all.reserve(peers.keyMap.size());
  for (auto& [_, peer] : peers.keyMap) all.push_back(peer);
  return all;
}

// net.change and l (net.mu) held; mu is let go while the receive tasks end:
// a task delivering a batch inline may be about to send, which takes mu.
// Meanwhile a send finds the bind closed and drops its packets.
base::Error Device::closeBindLocked(std::unique_lock<base::SharedMutex>& l) {
  base::Error err;
  // Closing comes first because it makes the blocked receive functions return; only then can the
  // wait and the joins below finish.
  if (net.bind) err = net.bind->Close();
  l.unlock();
  net.stopping.Wait();
  std::vector<std::thread> done;
  {
    std::lock_guard tl(tasksMu_);
    done.swap(receiveTasks_);
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
  // Callers go on using the net fields, so the lock is held again on return, with or without an
  // error.
  l.lock();
  return err;
}

// Always closes the old bind first and reopens it only if the device is up, so a call while down
// just leaves it closed and succeeds. net.change stays held throughout, which keeps a second
// update out while closeBindLocked lets net.mu go.
base::Error Device::BindUpdate() {
  std::lock_guard change(net.change);
  std::unique_lock l(net.mu);
  if (auto err = closeBindLocked(l)) return err;
  if (!IsUp()) return {};
  if (!net.bind) return {};
  auto opened = net.bind->Open(net.port);
  if (!opened) {
    // After a failed open the wanted port is forgotten, and the next attempt asks for port 0.
    net.port = 0;
    return opened.error();
  }
  // Keeps the port really bound, which can differ from the one asked for; ListenPort reports it.
  net.port = opened->port;
  if (net.fwmark != 0) {
    if (auto err = net.bind->SetMark(net.fwmark)) return err;
  }
  {
    std::shared_lock pl(peers.mu);
    for (auto& [_, peer] : peers.keyMap) peer->markEndpointSrcForClearing();
  }
  const int n = static_cast<int>(opened->fns.size());
  // All counts are added before the receive tasks start. Otherwise closeBindLocked could find
  // net.stopping at zero with tasks still to come, or the decryption and handshake queues could
  // lose their last writer too early.
  net.stopping.Add(n);
  queue.decryption.wg.Add(n);
  queue.handshake.wg.Add(n);
  const int batch = net.bind->BatchSize();
  {
    std::lock_guard tl(tasksMu_);
    for (auto& fn : opened->fns) {
      // Each task takes its own copy of fn, because opened ends with this call.
      receiveTasks_.emplace_back([this, batch, fn] { routineReceiveIncoming(batch, fn); });
    }
  }
  log_.Verbosef("UDP bind has been updated");
  return {};
}

base::Error Device::BindClose() {
  std::lock_guard change(net.change);
  std::unique_lock l(net.mu);
  return closeBindLocked(l);
}

// While the device is down the mark is only stored, and the next BindUpdate applies it if it is
// not 0. Here 0 is passed on as well, which takes back an earlier mark.
base::Error Device::BindSetMark(uint32_t mark) {
  std::lock_guard change(net.change);
  std::unique_lock l(net.mu);
  if (mark == net.fwmark) return {};
  net.fwmark = mark;
  if (IsUp() && net.bind) {
    if (auto err = net.bind->SetMark(mark)) return err;
  }
  std::shared_lock pl(peers.mu);
  for (auto& [_, peer] : peers.keyMap) peer->markEndpointSrcForClearing();
  return {};
}

uint16_t Device::ListenPort() {
  std::shared_lock l(net.mu);
  return net.port;
}

// Only stores the port; an open bind keeps its old one until the next BindUpdate.
void Device::SetListenPort(uint16_t port) {
  std::unique_lock l(net.mu);
  net.port = port;
}

// The larger of both sides, so one container can hold a full batch from either; with 128 for the
// bind and 1 for the TUN device it is 128. Never below 1.
int Device::BatchSize() {
  int size = net.bind ? net.bind->BatchSize() : 1;
  const int t = tun.device ? tun.device->BatchSize() : 1;
  return std::max({size, t, 1});
}

// ---- Identity and peers ----------------------------------------------------

base::Error Device::SetPrivateKey(const NoisePrivateKey& sk) {
  std::unique_lock idLock(staticIdentity.mu);
  // Setting the same key again changes nothing, so running sessions are kept.
  if (sk.Equals(staticIdentity.privateKey)) return {};

  std::unique_lock pl(peers.mu);
  const NoisePublicKey publicKey = sk.PublicKey();
  // A peer with our own new public key cannot exist: remove it.
  std::vector<NoisePublicKey> drop;
  // Keys are collected first and removed in a second loop, as erasing from the map while walking
  // it would invalidate the iterator.
  for (auto& [key, peer] : peers.keyMap) {
    std::shared_lock hs(peer->handshake.mutex);
    if (peer->handshake.remoteStatic.Equals(publicKey)) drop.push_back(key);
  }
  // Their tasks are stopped once the locks are released: stopping waits
  // for a running retransmission, which itself takes the identity.
  std::vector<PeerPtr> removed;
  for (auto& key : drop) {
    if (auto peer = removePeerLocked(key)) removed.push_back(std::move(peer));
  }

  // The new identity is stored while both locks are held, so nobody who takes the identity lock
  // sees a new private key with an old public key.
  staticIdentity.privateKey = sk;
  staticIdentity.publicKey = publicKey;
  cookieChecker.Init(publicKey);

  std::vector<PeerPtr> expire;
  for (auto& [_, peer] : peers.keyMap) {
    // Held exclusively because the precomputed secret with this peer is rewritten for the new key.
    std::unique_lock hs(peer->handshake.mutex);
    (void)sk.sharedSecret(peer->handshake.remoteStatic, peer->handshake.precomputedStaticStatic);
    expire.push_back(peer);
  }
  // Runs after the loop so that no handshake lock is held. Sessions made under the old key must
  // not go on.
  for (auto& peer : expire) peer->ExpireCurrentKeypairs();
  pl.unlock();
  idLock.unlock();
  for (auto& peer : removed) finishRemoval(peer);
  return {};
}

NoisePublicKey Device::PublicKey() const {
  std::shared_lock l(staticIdentity.mu);
  return staticIdentity.publicKey;
}

// Load is seen when the handshake queue is at least one eighth full. Each such sighting moves the
// deadline on, so the answer stays true for UnderLoadAfterTime after the last one and does not
// flicker as the queue drains.
bool Device::IsUnderLoad() {
  const int64_t now = unixNano(clock_->Now());
  if (queue.handshake.c.Size() >= QueueHandshakeSize / 8) {
    rate.underLoadUntil.store(now + std::chrono::nanoseconds(UnderLoadAfterTime).count());
    return true;
  }
  return now < rate.underLoadUntil.load();
}

PeerPtr Device::LookupPeer(const NoisePublicKey& pk) const {
  std::shared_lock l(peers.mu);
  auto it = peers.keyMap.find(pk);
  return it == peers.keyMap.end() ? nullptr : it->second;
}

// The caller holds peers.mu exclusively and must pass a non-null result to finishRemoval after
// releasing it. The moved-out pointer keeps the peer alive while its allowed IPs are removed.
PeerPtr Device::removePeerLocked(const NoisePublicKey& key) {
  auto it = peers.keyMap.find(key);
  if (it == peers.keyMap.end()) return nullptr;
  PeerPtr peer = std::move(it->second);
  peers.keyMap.erase(it);
  allowedips.RemoveByPeer(peer.get());
  return peer;
}

// Must be called without peers.mu, and after the peer has left the map, so no new lookup can find
// it.
void Device::finishRemoval(const PeerPtr& peer) {
  // Never started again: a start that raced the removal finds it marked.
  peer->stopRemoved();
  // A sender or receiver that saw the peer running may still hand it
  // packets; their containers hold the peer, so none may stay queued.
  peer->closeQueues();
  dropNUSPFragmentsOf(peer);
}

void Device::RemovePeer(const NoisePublicKey& pk) {
  PeerPtr peer;
  {
    std::unique_lock l(peers.mu);
    peer = removePeerLocked(pk);
  }
  // Stopped after the map is released: stopping waits for a running
  // retransmission, which takes the static identity (before the map).
  if (peer) finishRemoval(peer);
}

// Detaches all peers under one hold of the lock, then stops them without it, for the same reason
// as RemovePeer.
void Device::RemoveAllPeers() {
  std::vector<PeerPtr> all;
  {
    std::unique_lock l(peers.mu);
    all.reserve(peers.keyMap.size());
    for (auto& [_, peer] : peers.keyMap) {
      allowedips.RemoveByPeer(peer.get());
      all.push_back(peer);
    }
    peers.keyMap = {};
  }
  for (auto& peer : all) finishRemoval(peer);
}

size_t Device::PeerCount() const {
  std::shared_lock l(peers.mu);
  return peers.keyMap.size();
}

// Staged packets are added up by weight, while the other figures count queue entries. The queues
// are read one after another, so the numbers are not from a single instant.
Device::QueueDepths Device::Depths() const {
  QueueDepths d;
  d.encryption = queue.encryption.c.Size();
  d.decryption = queue.decryption.c.Size();
  d.handshake = queue.handshake.c.Size();
  std::shared_lock l(peers.mu);
  for (const auto& [key, peer] : peers.keyMap) {
    d.stagedPackets += peer->queue.staged.Weight();
    d.outbound += peer->queue.outbound.Size();
    d.inbound += peer->queue.inbound.Size();
  }
  return d;
}

void Device::DisableSomeRoamingForBrokenMobileSemantics() {
  {
    std::unique_lock l(net.mu);
    net.brokenRoaming = true;
  }
  std::shared_lock pl(peers.mu);
  for (auto& [_, peer] : peers.keyMap) {
    std::lock_guard ep(peer->endpoint.mu);
    // Roaming is switched off only for peers that have an endpoint now; one without must still be
    // able to learn its first.
    peer->endpoint.disableRoaming = peer->endpoint.val != nullptr;
  }
}

// ---- Close -----------------------------------------------------------------

void Device::Close() {
  // Held to the end, so an Up or Down from the event reader waits and then finds the device
  // closed. That is also why threads are joined in the destructor and not here, where the reader
  // could be waiting for this lock.
  std::lock_guard l(state.mu);
  if (IsClosed()) return;
  state.state.store(static_cast<uint32_t>(deviceState::Closed));
  log_.Verbosef("Device closing");
  {
    // Closed outside p2pMu: the client's tasks may still look for it.
    P2PClient* client;
    {
      std::lock_guard p(p2pMu);
      // Swapping in null first means that anyone who looks from now on finds no client, while this
      // call alone goes on to close it.
      client = p2pClient.exchange(nullptr);
    }
    if (client) client->Close();
  }
  {
    std::unique_lock ipc(ipcMutex);
    if (tun.device) (void)tun.device->Close();
    (void)downLocked();
    RemoveAllPeers();
    // The device gives up its own count on each queue only after the receive tasks have ended and
    // the peers are gone, since stopping them may still need the workers.
    queue.encryption.wg.Done();
    queue.decryption.wg.Done();
    queue.handshake.wg.Done();
    state.stopping.Wait();
    timerScheduler_->Stop();
    rate.limiter.Close();
    log_.Verbosef("Device closed");
  }
}

// ---- Tasks -----------------------------------------------------------------
// The per-processor workers seal and open; ordering and delivery are the
// per-peer sender's and receiver's.

size_t calculatePaddingSize(size_t L, int mtu) {
  // Without a usable MTU it just rounds up to 16: L = 20 gives 12.
  if (mtu <= 0) return (16 - L % 16) % 16;
  const size_t M = static_cast<size_t>(mtu);
  size_t T = L;
  // Only the part beyond the last full MTU is padded. With an MTU of 1420, L = 1500 leaves T = 80,
  // already a multiple of 16, so 0.
  if (T > M) T %= M;
  size_t padded = (T + 15) & ~size_t{15};
  // The padding must not push a packet over the MTU. With 1420, L = 100 is padded by 12 to 112,
  // but L = 1415 would round to 1424 and is cut to 1420, so it gets 5.
  if (padded > M) padded = M;
  return padded - T;
}

// Turns the plaintext into a complete transport message in the same buffer. Apart from an
// oversized packet, the element must have a buffer and a keypair.
void Device::encryptElement(QueueOutboundElement& e) {
  if (e.packetLen > static_cast<size_t>(MaxContentSize)) {
    // Header and tag would not fit the buffer: nothing to send (an empty
    // packet, which the sender skips).
    e.packetOffset = 0;
    e.packetLen = 0;
    return;
  }
  uint8_t* b = e.buffer->data();
  if (e.csum.start != 0) {
    // On the worker, just before the cipher reads the same bytes.
    (void)tun::FinishChecksum(std::span<uint8_t>(b + MessageTransportHeaderSize, e.packetLen), e.csum);
    e.csum = {};
  }
  // A msgType of 0 stands for the ordinary transport type.
  const uint32_t type = e.msgType ? e.msgType : MessageTransportType;
  const uint32_t recv = e.keypair->remoteIndex;
  // Header fields are little-endian whatever the host: a remoteIndex of 0x01020304 is written as
  // 04 03 02 01 in bytes 4 to 7. The nonce follows in bytes 8 to 15.
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<uint8_t>(type >> (8 * i));
    b[4 + i] = static_cast<uint8_t>(recv >> (8 * i));
  }
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(e.nonce >> (8 * i));
  // The padding never runs past the buffer: a packet near the 1984-byte
  // limit under a smaller MTU would otherwise ask for more room than the
  // 2016-byte buffer has.
  const size_t room = MaxMessageSize - MessageTransportSize - e.packetLen;
  const size_t pad = std::min(calculatePaddingSize(e.packetLen, tun.mtu.load()), room);
  // Buffers are reused, so the padding is zeroed; otherwise bytes of an earlier packet would be
  // sealed and sent along.
  std::memset(b + MessageTransportHeaderSize + e.packetLen, 0, pad);
  const size_t plen = e.packetLen + pad;
  crypto::TransportSeal(b + MessageTransportHeaderSize, e.keypair->send, e.nonce,
                        std::span<const uint8_t>(b + MessageTransportHeaderSize, plen));
  e.packetOffset = 0;
  // From here the packet includes its header: 100 bytes under an MTU of 1420 become 16 + 112 + 16
  // = 144.
  e.packetLen = MessageTransportHeaderSize + plen + crypto::kTagSize;
}

// Opens the packet in place. The element must hold at least a full header, as the length below is
// an unsigned subtraction, and must already have its keypair.
void Device::decryptElement(QueueInboundElement& e) {
  uint8_t* b = e.buffer->data() + e.packetOffset;
  uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter |= static_cast<uint64_t>(b[8 + i]) << (8 * i);
  e.counter = counter;
  const std::span<const uint8_t> sealed(b + MessageTransportHeaderSize, e.packetLen - MessageTransportHeaderSize);
  e.opened = crypto::TransportOpen(b + MessageTransportHeaderSize, e.keypair->receive, counter, sealed);
  e.packetOffset += MessageTransportHeaderSize;
  // A failed packet has length 0, but so does a valid empty one, so readers must check opened to
  // tell them apart.
  e.packetLen = e.opened ? sealed.size() - crypto::kTagSize : 0;
}

// Workers may finish containers out of order. Setting done once the whole batch is sealed lets the
// peer's sender wait on its own queue in order. The loop ends when Pop yields nothing more.
void Device::routineEncryption(int id) {
  log_.Verbosef("Routine: encryption worker %d - started", id);
  while (auto c = queue.encryption.c.Pop()) {
    if (!*c) continue;
    for (auto& e : (*c)->elems) encryptElement(*e);
    (*c)->done.Set();
  }
  log_.Verbosef("Routine: encryption worker %d - stopped", id);
}

void Device::routineDecryption(int id) {
  log_.Verbosef("Routine: decryption worker %d - started", id);
  while (auto c = queue.decryption.c.Pop()) {
    if (!*c) continue;
    for (auto& e : (*c)->elems) decryptElement(*e);
    (*c)->done.Set();
  }
  log_.Verbosef("Routine: decryption worker %d - stopped", id);
}

// One event can carry several bits, so each is tested by itself, the MTU before up and down. The
// loop ends when Recv yields no event.
void Device::RoutineTUNEventReader() {
  log_.Verbosef("Routine: event worker - started");
  for (;;) {
    auto ev = tun.device->Events().Recv(base::Background());
    if (!ev) break;
    const int e = *ev;
    if (e & tun::EventMTUUpdate) {
      auto mtu = tun.device->MTU();
      if (!mtu) {
        log_.Errorf("Failed to load updated MTU of device: %v", mtu.error());
        continue;
      }
      int v = *mtu;
      if (v < 0) {
        log_.Errorf("MTU not updated to negative value: %v", v);
        continue;
      }
      std::string note;
      // encryptElement drops anything longer than MaxContentSize, so a larger MTU is capped there.
      if (v > MaxContentSize) {
        note = base::Sprintf(" (too large, capped at %v)", MaxContentSize);
        v = MaxContentSize;
      }
      // The exchange returns the previous value in the same step, so only a real change is logged.
      const int old = tun.mtu.exchange(v);
      if (old != v) log_.Verbosef("MTU updated: %v%s", v, note);
    }
    if (e & tun::EventUp) {
      log_.Verbosef("Interface up requested");
      (void)Up();
    }
    if (e & tun::EventDown) {
      log_.Verbosef("Interface down requested");
      (void)Down();
    }
  }
  log_.Verbosef("Routine: event worker - stopped");
}

}  // namespace rodiravo::wg::device
