// The EasyMesh console client against a real telnet service: busybox-static's
// telnetd (Debian, unpacked, never installed) on port 7777 in a namespace of
// our own, running a scripted console, reached through a recording relay
// on loopback so the bytes each side wrote can be checked. Needs root and ip(8).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/socket_testing.hpp"
#include "internal/nusp/platforms/busybox_test.hpp"
#include "internal/nusp/platforms/easymesh_console.hpp"
#include "internal/nusp/platforms/easymesh_status.hpp"

namespace rodiravo::nusp::platforms {
namespace {

namespace fs = std::filesystem;
using testing::findBusybox;
using testing::runSlow;

const char* kConsoleShell = R"(
printf 'Multi-AP console\r\n@ '
read line
line=$(printf '%s' "$line" | tr -d '\r')
case "$line" in
  "td s1") printf 'Mode of operation: Controller\r\nQCA IEEE 1905.1 device: 02:aa:00:00:00:01, IPv4 address: 198.18.251.2 MAP Controller\r\nCountry Code: DE\r\n@ ' ;;
  *) printf 'unknown command\r\n@ ' ;;
esac
sleep 10
)";

// One connection relayed to target; the client's writes kept one by one
// (each read of a small write on loopback is that write), the server's
// bytes joined.
class recordingRelay {
 public:
  explicit recordingRelay(sockaddr_in target) : target_(target) {
    fd_ = base::testing::ListenLoopbackTCP(1, port_);
    EXPECT_GE(fd_, 0);
    th_ = std::thread([this] { relay(); });
  }
  ~recordingRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> clientWrites() {
    std::lock_guard l(mu_);
    return client_;
  }
  std::string serverBytes() {
    std::lock_guard l(mu_);
    return server_;
  }

 private:
  void relay() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
      ::close(s);
      ::close(c);
      return;
    }
    pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    char b[4096];
    for (;;) {
      if (::poll(p, 2, 20000) <= 0) break;
      if (p[0].revents) {
        ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        {
          std::lock_guard l(mu_);
          client_.emplace_back(b, size_t(n));
        }
        (void)::send(s, b, size_t(n), MSG_NOSIGNAL);
      }
      if (p[1].revents) {
        ssize_t n = ::recv(s, b, sizeof b, 0);
        if (n <= 0) break;
        {
          std::lock_guard l(mu_);
          server_.append(b, size_t(n));
        }
        (void)::send(c, b, size_t(n), MSG_NOSIGNAL);
      }
    }
    ::close(s);
    ::close(c);
  }

  sockaddr_in target_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::vector<std::string> client_;
  std::string server_;
};

// This program's own /30 in the root namespace (198.19.128.0/17 for this
// file): the same test of another checkout's run may be set up at once.
std::string meshConsoleTestAddr(int host) {
  const unsigned slot = static_cast<unsigned>(::getpid()) % 8192;
  return "198.19." + std::to_string(128 + slot / 64) + "." + std::to_string(slot % 64 * 4 + host);
}

class telnetConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    busybox_ = findBusybox();
    if (busybox_.empty()) GTEST_SKIP() << "busybox-static cannot be had";
    ns_ = "rdvem-" + std::to_string(::getpid());
    host_ = "rdve" + std::to_string(::getpid() % 100000);
    dir_ = fs::temp_directory_path() / ns_;
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "console-shell") << "#!" << busybox_ << " sh\nexport PATH=" << (dir_ / "bin").string()
                                          << "\n"
                                          << kConsoleShell;
    fs::permissions(dir_ / "console-shell", fs::perms::owner_all);
    for (const char* applet : {"tr", "sleep", "printf"}) fs::create_symlink(busybox_, dir_ / "bin" / applet);
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", ns_},
             {"ip", "-n", ns_, "link", "set", "lo", "up"},
             {"ip", "link", "add", host_, "type", "veth", "peer", "name", "eth0", "netns", ns_},
             {"ip", "addr", "add", meshConsoleTestAddr(1) + "/30", "dev", host_},
             {"ip", "link", "set", host_, "up"},
             {"ip", "-n", ns_, "addr", "add", meshConsoleTestAddr(2) + "/30", "dev", "eth0"},
             {"ip", "-n", ns_, "link", "set", "eth0", "up"},
             {"ip", "netns", "exec", ns_, busybox_, "telnetd", "-p", "7777", "-l",
              (dir_ / "console-shell").string()}}) {
      auto r = runSlow(argv);
      ASSERT_TRUE(r) << argv[0] << " " << argv[1] << " " << argv[2] << ": " << r.error().Text();
    }
    ASSERT_TRUE(base::testing::Eventually([&] {
      auto r = runSlow({"ip", "netns", "exec", ns_, busybox_, "netstat", "-ltn"});
      return r && r->stdout_text.find(":7777 ") != std::string::npos;
    }));
  }
  void TearDown() override {
    if (ns_.empty()) return;
    runSlow({"sh", "-c", "for p in $(ip netns pids " + ns_ + "); do kill $p; done"});
    runSlow({"ip", "link", "del", host_});
    runSlow({"ip", "netns", "del", ns_});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string busybox_, ns_, host_;
  fs::path dir_;
};

TEST_F(telnetConsole, RefusesTheRealOffersAndReadsTheStatus) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(7777);
  ::inet_pton(AF_INET, meshConsoleTestAddr(2).c_str(), &target.sin_addr);
  recordingRelay relay(target);
  easyMeshConsoleClient client(relay.address(), std::chrono::seconds(20));

  auto out = client.Run(base::Background(), kEasyMeshStatus);
  ASSERT_TRUE(out) << out.error().Text();
  auto s = parseEasyMeshConsoleStatus(*out, "");
  ASSERT_TRUE(s) << *out;
  EXPECT_EQ(s->localMAC, "02:AA:00:00:00:01");
  EXPECT_EQ(s->localIP, "198.18.251.2");
  EXPECT_EQ(s->countryCode, "DE");

  // telnetd opens with DO ECHO, DO NAWS, WILL ECHO, WILL SGA; all four are
  // refused before the command. The relay sees a stream: on a loaded
  // machine the two writes arrived in one read.
  const std::string offers = relay.serverBytes();
  for (const std::string o : {"\xff\xfd\x01", "\xff\xfd\x1f", "\xff\xfb\x01", "\xff\xfb\x03"}) {
    EXPECT_NE(offers.find(o), std::string::npos);
  }
  std::string sent;
  for (const auto& w : relay.clientWrites()) sent += w;
  EXPECT_EQ(sent, std::string("\xff\xfc\x01\xff\xfc\x1f\xff\xfe\x01\xff\xfe\x03", 12) + "td s1\n");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
