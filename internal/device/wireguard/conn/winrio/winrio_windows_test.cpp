// The system's RIO platform: the calls around the function table work as
// the ring logic expects, and where the system lacks the table (wine) the
// probe says so and reports why.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "internal/base/log.hpp"
#include "internal/device/wireguard/conn/winrio/winrio.hpp"

namespace rodiravo::wg::conn::winrio {
namespace {

TEST(SystemPlatform, SocketPortMemoryAndResolverCalls) {
  auto p = SystemPlatform();
  ASSERT_NE(p, nullptr);
  EXPECT_GE(p->MajorVersion(), 6u);

  auto s = p->OpenSocket(kAfInet, 0);
  ASSERT_TRUE(s) << s.error().Text();
  auto any = p->ResolveNumeric("127.0.0.1", "0");
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_EQ(any->family, kAfInet);
  SockAddr a{};
  ASSERT_LE(any->addr.size(), a.size());
  std::memcpy(a.data(), any->addr.data(), any->addr.size());
  ASSERT_FALSE(p->BindSocket(*s, a));
  auto name = p->SocketName(*s);
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_NE((*name)[2] | (*name)[3], 0) << "a port was given";
  p->CloseSocket(*s);

  auto v6 = p->ResolveNumeric("::1", "51820");
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_EQ(v6->family, kAfInet6);
  EXPECT_FALSE(p->ResolveNumeric("example.com", "1")) << "numeric hosts only";

  auto port = p->CreateIoCompletionPort();
  ASSERT_TRUE(port) << port.error().Text();
  ASSERT_FALSE(p->PostQueuedCompletionStatus(*port));
  EXPECT_FALSE(p->GetQueuedCompletionStatus(*port));  // takes the posted packet, no wait
  p->CloseHandle(*port);

  auto mem = p->VirtualAlloc(size_t{kPacketsPerRing} * kBytesPerPacket);
  ASSERT_TRUE(mem) << mem.error().Text();
  (*mem)[size_t{kPacketsPerRing} * kBytesPerPacket - 1] = 1;
  p->VirtualFree(*mem);
}

TEST(SystemPlatform, ProbeAnswersAndReportsWhyNot) {
  auto p = SystemPlatform();
  base::LogCapture logs;
  if (Probe(*p)) GTEST_SKIP() << "this system has Registered I/O";
  const auto m = logs.Messages();
  if (p->MajorVersion() >= 8) {
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].rfind("Registered I/O is unavailable: ", 0), 0u) << m[0];
  } else {
    EXPECT_TRUE(m.empty()) << "systems before 8 never had it: nothing to say";
  }
  std::printf("Registered I/O unavailable on system version %u\n", p->MajorVersion());
  // Without the table, no queue call reaches the system.
  EXPECT_FALSE(p->CreateIOCPCompletionQueue(2, 0, 0, nullptr));
  EXPECT_EQ(p->DequeueCompletion(1, {}), kCorruptCq);
}

}  // namespace
}  // namespace rodiravo::wg::conn::winrio
