/*
 * Measures round-trip times to many IPv4 hosts over a single ICMP socket. The calling thread sends
 * one echo request per target and round, while a receiver thread matches replies to the in-flight
 * table by sequence number. Both work on maps guarded by one mutex, and an atomic deadline tells
 * the receiver when to quit. Once it has been joined, the collected times are condensed into one
 * summary per target.
 */
#include "internal/wifiprobe/wifiprobe.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "internal/base/random.hpp"
#include "internal/base/sockets.hpp"

namespace rodiravo::wifiprobe {

const base::Error& ErrNoICMPSocket = base::Error::Sentinel("wifiprobe: no ICMP socket available");

namespace {

using Clock = std::chrono::steady_clock;
// Counts distinct usable targets; those beyond it are not probed and have no entry in the result.
constexpr size_t kMaxTargets = 256;

// Internet checksum over big-endian 16-bit words, an odd last byte being the high half of its
// word. Carries are folded back in: 0xffff + 0x0002 = 0x10001 becomes 0x0002, and the complement
// is 0xfffd.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

struct sentProbe {
  base::netip::Addr target;
  Clock::time_point at;
};

}  // namespace

// Jitter is the mean absolute difference between neighbouring times, so the order of rtts matters:
// 10, 30, 20 ms give (20 + 10) / 2 = 15 ms. Without any times only Sent is filled in.
Result summarise(int sent, const std::vector<std::chrono::nanoseconds>& rtts) {
  Result r;
  r.Sent = sent;
  if (rtts.empty()) return r;
  r.Received = static_cast<int>(rtts.size());
  r.Min = r.Max = rtts[0];
  std::chrono::nanoseconds sum{0}, jit{0};
  for (size_t i = 0; i < rtts.size(); ++i) {
    r.Min = std::min(r.Min, rtts[i]);
    r.Max = std::max(r.Max, rtts[i]);
    sum += rtts[i];
    if (i > 0) jit += rtts[i] > rtts[i - 1] ? rtts[i] - rtts[i - 1] : rtts[i - 1] - rtts[i];
  }
  r.Avg = sum / r.Received;
  if (r.Received >= 2) r.Jitter = jit / (r.Received - 1);
  return r;
}

base::Result<std::map<base::netip::Addr, Result>> Probe(const base::Context& ctx,
                                                        std::span<const base::netip::Addr> targets, Options opts) {
  if (opts.Count < 1) opts.Count = 4;
  if (opts.Interval.count() < 1) opts.Interval = std::chrono::milliseconds(250);
  if (opts.Timeout.count() < 1) opts.Timeout = std::chrono::seconds(1);
  std::vector<base::netip::Addr> picked;
  std::set<base::netip::Addr> seen;
  for (const auto& t0 : targets) {
    const auto t = t0.Unmap();
    if (!t.Is4() || t.IsUnspecified() || t.IsMulticast() || seen.count(t)) continue;
    seen.insert(t);
    picked.push_back(t);
    if (picked.size() == kMaxTargets) break;
  }
  std::map<base::netip::Addr, Result> out;
  if (picked.empty()) return out;

  bool raw = true;
  // Raw ICMP needs privilege; Linux's unprivileged ping socket is the
  // other way in (Windows has none).
  base::OwnedSocket sock(base::OpenSocket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
  if (!sock.ok()) {
    raw = false;
    sock.s = base::OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  }
  if (!sock.ok()) return ErrNoICMPSocket;
  const base::PollSocket fd = sock.s;

  const uint16_t ident = static_cast<uint16_t>(1 + base::RandomUniform(65535));
  const uint64_t token = base::RandomU64();
  // One counter serves all targets, so a sequence number alone finds its probe.
  uint16_t seq = static_cast<uint16_t>(base::RandomUniform(65535));
  std::mutex mu;
  std::unordered_map<uint16_t, sentProbe> inflight;
  inflight.reserve(static_cast<size_t>(opts.Count) * picked.size());
  std::map<base::netip::Addr, std::vector<std::chrono::nanoseconds>> rtts;
  std::map<base::netip::Addr, int> sent;
  std::atomic<int64_t> deadlineNs{INT64_MAX};  // steady-clock ns; set after the last round

  std::thread receiver([&] {
    uint8_t buf[1500];
    for (;;) {
      const int64_t dl = deadlineNs.load();
      const int64_t now = Clock::now().time_since_epoch().count();
      if (dl != INT64_MAX && now >= dl) return;
      // Rounded up to at least 1 ms so the last fraction does not become a busy loop, and capped
      // at 50 ms so a newly stored deadline is noticed soon.
      const int waitMs = dl == INT64_MAX ? 50 : static_cast<int>(std::min<int64_t>((dl - now) / 1000000 + 1, 50));
      pollfd p{fd, POLLIN, 0};
      if (base::PollSockets(&p, 1, waitMs) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const auto n0 = ::recvfrom(fd, reinterpret_cast<char*>(buf), sizeof buf, base::kRecvNoWait,
                                 reinterpret_cast<sockaddr*>(&from), &fl);
      // Taken before parsing and locking, which would otherwise add to the measured time.
      const auto at = Clock::now();
      if (n0 < 0) continue;
      const uint8_t* m = buf;
      size_t n = static_cast<size_t>(n0);
      // Raw sockets, and datagram ones on some systems, deliver the IPv4 header.
      if (n >= 20 && (m[0] >> 4) == 4) {
        // The low nibble counts 32-bit words: 0x45 means 5 * 4 = 20 bytes. A bare echo reply
        // begins with type 0, so it never looks like an IPv4 header.
        const size_t hl = static_cast<size_t>(m[0] & 0x0f) * 4;
        if (hl >= 20 && hl < n) {
          m += hl;
          n -= hl;
        }
      }
      if (n < 8 + 16 || m[0] != 0 || m[1] != 0) continue;
      if (get64(m + 16) != token) continue;
      // Checked on raw sockets only: Linux puts an identifier of its own into requests sent from a
      // ping socket.
      if (raw && (m[4] << 8 | m[5]) != ident) continue;
      if (from.sin_family != AF_INET) continue;
      std::array<uint8_t, 4> a4;
      std::memcpy(a4.data(), &from.sin_addr, 4);
      const auto src = base::netip::AddrFrom4(a4);
      const uint16_t s = static_cast<uint16_t>(m[6] << 8 | m[7]);
      std::lock_guard l(mu);
      auto it = inflight.find(s);
      // Drops replies to unknown or already answered numbers and those from another address.
      // Erasing the entry below is what makes a duplicate reply count once.
      if (it == inflight.end() || it->second.target != src) continue;
      rtts[src].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(at - it->second.at));
      inflight.erase(it);
    }
  });

  // A context that ends cuts the wait for replies short.
  auto ctxReg = ctx.OnDone([&] { deadlineNs.store(Clock::now().time_since_epoch().count()); });
  // The first round goes out without looking at the context, so even a cancelled call sends one
  // request per target.
  for (int round = 0; round < opts.Count; ++round) {
    if (round > 0) {
      if (ctx.Err()) break;
      // Derived from ctx, so the pause ends with the interval or with the caller's context,
      // whichever is first; ctx.Err() then tells them apart.
      auto [wctx, wcancel] = base::WithTimeout(ctx, opts.Interval);
      std::mutex wm;
      std::condition_variable wcv;
      bool woke = false;
      auto reg = wctx.OnDone([&] {
        std::lock_guard l(wm);
        woke = true;
        wcv.notify_all();
      });
      {
        std::unique_lock l(wm);
        wcv.wait(l, [&] { return woke; });
      }
      reg.Stop();
      wcancel();
      if (ctx.Err()) break;
    }
    for (const auto& t : picked) {
      ++seq;
      uint8_t pkt[8 + 16] = {8, 0, 0, 0};
      pkt[4] = static_cast<uint8_t>(ident >> 8);
      pkt[5] = static_cast<uint8_t>(ident);
      pkt[6] = static_cast<uint8_t>(seq >> 8);
      pkt[7] = static_cast<uint8_t>(seq);
      // The receiver never reads this timestamp; times come from the steady clock kept in
      // inflight.
      put64(pkt + 8, static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
      put64(pkt + 16, token);
      // Must be computed while the checksum bytes are still zero.
      const uint16_t c = checksum(pkt, sizeof pkt);
      pkt[2] = static_cast<uint8_t>(c >> 8);
      pkt[3] = static_cast<uint8_t>(c);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      const auto b = t.As4();
      std::memcpy(&to.sin_addr, b.data(), 4);
      {
        // Registered before sending, because the reply can arrive before sendto returns.
        std::lock_guard l(mu);
        inflight[seq] = {t, Clock::now()};
      }
      if (::sendto(fd, reinterpret_cast<const char*>(pkt), sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
          0) {
        // A request that could not be sent is forgotten and not counted in Sent, so it does not
        // show up as a loss.
        std::lock_guard l(mu);
        inflight.erase(seq);
      } else {
        std::lock_guard l(mu);
        sent[t]++;
      }
    }
  }
  auto dl = Clock::now() + opts.Timeout;
  if (auto cd = ctx.Deadline(); cd && *cd < dl) dl = *cd;
  if (ctx.Err()) dl = std::min(dl, Clock::now());
  // If Stop returns false, the deadline is left to the callback and not replaced by a later one.
  if (ctxReg.Stop()) deadlineNs.store(dl.time_since_epoch().count());
  // The receiver runs until the deadline even when every reply is in. It must be gone before its
  // socket and the maps it refers to are.
  receiver.join();
  std::lock_guard l(mu);
  // Indexing creates missing entries, so a target whose sends all failed still gets a result of
  // zeros.
  for (const auto& t : picked) out[t] = summarise(sent[t], rtts[t]);
  return out;
}

}  // namespace rodiravo::wifiprobe
