// The wintun.dll test double, loaded as the product loads the real one
// (from beside the program), against a loopback peer of the test's own
// that speaks the bridge's framing; and, when the Linux bridge's system
// test runs this program under wine (RODIRAVO_TEST_WINTUN_PEER set), the
// product's TUN over the double pinging the Linux kernel through the
// bridge's TUN.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <ifdef.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/socket_testing.hpp"
#include "internal/base/sockets.hpp"
#include "internal/device/wireguard/tun/native.hpp"
#include "tools/wintun/framing.hpp"
#include "tools/wintun/icmp_testing.hpp"

namespace rodiravo::tools::wintun {
namespace {

using base::testing::Eventually;
using Bytes = std::vector<uint8_t>;

using loggerFn = void(CALLBACK*)(int, DWORD64, const wchar_t*);

// The double's exports, by the names the product resolves.
struct Dll {
  // Null when the load failed. It is never freed, so the library stays loaded until the process
  // ends and the function pointers keep working in later tests.
  HMODULE module = nullptr;
  void*(WINAPI* CreateAdapter)(const wchar_t*, const wchar_t*, const ::GUID*) = nullptr;
  void*(WINAPI* OpenAdapter)(const wchar_t*) = nullptr;
  void(WINAPI* CloseAdapter)(void*) = nullptr;
  BOOL(WINAPI* DeleteDriver)() = nullptr;
  void(WINAPI* GetAdapterLUID)(void*, NET_LUID*) = nullptr;
  DWORD(WINAPI* GetRunningDriverVersion)() = nullptr;
  void(WINAPI* SetLogger)(loggerFn) = nullptr;
  void*(WINAPI* StartSession)(void*, DWORD) = nullptr;
  void(WINAPI* EndSession)(void*) = nullptr;
  HANDLE(WINAPI* GetReadWaitEvent)(void*) = nullptr;
  BYTE*(WINAPI* ReceivePacket)(void*, DWORD*) = nullptr;
  void(WINAPI* ReleaseReceivePacket)(void*, const BYTE*) = nullptr;
  BYTE*(WINAPI* AllocateSendPacket)(void*, DWORD) = nullptr;
  void(WINAPI* SendPacket)(void*, const BYTE*) = nullptr;
  // Names that GetProcAddress did not find. A failed load leaves this at 0 as well, because no
  // lookup runs then, so module has to be checked first.
  int missing = 0;

  template <class F>
  void resolve(const char* name, F& out) {
    // The detour through void* turns the FARPROC into the field's own signature without the
    // compiler's warning about mismatched function types.
    out = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    if (out == nullptr) ++missing;
  }
  // The lambda runs once, on the first call, under the language's thread-safe initialisation of
  // local statics; later fixtures share the same loaded library and pointers.
  static Dll& Get() {
    static Dll d = [] {
      Dll x;
      // This flag limits the search to the program's own directory, so a wintun.dll installed in
      // the system directory or on the path cannot be picked up instead of the double.
      x.module = ::LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
      if (x.module == nullptr) return x;
      x.resolve("WintunCreateAdapter", x.CreateAdapter);
      x.resolve("WintunOpenAdapter", x.OpenAdapter);
      x.resolve("WintunCloseAdapter", x.CloseAdapter);
      x.resolve("WintunDeleteDriver", x.DeleteDriver);
      x.resolve("WintunGetAdapterLUID", x.GetAdapterLUID);
      x.resolve("WintunGetRunningDriverVersion", x.GetRunningDriverVersion);
      x.resolve("WintunSetLogger", x.SetLogger);
      x.resolve("WintunStartSession", x.StartSession);
      x.resolve("WintunEndSession", x.EndSession);
      x.resolve("WintunGetReadWaitEvent", x.GetReadWaitEvent);
      x.resolve("WintunReceivePacket", x.ReceivePacket);
      x.resolve("WintunReleaseReceivePacket", x.ReleaseReceivePacket);
      x.resolve("WintunAllocateSendPacket", x.AllocateSendPacket);
      x.resolve("WintunSendPacket", x.SendPacket);
      return x;
    }();
    return d;
  }
};

// Guards gLog, since the DLL calls recordLog on whatever thread it happens to log from.
std::mutex gLogMu;
std::vector<std::wstring> gLog;
void CALLBACK recordLog(int, DWORD64, const wchar_t* m) {
  std::lock_guard l(gLogMu);
  // A null message is kept as an empty string, because building a std::wstring from a null pointer
  // is undefined.
  gLog.emplace_back(m ? m : L"");
}

// The double reads its bridge from the process environment block (as a
// daemon started with the variable would); the Win32 call is thread-safe,
// unlike the C runtime's copy.
void setEndpoint(const std::string& v) {
  // Widening char by char is right for ASCII text, which the endpoints here are. An empty v passes
  // null to the call below, which removes the variable instead of setting it to an empty value.
  const std::wstring w(v.begin(), v.end());
  ::SetEnvironmentVariableW(L"RODIRAVO_TEST_WINTUN", v.empty() ? nullptr : w.c_str());
}

// The bridge's side of the wire, on 127.0.0.1: takes one connection at a
// time, records the adapter's name and the packets, and sends frames.
class Peer {
 public:
  Peer() {
    listener_ = base::testing::ListenLoopbackTCP(4, port_);
    // The thread starts in the body, when the flags and mutexes declared after thread_ are already
    // constructed. Without a listener no thread runs, and ok() tells the fixture so.
    if (listener_ != base::kNoSocket) thread_ = std::thread([this] { run(); });
  }
  ~Peer() {
    // Set before the wake-ups below, so that the thread finds the flag whichever blocking call it
    // comes out of.
    stop_.store(true);
    Resume();
    {
      // run() closes conn_ and clears it under this same mutex, so the handle cannot be closed,
      // and perhaps reused, between the test and the call.
      std::lock_guard l(mu_);
      if (conn_ != base::kNoSocket) base::testing::EndBlockedCalls(conn_);
    }
    // With no client connected the thread sits in accept, which looks at no flag; a connection of
    // our own makes it return.
    base::testing::WakeLoopbackAccept(port_);
    // Joined before the listener is closed, because the thread still passes listener_ to accept
    // until it ends.
    if (thread_.joinable()) thread_.join();
    base::CloseSocket(listener_);
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return listener_ != base::kNoSocket; }

  // Sends one packet as header plus body. Returns false when no connection is up or when the
  // socket fails partway.
  bool Send(const Bytes& p) {
    std::vector<uint8_t> f(kFrameHeader + p.size());
    PutFrameHeader(f.data(), p.size());
    std::memcpy(f.data() + kFrameHeader, p.data(), p.size());
    base::PollSocket c;
    {
      // Just the handle is copied under mu_. Holding mu_ during a blocking send would stop run()
      // from recording packets and would stall Count() and Connected().
      std::lock_guard l(mu_);
      c = conn_;
    }
    if (c == base::kNoSocket) return false;
    // Held for the whole frame, so that the bytes of two sending threads cannot mix within the
    // stream.
    std::lock_guard l(sendMu_);
    // send may take fewer bytes than offered, so the loop goes on from where the last call
    // stopped.
    for (size_t at = 0; at < f.size();) {
      const int w = ::send(c, reinterpret_cast<const char*>(f.data() + at), static_cast<int>(f.size() - at), 0);
      if (w <= 0) return false;
      at += static_cast<size_t>(w);
    }
    return true;
  }
  // Stops reading (the double's sends then back up), and reads again.
  void Pause() { paused_.store(true); }
  void Resume() { paused_.store(false); }

  // The connection counts once its name frame has been read, so a test that waits for this can
  // call Name() straight away. It turns false again when run() drops the connection.
  bool Connected() {
    std::lock_guard l(mu_);
    return conn_ != base::kNoSocket && named_;
  }
  std::string Name() {
    std::lock_guard l(mu_);
    return name_;
  }
  // Returns a copy, so the caller can look through it while run() goes on appending. Packets of
  // successive connections gather in the same list.
  std::vector<Bytes> Packets() {
    std::lock_guard l(mu_);
    return packets_;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return packets_.size();
  }
  int Connections() const { return connections_.load(); }

 private:
  // Fills exactly n bytes, as recv hands over whatever has arrived. False means that the other
  // side closed (0) or that the call failed. The pause is looked at before each recv, so a recv
  // already waiting when Pause() is called still delivers its bytes.
  bool readAll(base::PollSocket c, uint8_t* p, size_t n) {
    while (n > 0) {
      while (paused_.load() && !stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int r = ::recv(c, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void run() {
    while (!stop_.load()) {
      // Blocking reads: base's AcceptSocket gives a non-blocking socket.
      const base::PollSocket c = ::accept(listener_, nullptr, nullptr);
      // The connection made by the destructor's wake-up ends here: it is closed without being
      // recorded or counted.
      if (c == base::kNoSocket || stop_.load()) {
        if (c != base::kNoSocket) base::CloseSocket(c);
        if (stop_.load()) return;
        continue;
      }
      {
        std::lock_guard l(mu_);
        conn_ = c;
        // Cleared along with the new handle, so that Connected() waits for this connection's own
        // name and not the previous one's.
        named_ = false;
      }
      ++connections_;
      uint8_t pre[4];
      uint8_t head[kFrameHeader];
      Bytes buf(kMaxPacket);
      // A connection opens with the four preface bytes, then one frame that holds the adapter's
      // name. The && order matters: FrameLength reads head only after head has been filled.
      bool good = readAll(c, pre, sizeof pre) && std::memcmp(pre, kPreface.data(), 4) == 0 &&
                  readAll(c, head, sizeof head) && readAll(c, buf.data(), FrameLength(head));
      if (good) {
        std::lock_guard l(mu_);
        name_.assign(reinterpret_cast<const char*>(buf.data()), FrameLength(head));
        named_ = true;
      }
      // After the name, each frame is one packet. The loop ends when the stream ends, when a read
      // fails or at a frame of length zero, and the connection is then closed.
      while (good && readAll(c, head, sizeof head)) {
        const size_t n = FrameLength(head);
        if (n == 0 || !readAll(c, buf.data(), n)) break;
        // Taken after the body has been read, so the lock is not held while recv blocks.
        std::lock_guard l(mu_);
        packets_.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
      // Closing and clearing are one step under the lock, so the destructor does not act on a
      // closed handle. The thread then goes back to accept the next connection.
      std::lock_guard l(mu_);
      base::CloseSocket(conn_);
      conn_ = base::kNoSocket;
    }
  }

  uint16_t port_ = 0;
  base::PollSocket listener_ = base::kNoSocket;
  std::thread thread_;
  std::atomic<bool> stop_{false}, paused_{false};
  std::atomic<int> connections_{0};
  // mu_ guards conn_, named_, name_ and packets_; sendMu_ keeps outgoing frames whole. Send()
  // releases mu_ before it takes sendMu_, so the two are not held together.
  std::mutex mu_, sendMu_;
  base::PollSocket conn_ = base::kNoSocket;
  bool named_ = false;
  std::string name_;
  std::vector<Bytes> packets_;
};

// A packet of n bytes whose content says its number.
Bytes numbered(uint32_t i, size_t n) {
  Bytes b(n);
  // The low byte of i * 31 + k: in numbered(7, 60), byte 4 is 217 + 4 = 221 and byte 59 is 276 -
  // 256 = 20.
  for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(i * 31 + k);
  // The pattern alone repeats every 256 numbers, so packets 0 and 256 would look alike; the number
  // in the first four bytes tells them apart. Shorter packets carry just the pattern.
  if (n >= 4) std::memcpy(b.data(), &i, 4);
  return b;
}

// Every test gets its own Peer, while the loaded library is shared. TearDown runs before the
// members are destroyed, so a session still open is ended while its peer is alive.
class WintunDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before missing, which stays 0 when the library did not load. A failure here skips
    // the test body, and TearDown then finds null handles and calls nothing in the DLL.
    ASSERT_NE(dll.module, nullptr) << "wintun.dll (the test double) is not beside the program";
    ASSERT_EQ(dll.missing, 0);
    ASSERT_TRUE(peer.ok());
    dll.SetLogger(recordLog);
    // Set before a test creates an adapter, since creation is what looks at the variable.
    setEndpoint(peer.Endpoint());
  }
  void TearDown() override {
    // The session goes first, as it was started on the adapter.
    if (session != nullptr) dll.EndSession(session);
    if (adapter != nullptr) dll.CloseAdapter(adapter);
    setEndpoint("");
  }
  // An adapter and a session of `capacity` bytes, its peer connected.
  void open(DWORD capacity, const wchar_t* name = L"wtd0") {
    // An ASSERT in here returns from this helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test too.
    adapter = dll.CreateAdapter(name, L"WireGuard", nullptr);
    ASSERT_NE(adapter, nullptr) << ::GetLastError();
    session = dll.StartSession(adapter, capacity);
    ASSERT_NE(session, nullptr) << ::GetLastError();
    // The peer reads the name on its own thread, so it may not have it yet when StartSession
    // returns.
    ASSERT_TRUE(Eventually([&] { return peer.Connected(); }));
  }
  // Allocates and sends, waiting for room while the ring is full.
  void send(const Bytes& p) {
    BYTE* room = nullptr;
    // A full ring is the one accepted reason for null; with another error code the test fails,
    // though polling goes on. EXPECT is used because ASSERT does not compile in a lambda that
    // returns a value.
    ASSERT_TRUE(Eventually([&] {
      room = dll.AllocateSendPacket(session, static_cast<DWORD>(p.size()));
      if (room == nullptr) {
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
      }
      return room != nullptr;
    }));
    // room points into the ring itself. SendPacket hands it back to the session, so it must not be
    // written to afterwards.
    std::memcpy(room, p.data(), p.size());
    dll.SendPacket(session, room);
  }
  // The next packet, waiting on the read-wait event while none is there.
  Bytes receive() {
    // The ring is tried before each wait, so a packet that is already there is taken without
    // needing the event, and a wake-up that finds nothing just leads to another wait.
    HANDLE ev = dll.GetReadWaitEvent(session);
    for (;;) {
      DWORD n = 0;
      BYTE* p = dll.ReceivePacket(session, &n);
      if (p != nullptr) {
        // Copied out before the release, which gives the bytes back to the ring for new packets.
        Bytes b(p, p + n);
        dll.ReleaseReceivePacket(session, p);
        return b;
      }
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
      if (::WaitForSingleObject(ev, 30000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "no packet within 30 s";
        return {};
      }
    }
  }

  Dll& dll = Dll::Get();
  Peer peer;
  // Null means that there is nothing for TearDown to close. A test that makes handles of its own
  // in local variables has to end them itself.
  void* adapter = nullptr;
  void* session = nullptr;
};

TEST_F(WintunDouble, AdapterCreationNeedsTheBridgeEndpoint) {
  struct Case {
    std::string value;
    DWORD err;
  };
  // An unset variable, an address without a port, a host name in place of an IPv4 address, and a
  // port above 65535. The first has an error code of its own; the others are invalid parameters.
  for (const Case& c : {Case{"", ERROR_ENVVAR_NOT_FOUND}, Case{"127.0.0.1", ERROR_INVALID_PARAMETER},
                        Case{"localhost:80", ERROR_INVALID_PARAMETER}, Case{"127.0.0.1:70000", ERROR_INVALID_PARAMETER}}) {
    setEndpoint(c.value);
    {
      // Emptied before each call, so that the size check below counts the lines of this one call.
      std::lock_guard l(gLogMu);
      gLog.clear();
    }
    EXPECT_EQ(dll.CreateAdapter(L"wtd0", L"WireGuard", nullptr), nullptr) << c.value;
    EXPECT_EQ(::GetLastError(), c.err) << c.value;
    std::lock_guard l(gLogMu);
    ASSERT_EQ(gLog.size(), 1u) << c.value;
    EXPECT_NE(gLog[0].find(L"RODIRAVO_TEST_WINTUN"), std::wstring::npos);
  }
  // The product's own creation carries the reason.
  setEndpoint("");
  auto t = wg::tun::CreateTUNWithRequestedGUID("wtd0", std::nullopt, 1420);
  ASSERT_FALSE(t);
  // rfind with start position 0 can match at the very beginning only, so this is a starts-with
  // test.
  EXPECT_EQ(t.error().Text().rfind("Error creating interface: ", 0), 0u) << t.error().Text();
  // An endpoint where nothing listens: the session cannot start.
  setEndpoint("127.0.0.1:" + std::to_string(base::testing::RefusingLoopbackPort()));
  // Creation succeeds because the address is well formed; the connection is first tried by
  // StartSession, which passes on the socket's error.
  adapter = dll.CreateAdapter(L"wtd0", L"WireGuard", nullptr);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(dll.StartSession(adapter, 0x20000), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAECONNREFUSED));
}

TEST_F(WintunDouble, AdaptersKeepTheirLUIDAndGUIDAndAreFoundByName) {
  ::GUID want{0x12345678, 0x9abc, 0x4def, {0x80, 1, 2, 3, 4, 5, 6, 7}};
  adapter = dll.CreateAdapter(L"wtd0", L"WireGuard", &want);
  ASSERT_NE(adapter, nullptr);
  void* other = dll.CreateAdapter(L"wtd1", L"WireGuard", nullptr);
  ASSERT_NE(other, nullptr);
  // The name is taken while the first adapter lives, so a second creation is refused even without
  // a GUID.
  EXPECT_EQ(dll.CreateAdapter(L"wtd0", L"WireGuard", nullptr), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  NET_LUID a{}, a2{}, b{}, opened{};
  dll.GetAdapterLUID(adapter, &a);
  dll.GetAdapterLUID(adapter, &a2);
  dll.GetAdapterLUID(other, &b);
  EXPECT_NE(a.Value, 0u);
  EXPECT_EQ(a.Value, a2.Value);
  EXPECT_NE(a.Value, b.Value);
  EXPECT_EQ(a.Info.IfType, static_cast<ULONG64>(IF_TYPE_PROP_VIRTUAL));
  void* h = dll.OpenAdapter(L"wtd0");
  ASSERT_NE(h, nullptr);
  dll.GetAdapterLUID(h, &opened);
  EXPECT_EQ(opened.Value, a.Value);
  dll.CloseAdapter(h);  // an opened handle lets go; the adapter stays
  EXPECT_NE(h = dll.OpenAdapter(L"wtd0"), nullptr);
  dll.CloseAdapter(h);
  // Closing the handle that created the adapter removes it, unlike closing an opened one, so the
  // name is no longer found.
  dll.CloseAdapter(other);
  EXPECT_EQ(dll.OpenAdapter(L"wtd1"), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(dll.GetRunningDriverVersion(), 0x0Eu);
  EXPECT_TRUE(dll.DeleteDriver());
}

TEST_F(WintunDouble, RingCapacityIsAPowerOfTwoWithinTheBounds) {
  adapter = dll.CreateAdapter(L"wtd0", L"WireGuard", nullptr);
  ASSERT_NE(adapter, nullptr);
  struct Case {
    DWORD capacity;
    bool ok;
  };
  // The bounds are 0x20000 (128 KiB) and 0x4000000 (64 MiB). 0x10000 and 0x8000000 are powers of
  // two just outside them; 0x30000 lies between them but is no power of two.
  for (const Case& c : {Case{0, false}, Case{0x10000, false}, Case{0x20000, true}, Case{0x30000, false},
                        Case{0x800000, true}, Case{0x4000000, true}, Case{0x8000000, false}, Case{0xFFFFFFFF, false}}) {
    // Kept in a local and not in the fixture's session, so TearDown does not end it a second time.
    void* s = dll.StartSession(adapter, c.capacity);
    EXPECT_EQ(s != nullptr, c.ok) << std::hex << c.capacity;
    if (s == nullptr) {
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      continue;
    }
    // One session per adapter at a time.
    EXPECT_EQ(dll.StartSession(adapter, 0x20000), nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Without this the next capacity would be refused with ERROR_ALREADY_EXISTS, whatever its
    // size.
    dll.EndSession(s);
  }
}

TEST_F(WintunDouble, PacketSizesBothWays) {
  ASSERT_NO_FATAL_FAILURE(open(0x20000));
  EXPECT_EQ(peer.Name(), "wtd0");
  const std::vector<size_t> sizes = {1, 1280, kMaxPacket};
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(send(numbered(static_cast<uint32_t>(i), sizes[i])));
    // The peer's numbers start at 100 so that the directions differ even at one byte: numbered(0,
    // 1) holds 0 and numbered(100, 1) holds 28. A packet echoed back would be noticed.
    ASSERT_TRUE(peer.Send(numbered(static_cast<uint32_t>(100 + i), sizes[i])));
    EXPECT_EQ(receive(), numbered(static_cast<uint32_t>(100 + i), sizes[i])) << sizes[i];
  }
  ASSERT_TRUE(Eventually([&] { return peer.Count() == sizes.size(); }));
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(peer.Packets()[i], numbered(static_cast<uint32_t>(i), sizes[i]));
  // Sizes that can never fit get ERROR_INVALID_PARAMETER, not the ERROR_BUFFER_OVERFLOW of a full
  // ring, so a caller knows that waiting is no use.
  for (DWORD bad : {DWORD{0}, DWORD{kMaxPacket + 1}, DWORD{0x7FFFFFFF}}) {
    EXPECT_EQ(dll.AllocateSendPacket(session, bad), nullptr) << bad;
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST_F(WintunDouble, ManyPacketsWrapTheSmallestRingInOrder) {
  ASSERT_NO_FATAL_FAILURE(open(0x20000));
  // About 40 times the ring each way, sizes that leave the ring's end at
  // every alignment.
  constexpr uint32_t kPackets = 4000;
  // Gives 4 to 2603 bytes, so the number in front is never cut off: packet 1 has 4 + 7919 % 2600 =
  // 123 bytes and packet 2 has 242.
  auto sizeOf = [](uint32_t i) { return static_cast<size_t>(4 + (i * 7919u) % 2600u); };
  // Fed from a second thread, because some 5 MB go through a 128 KiB ring: Send can block once
  // ring and socket buffers are full, and it is this thread's receive() that makes room.
  std::thread feeder([&] {
    for (uint32_t i = 0; i < kPackets; ++i) {
      if (!peer.Send(numbered(i, sizeOf(i)))) return;
    }
  });
  for (uint32_t i = 0; i < kPackets; ++i) {
    const Bytes got = receive();
    ASSERT_EQ(got, numbered(i, sizeOf(i))) << "packet " << i;
  }
  feeder.join();
  // No helper thread is needed this way round: the peer reads on its own thread, and send() waits
  // while the ring is full.
  for (uint32_t i = 0; i < kPackets; ++i) ASSERT_NO_FATAL_FAILURE(send(numbered(i, sizeOf(i))));
  ASSERT_TRUE(Eventually([&] { return peer.Count() == kPackets; }));
  // Fetched once, since Packets() copies the whole list at every call.
  const auto got = peer.Packets();
  for (uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(got[i], numbered(i, sizeOf(i))) << "packet " << i;
}

TEST_F(WintunDouble, FullSendRingIsBufferOverflowUntilPacketsLeave) {
  ASSERT_NO_FATAL_FAILURE(open(0x20000));
  // Allocated but not yet sent: nothing leaves, so the ring fills.
  std::vector<BYTE*> held;
  for (;;) {
    BYTE* p = dll.AllocateSendPacket(session, 1000);
    if (p == nullptr) break;
    held.push_back(p);
    // Ends the test if the ring never reports that it is full, instead of looping for ever.
    ASSERT_LT(held.size(), 1000u);
  }
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  // 131072 / 1000 = 131 packets with 72 bytes left over, so the capacity counts packet bytes
  // alone, with no charge for headers or padding.
  EXPECT_EQ(held.size(), 0x20000u / 1000u);
  for (size_t i = 0; i < held.size(); ++i) {
    // Each packet is filled with its index, at most 130, which fits in a byte. The last one to
    // arrive must therefore be all 130, which also shows that the order was kept.
    std::memset(held[i], static_cast<int>(i), 1000);
    dll.SendPacket(session, held[i]);
  }
  ASSERT_TRUE(Eventually([&] { return peer.Count() == held.size(); }));
  EXPECT_EQ(peer.Packets().back(), Bytes(1000, static_cast<uint8_t>(held.size() - 1)));
  EXPECT_NE(dll.AllocateSendPacket(session, 1000), nullptr);
}

TEST_F(WintunDouble, ReadWaitEventIsSignalledWhenPacketsArrive) {
  ASSERT_NO_FATAL_FAILURE(open(0x20000));
  HANDLE ev = dll.GetReadWaitEvent(session);
  ASSERT_NE(ev, nullptr);
  DWORD n = 0;
  EXPECT_EQ(dll.ReceivePacket(session, &n), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  // A timeout of 0 just polls: with the ring empty the event must not be signalled, or readers
  // would spin.
  EXPECT_EQ(::WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(peer.Send(numbered(7, 60)));
  ASSERT_EQ(::WaitForSingleObject(ev, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  BYTE* p = dll.ReceivePacket(session, &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Bytes(p, p + n), numbered(7, 60));
  // Released out of order, the ring still frees both.
  ASSERT_TRUE(peer.Send(numbered(8, 60)));
  // Send returns once the socket has taken the bytes, which can be before the double has put the
  // packet into its ring, so the receive is retried.
  ASSERT_TRUE(Eventually([&] {
    BYTE* q = dll.ReceivePacket(session, &n);
    if (q != nullptr) {
      dll.ReleaseReceivePacket(session, q);
      dll.ReleaseReceivePacket(session, p);
    }
    return q != nullptr;
  }));
}

// A session ended while readers wait on its event, a reader takes packets,
// the bridge reads nothing (the send side backs up) and sends more than
// the receive ring holds: every call ends, nothing hangs.
TEST_F(WintunDouble, EndSessionEndsWaitingAndReadingThreads) {
  ASSERT_NO_FATAL_FAILURE(open(0x20000));
  // Paused after open(), which needs the peer to read the preface and the name.
  peer.Pause();
  // waiting counts entries into the wait, not threads that are in it now; ended counts readers
  // that have left their loop.
  std::atomic<int> waiting{0}, ended{0}, received{0};
  // Each reader drains the ring before it waits, and leaves at ERROR_HANDLE_EOF. The wait has no
  // time limit, so EndSession has to wake every reader through the event. With release false the
  // packets stay held and their room is not returned.
  auto reader = [&](bool release) {
    HANDLE ev = dll.GetReadWaitEvent(session);
    for (;;) {
      DWORD n = 0;
      BYTE* p = dll.ReceivePacket(session, &n);
      if (p != nullptr) {
        ++received;
        if (release) dll.ReleaseReceivePacket(session, p);
        continue;
      }
      // Saved at once, because later calls may overwrite the thread's last error.
      const DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      EXPECT_EQ(e, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
      ++waiting;
      ::WaitForSingleObject(ev, INFINITE);
    }
    ++ended;
  };
  std::thread a(reader, true), b(reader, true), c(reader, false);
  ASSERT_TRUE(Eventually([&] { return waiting.load() >= 3; }));
  // More than the receive ring holds, while one reader keeps what it takes.
  std::thread feeder([&] {
    // 300 * 1400 = 420000 bytes, over three times the ring's 131072.
    for (uint32_t i = 0; i < 300; ++i) {
      if (!peer.Send(numbered(i, 1400))) return;
    }
  });
  ASSERT_TRUE(Eventually([&] { return received.load() > 0; }));
  // Sends until the ring stays full: the pump is then blocked on a peer
  // that does not read.
  int full = 0;
  // full counts failures in a row and restarts at each success, so 200 means that the ring stays
  // full and not that it was briefly behind. The 20000 tries bound the loop either way.
  for (int i = 0; i < 20000 && full < 200; ++i) {
    BYTE* p = dll.AllocateSendPacket(session, 1400);
    if (p == nullptr) {
      ++full;
      std::this_thread::yield();
      continue;
    }
    full = 0;
    dll.SendPacket(session, p);
  }
  dll.EndSession(session);
  EXPECT_TRUE(Eventually([&] { return ended.load() == 3; }));
  a.join();
  b.join();
  c.join();
  // While paused the peer's thread stays inside readAll. It has to read on to see that the
  // connection ended and to get back to accept, which the second session below depends on.
  peer.Resume();
  feeder.join();
  DWORD n = 0;
  EXPECT_EQ(dll.ReceivePacket(session, &n), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(dll.AllocateSendPacket(session, 10), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  session = nullptr;
  // The adapter takes a new session at once.
  session = dll.StartSession(adapter, 0x20000);
  ASSERT_NE(session, nullptr);
  // The peer serves one connection at a time, so a count of 2 also shows that it has left the
  // first.
  EXPECT_TRUE(Eventually([&] { return peer.Connections() == 2; }));
}

// The product's TUN over the double: its writes reach the bridge, the
// bridge's packets its reads, and its close ends a reader blocked in the
// wait.
TEST_F(WintunDouble, ProductTunRunsOverTheDouble) {
  // The TUN creates its own adapter and session, so the fixture's handles stay null and TearDown
  // closes neither. The MTU of 0 passed here is expected to read back as 1420.
  auto t = wg::tun::CreateTUNWithRequestedGUID("rodiravo-test", std::nullopt, 0);
  ASSERT_TRUE(t) << t.error().Text();
  auto tun = *t;
  ASSERT_TRUE(Eventually([&] { return peer.Connected(); }));
  EXPECT_EQ(peer.Name(), "rodiravo-test");
  EXPECT_EQ(tun->MTU().value_or(0), 1420);
  Bytes out = numbered(1, 1280);
  std::span<uint8_t> w[1] = {std::span<uint8_t>(out)};
  ASSERT_EQ(tun->Write(w, 0).value_or(-1), 1);
  ASSERT_TRUE(Eventually([&] { return peer.Count() == 1; }));
  EXPECT_EQ(peer.Packets()[0], out);
  ASSERT_TRUE(peer.Send(numbered(2, 1280)));
  // Read is told to place the packet at offset 16, so the buffer has 16 bytes more than the
  // largest packet. sizes[0] is the packet's length without that offset.
  Bytes in(16 + kMaxPacket);
  std::span<uint8_t> r[1] = {std::span<uint8_t>(in)};
  int sizes[1] = {0};
  ASSERT_EQ(tun->Read(r, sizes, 16).value_or(-1), 1);
  ASSERT_EQ(sizes[0], 1280);
  EXPECT_EQ(Bytes(in.begin() + 16, in.begin() + 16 + 1280), numbered(2, 1280));
  std::atomic<bool> done{false};
  std::string why;
  // Nothing is waiting to be read, so Read either blocks until Close or starts after it, and the
  // same error is expected both ways.
  std::thread blocked([&] {
    auto res = tun->Read(r, sizes, 16);
    why = res ? "read a packet" : res.error().Text();
    done.store(true);
  });
  (void)tun->Close();
  // The join also makes it sound to read why without a lock, since the thread wrote it before
  // ending.
  blocked.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(why, "file already closed");
  ASSERT_TRUE(Eventually([&] { return !peer.Connected(); }));
}

// --- through the Linux bridge (its system test runs this under wine) ---

// RODIRAVO_TEST_WINTUN_PEER is "<our address> <the TUN's address>": the
// bridge's TUN holds the second in a namespace of the test's.
TEST(WintunOverBridge, TheKernelAnswersPingsOfEverySizeThroughTheProductTun) {
  char v[128];
  const DWORD n = ::GetEnvironmentVariableA("RODIRAVO_TEST_WINTUN_PEER", v, sizeof v);
  // The call returns 0 for an unset variable, and the size needed, which is at least sizeof v,
  // when the buffer is too small. Otherwise n is the length without the terminating zero.
  if (n == 0 || n >= sizeof v) GTEST_SKIP() << "run by the bridge's system test (RODIRAVO_TEST_WINTUN_PEER unset)";
  const std::string spec(v, n);
  const size_t sp = spec.find(' ');
  ASSERT_NE(sp, std::string::npos) << spec;
  testing::Addr4 self{}, kernel{};
  ASSERT_EQ(::inet_pton(AF_INET, spec.substr(0, sp).c_str(), self.data()), 1);
  ASSERT_EQ(::inet_pton(AF_INET, spec.substr(sp + 1).c_str(), kernel.data()), 1);
  auto t = wg::tun::CreateTUNWithRequestedGUID("rodiravo-bridge", std::nullopt, 1420);
  ASSERT_TRUE(t) << t.error().Text();
  auto tun = *t;
  Bytes in(kMaxPacket);
  std::span<uint8_t> r[1] = {std::span<uint8_t>(in)};
  int sizes[1] = {0};
  uint16_t seq = 0;
  // 28 bytes is the smallest echo request: 20 of IPv4 header and 8 of ICMP header, with no
  // payload.
  for (size_t total : {size_t{28}, size_t{1280}, kMaxPacket}) {
    Bytes req = testing::Echo(self, kernel, total, ++seq);
    std::span<uint8_t> w[1] = {std::span<uint8_t>(req)};
    ASSERT_EQ(tun->Write(w, 0).value_or(-1), 1);
    // The kernel's own packets (IPv6 router solicitations) may come first.
    bool answered = false;
    // At most 50 packets are looked at for each request, so unrelated traffic cannot keep the loop
    // going for ever.
    for (int i = 0; i < 50 && !answered; ++i) {
      ASSERT_EQ(tun->Read(r, sizes, 0).value_or(-1), 1);
      const size_t got = static_cast<size_t>(sizes[0]);
      if (!testing::IsEchoReply(in.data(), got)) continue;
      answered = true;
      EXPECT_EQ(got, total);
      // The IPv4 header holds the source at byte 12 and the destination at byte 16, so the reply
      // must have the request's two addresses swapped.
      EXPECT_EQ(std::memcmp(&in[12], kernel.data(), 4), 0);
      EXPECT_EQ(std::memcmp(&in[16], self.data(), 4), 0);
      // The ICMP sequence number is at bytes 6 and 7 after the 20-byte IPv4 header, high byte
      // first: 0 and 2 give 2. It ties the reply to this request and not to an earlier one.
      EXPECT_EQ(in[26] << 8 | in[27], seq);
      EXPECT_EQ(std::memcmp(&in[28], &req[28], total - 28), 0) << total;
      std::printf("echo reply of %zu bytes through the bridge\n", got);
    }
    EXPECT_TRUE(answered) << total;
  }
  (void)tun->Close();
}

}  // namespace
}  // namespace rodiravo::tools::wintun
