/*
 * Runs the handshake that gives two peers a shared pair of session keys, on both the initiating
 * and the answering side. The initiator calls CreateMessageInitiation and later
 * ConsumeMessageResponse; the responder calls ConsumeMessageInitiation and then
 * CreateMessageResponse. Both sides feed the same values in the same order into a running hash and
 * chaining key, so any difference makes a later decryption fail. BeginSymmetricSession then turns
 * the chaining key into a Keypair and rotates it in, and ReceivedWithKeypair promotes the
 * responder's keypair on first use. The handshake state, guarded by its mutex, enforces this
 * order, and the index table links received index numbers to handshakes and keypairs.
 */
#include "internal/device/wireguard/device/noise_protocol.hpp"

#include <cstring>
#include <mutex>

#include "internal/base/format.hpp"
#include "internal/device/wireguard/crypto/crypto.hpp"
#include "internal/device/wireguard/device/device.hpp"

namespace rodiravo::wg::device {

namespace {

using Key32 = std::array<uint8_t, 32>;

// Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void noiseLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t noiseReadLE32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// One fixed nonce is enough because each handshake key comes fresh from a KDF step and seals a
// single field. Sealing a second field under the same key would repeat the nonce and break the
// encryption.
const std::array<uint8_t, crypto::kNonceSize> kZeroNonce{};

template <class T>
void wipe(T& a) {
  crypto::Wipe(a.data(), a.size());
}

std::span<const uint8_t, 32> k32(const Key32& k) { return std::span<const uint8_t, 32>(k.data(), 32); }

}  // namespace

std::string HandshakeStateString(handshakeState s) {
  switch (s) {
    case handshakeState::handshakeZeroed: return "handshakeZeroed";
    case handshakeState::handshakeInitiationCreated: return "handshakeInitiationCreated";
    case handshakeState::handshakeInitiationConsumed: return "handshakeInitiationConsumed";
    case handshakeState::handshakeResponseCreated: return "handshakeResponseCreated";
    case handshakeState::handshakeResponseConsumed: return "handshakeResponseConsumed";
  }
  // Reached only for a number outside the enumerators, so a value of 7 prints as
  // Handshake(UNKNOWN:7).
  return base::Sprintf("Handshake(UNKNOWN:%d)", static_cast<int>(s));
}

// Fields sit back to back with no padding: 4 + 4 + 32 + 48 + 28 + 16 + 16 = 148 bytes. The offsets
// here and in Unmarshal must change together, since they are the wire format.
void MessageInitiation::Marshal(std::span<uint8_t, MessageInitiationSize> out) const {
  uint8_t* p = out.data();
  noiseLE32(p, Type);
  noiseLE32(p + 4, Sender);
  std::memcpy(p + 8, Ephemeral.data(), 32);
  std::memcpy(p + 40, Static.data(), 48);
  std::memcpy(p + 88, Timestamp.data(), 28);
  std::memcpy(p + 116, MAC1.data(), 16);
  std::memcpy(p + 132, MAC2.data(), 16);
}

// Checks the length before reading anything, so a wrong size returns false and leaves the fields
// as they were. The type is copied but not checked; ConsumeMessageInitiation does that.
bool MessageInitiation::Unmarshal(std::span<const uint8_t> in) {
  if (in.size() != MessageInitiationSize) return false;
  const uint8_t* p = in.data();
  Type = noiseReadLE32(p);
  Sender = noiseReadLE32(p + 4);
  std::memcpy(Ephemeral.data(), p + 8, 32);
  std::memcpy(Static.data(), p + 40, 48);
  std::memcpy(Timestamp.data(), p + 88, 28);
  std::memcpy(MAC1.data(), p + 116, 16);
  std::memcpy(MAC2.data(), p + 132, 16);
  return true;
}

// Differs from the initiation by a Receiver index at offset 8, which moves the ephemeral to 12.
// The total is 12 + 32 + 16 + 16 + 16 = 92 bytes.
void MessageResponse::Marshal(std::span<uint8_t, MessageResponseSize> out) const {
  uint8_t* p = out.data();
  noiseLE32(p, Type);
  noiseLE32(p + 4, Sender);
  noiseLE32(p + 8, Receiver);
  std::memcpy(p + 12, Ephemeral.data(), 32);
  std::memcpy(p + 44, Empty.data(), 16);
  std::memcpy(p + 60, MAC1.data(), 16);
  std::memcpy(p + 76, MAC2.data(), 16);
}

// Same contract as the initiation's Unmarshal: only the length can fail here, and the type is left
// to ConsumeMessageResponse.
bool MessageResponse::Unmarshal(std::span<const uint8_t> in) {
  if (in.size() != MessageResponseSize) return false;
  const uint8_t* p = in.data();
  Type = noiseReadLE32(p);
  Sender = noiseReadLE32(p + 4);
  Receiver = noiseReadLE32(p + 8);
  std::memcpy(Ephemeral.data(), p + 12, 32);
  std::memcpy(Empty.data(), p + 44, 16);
  std::memcpy(MAC1.data(), p + 60, 16);
  std::memcpy(MAC2.data(), p + 76, 16);
  return true;
}

// These are plain byte arrays, which would otherwise leave their secrets in freed memory.
Handshake::~Handshake() {
  wipe(hash);
  wipe(chainKey);
  wipe(precomputedStaticStatic);
}

// Keeps the remote static key, preshared key, precomputed secret and last timestamp, so a new
// handshake with the same peer can start and old initiations are still refused. The index table is
// not touched, so an entry for localIndex has to be removed before this forgets the number.
void Handshake::Clear() {
  localEphemeral.Wipe();
  wipe(remoteEphemeral.b);
  wipe(chainKey);
  wipe(hash);
  localIndex = 0;
  state = handshakeState::handshakeZeroed;
}

// Callers pass the same array as dst and h to advance the running hash in place, so the digest
// must be written only after all input has been read.
void mixHash(Key32& dst, const Key32& h, std::span<const uint8_t> data) {
  crypto::Blake2s256(dst, {h, data});
}

void HMAC1(Key32& sum, std::span<const uint8_t> key, std::span<const uint8_t> in0) {
  crypto::HmacBlake2s(sum, key, {in0});
}

void HMAC2(Key32& sum, std::span<const uint8_t> key, std::span<const uint8_t> in0, std::span<const uint8_t> in1) {
  crypto::HmacBlake2s(sum, key, {in0, in1});
}

// Extract and expand in the style of HKDF: the input is condensed into prk under the old key, then
// the output is an HMAC over a counter byte. The old key is not needed once prk exists, so t0 may
// be the same array as key, as the chaining key updates require.
void KDF1(Key32& t0, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  Key32 prk;
  HMAC1(prk, key, input);
  const uint8_t one = 0x1;
  HMAC1(t0, prk, {&one, 1});
  wipe(prk);
}

// Each further output hashes the one before it plus the next counter byte, so t0 must be final
// before t1 is computed. For the same key and input, t0 equals the KDF1 result.
void KDF2(Key32& t0, Key32& t1, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  Key32 prk;
  HMAC1(prk, key, input);
  const uint8_t one = 0x1, two = 0x2;
  HMAC1(t0, prk, {&one, 1});
  HMAC2(t1, prk, t0, {&two, 1});
  wipe(prk);
}

// The chain goes one step further, with t2 = HMAC(prk, t1 || 3). The handshake uses the three
// outputs as new chaining key, a value for the hash, and an encryption key.
void KDF3(Key32& t0, Key32& t1, Key32& t2, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  Key32 prk;
  HMAC1(prk, key, input);
  const uint8_t one = 0x1, two = 0x2, three = 0x3;
  HMAC1(t0, prk, {&one, 1});
  HMAC2(t1, prk, t0, {&two, 1});
  HMAC2(t2, prk, t1, {&three, 1});
  wipe(prk);
}

// The function-local static is initialised once even when several threads call this first. The
// size minus one leaves out the terminating zero of the string, which must not be hashed or the
// peers would disagree.
const Key32& InitialChainKey() {
  static const Key32 ck = [] {
    Key32 k;
    crypto::Blake2s256(k, {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kNoiseConstruction),
                                                    sizeof kNoiseConstruction - 1)});
    return k;
  }();
  return ck;
}

const Key32& InitialHash() {
  static const Key32 h = [] {
    Key32 k;
    mixHash(k, InitialChainKey(),
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kWGIdentifier), sizeof kWGIdentifier - 1));
    return k;
  }();
  return h;
}

// ---- Initiation ------------------------------------------------------------

base::Result<MessageInitiation> Device::CreateMessageInitiation(const PeerPtr& peer) {
  // The identity lock is taken before the handshake lock, the same order as in the consume
  // methods. Taking them the other way round could deadlock with a waiting writer.
  std::shared_lock idLock(staticIdentity.mu);
  Handshake& hs = peer->handshake;
  std::unique_lock hsLock(hs.mutex);

  hs.hash = InitialHash();
  hs.chainKey = InitialChainKey();
  auto eph = newPrivateKey();
  if (!eph) return eph.error();
  hs.localEphemeral = *eph;

  // The responder's static public key goes in first. The responder starts from its own public key
  // in ConsumeMessageInitiation, so an initiation meant for another key fails to decrypt there.
  mixHash(hs.hash, hs.hash, hs.remoteStatic.b);

  MessageInitiation msg;
  msg.Type = MessageInitiationType;
  // The ephemeral travels in the clear, but it enters both the chaining key and the hash, so
  // changing it on the way breaks the decryptions that follow.
  msg.Ephemeral = hs.localEphemeral.PublicKey().b;
  KDF1(hs.chainKey, hs.chainKey, msg.Ephemeral);
  mixHash(hs.hash, hs.hash, msg.Ephemeral);

  // Encrypt the static key.
  Key32 ss;
  if (auto err = hs.localEphemeral.sharedSecret(hs.remoteStatic, ss)) return err;
  Key32 key;
  KDF2(hs.chainKey, key, hs.chainKey, ss);
  wipe(ss);
  // The current hash is the additional data, which ties the ciphertext to everything sent so far.
  // The ciphertext is mixed in only afterwards, because the receiver has to open it with the hash
  // from before.
  crypto::ChaChaPolySeal(msg.Static.data(), k32(key), kZeroNonce, staticIdentity.publicKey.b, hs.hash);
  mixHash(hs.hash, hs.hash, msg.Static);

  // Encrypt the timestamp.
  if (crypto::IsZero(hs.precomputedStaticStatic)) {
    wipe(key);
    return ErrInvalidPublicKey;
  }
  // The static-static secret is what proves the initiator's identity: only a holder of one of the
  // two static private keys can derive the key that seals the timestamp.
  KDF2(hs.chainKey, key, hs.chainKey, hs.precomputedStaticStatic);
  const tai64n::Timestamp ts = tai64n::Stamp(clock_->Now());
  crypto::ChaChaPolySeal(msg.Timestamp.data(), k32(key), kZeroNonce, ts.bytes, hs.hash);
  wipe(key);

  // Assign an index.
  indexTable.Delete(hs.localIndex);
  // The index goes out as Sender and comes back as Receiver in the response, where
  // ConsumeMessageResponse uses it to find this handshake. The old index is dropped first so that
  // one handshake does not hold two entries.
  auto idx = indexTable.NewIndexForHandshake(peer, &hs);
  if (!idx) return idx.error();
  hs.localIndex = *idx;
  msg.Sender = *idx;

  mixHash(hs.hash, hs.hash, msg.Timestamp);
  // Set last, so a response is accepted only once the hash, chaining key and index are complete.
  hs.state = handshakeState::handshakeInitiationCreated;
  return msg;
}

// Works on local copies of the hash and chaining key and writes to the peer's handshake only after
// every check has passed, so a bad message leaves a handshake in progress intact. Returns the
// sending peer, or null on any failure.
PeerPtr Device::ConsumeMessageInitiation(const MessageInitiation& msg) {
  if (msg.Type != MessageInitiationType) return nullptr;
  std::shared_lock idLock(staticIdentity.mu);

  Key32 hash, chainKey;
  mixHash(hash, InitialHash(), staticIdentity.publicKey.b);
  mixHash(hash, hash, msg.Ephemeral);
  KDF1(chainKey, InitialChainKey(), msg.Ephemeral);

  // Decrypt the static key.
  NoisePublicKey peerPK;
  {
    NoisePublicKey e;
    e.b = msg.Ephemeral;
    Key32 ss;
    // Our static private key with the sender's ephemeral gives the same secret as the sender's
    // ephemeral private key with our static public key.
    if (staticIdentity.privateKey.sharedSecret(e, ss)) {
      wipe(chainKey);
      return nullptr;
    }
    Key32 key;
    KDF2(chainKey, key, chainKey, ss);
    wipe(ss);
    const bool ok = crypto::ChaChaPolyOpen(peerPK.b.data(), k32(key), kZeroNonce, msg.Static, hash);
    wipe(key);
    if (!ok) {
      wipe(chainKey);
      return nullptr;
    }
  }
  mixHash(hash, hash, msg.Static);

  // Look the peer up.
  PeerPtr peer = LookupPeer(peerPK);
  if (!peer || !peer->isRunning.load()) {
    wipe(chainKey);
    return nullptr;
  }
  Handshake& hs = peer->handshake;

  // Verify the identity and the timestamp.
  tai64n::Timestamp ts;
  bool replay = false, flood = false;
  {
    // A shared lock is enough while only reading, so the costly decryption does not shut out other
    // readers.
    std::shared_lock hsLock(hs.mutex);
    if (crypto::IsZero(hs.precomputedStaticStatic)) {
      wipe(chainKey);
      return nullptr;
    }
    Key32 key;
    KDF2(chainKey, key, chainKey, hs.precomputedStaticStatic);
    const bool ok = crypto::ChaChaPolyOpen(ts.bytes.data(), k32(key), kZeroNonce, msg.Timestamp, hash);
    wipe(key);
    if (!ok) {
      wipe(chainKey);
      return nullptr;
    }
    mixHash(hash, hash, msg.Timestamp);
    // A timestamp equal to the last accepted one also counts as a replay, so resending the same
    // message fails.
    replay = !ts.After(hs.lastTimestamp);
    // An initiation that arrives exactly HandshakeInitationRate after the last one is still
    // refused; it has to come later than that.
    flood = clock_->Now() - hs.lastInitiationConsumption <= HandshakeInitationRate;
  }
  if (replay) {
    log_.Verbosef("%v - ConsumeMessageInitiation: handshake replay @ %v", peer->String(), ts.String());
    wipe(chainKey);
    return nullptr;
  }
  if (flood) {
    log_.Verbosef("%v - ConsumeMessageInitiation: handshake flood", peer->String());
    wipe(chainKey);
    return nullptr;
  }

  // Commit, checked again: another task may have taken a newer (or this
  // same) initiation since the shared lock was let go.
  {
    std::unique_lock hsLock(hs.mutex);
    const bool late = !ts.After(hs.lastTimestamp);
    if (late || clock_->Now() - hs.lastInitiationConsumption <= HandshakeInitationRate) {
      hsLock.unlock();
      if (late) {
        log_.Verbosef("%v - ConsumeMessageInitiation: handshake replay @ %v", peer->String(), ts.String());
      } else {
        log_.Verbosef("%v - ConsumeMessageInitiation: handshake flood", peer->String());
      }
      wipe(hash);
      wipe(chainKey);
      return nullptr;
    }
    hs.hash = hash;
    hs.chainKey = chainKey;
    hs.remoteIndex = msg.Sender;
    hs.remoteEphemeral.b = msg.Ephemeral;
    hs.lastTimestamp = ts;
    const auto now = clock_->Now();
    // The clock is read again here, so the stored time is moved forward only and keeps its old
    // value if this reading is not later.
    if (now > hs.lastInitiationConsumption) hs.lastInitiationConsumption = now;
    hs.state = handshakeState::handshakeInitiationConsumed;
  }
  wipe(hash);
  wipe(chainKey);
  return peer;
}

// ---- Response --------------------------------------------------------------

base::Result<MessageResponse> Device::CreateMessageResponse(const PeerPtr& peer) {
  Handshake& hs = peer->handshake;
  std::unique_lock hsLock(hs.mutex);
  if (hs.state != handshakeState::handshakeInitiationConsumed) {
    return base::Error::New("handshake initiation must be consumed first");
  }

  indexTable.Delete(hs.localIndex);
  auto idx = indexTable.NewIndexForHandshake(peer, &hs);
  if (!idx) return idx.error();
  hs.localIndex = *idx;

  MessageResponse msg;
  msg.Type = MessageResponseType;
  msg.Sender = hs.localIndex;
  // If the initiator chose index 7 and we choose 9, the response carries Sender 9 and Receiver 7.
  msg.Receiver = hs.remoteIndex;

  auto eph = newPrivateKey();
  if (!eph) return eph.error();
  hs.localEphemeral = *eph;
  msg.Ephemeral = hs.localEphemeral.PublicKey().b;
  mixHash(hs.hash, hs.hash, msg.Ephemeral);
  KDF1(hs.chainKey, hs.chainKey, msg.Ephemeral);

  Key32 ss;
  // Two secrets are mixed in, ephemeral with ephemeral and then our ephemeral with the initiator's
  // static key. ConsumeMessageResponse mixes them in this same order; swapping them on one side
  // would give different keys.
  if (auto err = hs.localEphemeral.sharedSecret(hs.remoteEphemeral, ss)) return err;
  KDF1(hs.chainKey, hs.chainKey, ss);
  if (auto err = hs.localEphemeral.sharedSecret(hs.remoteStatic, ss)) {
    wipe(ss);
    return err;
  }
  KDF1(hs.chainKey, hs.chainKey, ss);
  wipe(ss);

  // The preshared key (Q), then the empty payload.
  Key32 tau, key;
  KDF3(hs.chainKey, tau, key, hs.chainKey, hs.presharedKey.b);
  mixHash(hs.hash, hs.hash, tau);
  wipe(tau);
  // With no plaintext the output is just the 16-byte tag, which shows that the responder reached
  // the same chaining key and holds the same preshared key.
  crypto::ChaChaPolySeal(msg.Empty.data(), k32(key), kZeroNonce, {}, hs.hash);
  wipe(key);
  mixHash(hs.hash, hs.hash, msg.Empty);

  hs.state = handshakeState::handshakeResponseCreated;
  return msg;
}

// Computes on copies under shared locks, then takes the write lock and checks that the handshake
// is still the same one before storing the result. Returns the peer on success and null otherwise.
PeerPtr Device::ConsumeMessageResponse(const MessageResponse& msg) {
  if (msg.Type != MessageResponseType) return nullptr;

  IndexTableEntry lookup = indexTable.Lookup(msg.Receiver);
  Handshake* hsp = lookup.handshake;
  if (hsp == nullptr) {
    log_.Verbosef("ConsumeMessageResponse: Handshake not found for receiver index %d", msg.Receiver);
    return nullptr;
  }
  Handshake& hs = *hsp;

  Key32 hash, chainKey;
  // The initiation this answers, told apart from one that replaces it
  // while the lock is let go: its index and its hash so far.
  Key32 initHash;
  {
    std::shared_lock idLock(staticIdentity.mu);
    std::shared_lock hsLock(hs.mutex);
    if (hs.state != handshakeState::handshakeInitiationCreated) {
      log_.Errorf("ConsumeMessageResponse: Invalid state %v (expected handshakeInitiationCreated)",
                  HandshakeStateString(hs.state));
      return nullptr;
    }
    // The lookup ran before the lock was taken, so the handshake may have moved to another index
    // in between.
    if (hs.localIndex != msg.Receiver) {
      log_.Verbosef("ConsumeMessageResponse: Handshake not found for receiver index %d", msg.Receiver);
      return nullptr;
    }
    initHash = hs.hash;

    // hs itself stays unchanged until the tag is verified, so a response that fails leaves the
    // initiation open for the real one.
    mixHash(hash, hs.hash, msg.Ephemeral);
    KDF1(chainKey, hs.chainKey, msg.Ephemeral);

    NoisePublicKey e;
    e.b = msg.Ephemeral;
    Key32 ss;
    if (auto err = hs.localEphemeral.sharedSecret(e, ss)) {
      log_.Errorf("ConsumeMessageResponse: Failed to calculating shared secret (local ephemeral): %v", err);
      wipe(chainKey);
      return nullptr;
    }
    KDF1(chainKey, chainKey, ss);
    wipe(ss);

    if (auto err = staticIdentity.privateKey.sharedSecret(e, ss)) {
      log_.Errorf("ConsumeMessageResponse: Failed to calculating shared secret (static identity): %v", err);
      wipe(chainKey);
      return nullptr;
    }
    KDF1(chainKey, chainKey, ss);
    wipe(ss);

    Key32 tau, key;
    KDF3(chainKey, tau, key, chainKey, hs.presharedKey.b);
    mixHash(hash, hash, tau);
    wipe(tau);
    // The 16-byte input is all tag, so no plaintext is written; the buffer only supplies a valid
    // pointer.
    uint8_t nothing[1];
    const bool ok = crypto::ChaChaPolyOpen(nothing, k32(key), kZeroNonce, msg.Empty, hash);
    wipe(key);
    if (!ok) {
      log_.Errorf("ConsumeMessageResponse: Failed to authenticate packet: %v",
                  base::Error::New("chacha20poly1305: message authentication failed"));
      wipe(chainKey);
      return nullptr;
    }
    mixHash(hash, hash, msg.Empty);
  }

  {
    std::unique_lock hsLock(hs.mutex);
    // Another initiation since (a rekey on another task): this response
    // answers one that is gone. Its keys under the new initiation's index
    // would leave the peer sending to an index we no longer hold.
    const bool replaced = hs.state == handshakeState::handshakeInitiationCreated &&
                          (hs.localIndex != msg.Receiver || hs.hash != initHash);
    if (hs.state != handshakeState::handshakeInitiationCreated || replaced) {
      // The text is built before the unlock because it reads hs.state.
      const std::string st = replaced ? "a newer initiation" : HandshakeStateString(hs.state);
      hsLock.unlock();
      log_.Errorf("ConsumeMessageResponse: State changed during processing (race condition avoid), current: %v", st);
      wipe(chainKey);
      wipe(initHash);
      return nullptr;
    }
    hs.hash = hash;
    hs.chainKey = chainKey;
    hs.remoteIndex = msg.Sender;
    hs.state = handshakeState::handshakeResponseConsumed;
  }
  wipe(hash);
  wipe(chainKey);
  wipe(initHash);
  return lookup.peer;
}

// ---- Session ---------------------------------------------------------------

base::Error Peer::BeginSymmetricSession() {
  Handshake& hs = handshake;
  std::unique_lock hsLock(hs.mutex);

  Key32 sendKey, recvKey;
  bool isInitiator;
  if (hs.state == handshakeState::handshakeResponseConsumed) {
    KDF2(sendKey, recvKey, hs.chainKey, {});
    isInitiator = true;
  } else if (hs.state == handshakeState::handshakeResponseCreated) {
    // The outputs are swapped against the initiator's case, so the first derived key is the
    // initiator's sending key and the responder's receiving key.
    KDF2(recvKey, sendKey, hs.chainKey, {});
    isInitiator = false;
  } else {
    return base::Errorf("invalid state for keypair derivation: %v", HandshakeStateString(hs.state));
  }

  wipe(hs.chainKey);
  wipe(hs.hash);
  hs.localEphemeral.Wipe();
  hs.state = handshakeState::handshakeZeroed;

  auto kp = std::make_shared<Keypair>();
  kp->send = sendKey;
  kp->receive = recvKey;
  kp->created = device->clock().Now();
  kp->replayFilter.Reset();
  kp->isInitiator = isInitiator;
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;
  wipe(sendKey);
  wipe(recvKey);

  // The index number stays the same but now leads to the keypair. Clearing localIndex afterwards
  // matters, because the next handshake deletes its old index and would otherwise remove the live
  // keypair's entry.
  device->indexTable.SwapIndexForKeypair(hs.localIndex, kp);
  hs.localIndex = 0;

  // Rotate (the index table's lock is a leaf, so it may be taken here).
  std::unique_lock kpLock(keypairs.mu);
  KeypairPtr previous = keypairs.previous;
  KeypairPtr next = keypairs.next;
  KeypairPtr current = keypairs.current;
  // The initiator may send at once, because the verified response proves the peer has the keys.
  // With previous P, current C, next N and new K, the result is previous N and current K, and the
  // entries of C and P go. Without N, C becomes previous and only P goes.
  if (isInitiator) {
    if (next) {
      keypairs.storeNext(nullptr);
      keypairs.previous = next;
      if (current) device->indexTable.Delete(current->localIndex);
    } else {
      keypairs.previous = current;
    }
    if (previous) device->indexTable.Delete(previous->localIndex);
    keypairs.current = kp;
  } else {
    // The responder cannot yet know that its response arrived, so K waits as next while C stays
    // current. The entries of N and P are dropped.
    keypairs.storeNext(kp);
    if (next) device->indexTable.Delete(next->localIndex);
    keypairs.previous = nullptr;
    if (previous) device->indexTable.Delete(previous->localIndex);
  }
  return {};
}

// Data received under the next keypair proves that the initiator has finished, so next becomes
// current and current becomes previous. Returns true only for the call that does this promotion.
bool Peer::ReceivedWithKeypair(const Keypair* kp) {
  // A cheap test without the lock for the common case where nothing has to rotate. It compares
  // pointers only, and the test is repeated under the lock because another thread may have rotated
  // meanwhile.
  if (kp != keypairs.nextRaw.load(std::memory_order_acquire)) return false;
  std::unique_lock kpLock(keypairs.mu);
  if (kp != keypairs.next.get()) return false;
  if (keypairs.previous) device->indexTable.Delete(keypairs.previous->localIndex);
  keypairs.previous = keypairs.current;
  keypairs.current = keypairs.next;
  keypairs.storeNext(nullptr);
  return true;
}

}  // namespace rodiravo::wg::device
