#include "internal/base/sockaddr.hpp"

#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace rodiravo::base {
namespace {

TEST(Sockaddr, BothWays) {
  const std::string lo = "%" + std::to_string(if_nametoindex("lo"));
  struct Case {
    std::string in;       // what ToSockaddr gets
    socklen_t len;
    uint32_t scope;       // sin6_scope_id
    std::string back;     // what FromSockaddr gives for it
  } cases[] = {
      {"192.0.2.7:51820", sizeof(sockaddr_in), 0, "192.0.2.7:51820"},
      {"[2001:db8::1]:443", sizeof(sockaddr_in6), 0, "[2001:db8::1]:443"},
      {"[::ffff:192.0.2.7]:53", sizeof(sockaddr_in6), 0, "[::ffff:192.0.2.7]:53"},
      // A zone by name or by number; it comes back as the name.
      {"[fe80::1%lo]:5351", sizeof(sockaddr_in6), if_nametoindex("lo"), "[fe80::1%lo]:5351"},
      {"[fe80::1" + lo + "]:5351", sizeof(sockaddr_in6), if_nametoindex("lo"), "[fe80::1%lo]:5351"},
      // An index no interface has stays a number.
      {"[fe80::1%4000000]:1", sizeof(sockaddr_in6), 4000000, "[fe80::1%4000000]:1"},
      // A name no interface has gives no scope.
      {"[fe80::1%nosuchif0]:1", sizeof(sockaddr_in6), 0, "[fe80::1]:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ap = netip::ParseAddrPort(c.in);
    ASSERT_TRUE(ap) << ap.error().Text();
    sockaddr_storage ss;
    EXPECT_EQ(ToSockaddr(*ap, ss), c.len);
    if (ss.ss_family == AF_INET6) {
      EXPECT_EQ(reinterpret_cast<sockaddr_in6&>(ss).sin6_scope_id, c.scope);
    }
    EXPECT_EQ(FromSockaddr(ss).String(), c.back);
  }
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  EXPECT_FALSE(FromSockaddr(unix).IsValid());
}

}  // namespace
}  // namespace rodiravo::base
