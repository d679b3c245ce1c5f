#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/base/cpus.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"

namespace rodiravo::wg::device {
namespace {

// Threads of this process whose CPU list is `cpus`: those started by a thread
// limited to them, since a thread inherits its creator's affinity.
int ThreadsAllowedOnly(const std::string& cpus) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Cpus_allowed_list:", 0) == 0) {
        if (line.substr(line.find_first_not_of(" \t", 18)) == cpus) ++n;
        break;
      }
    }
  }
  return n;
}

// A device's workers follow the CPUs the process may run on, as a container
// or taskset limits them, not the host's count: more would take turns.
TEST(DeviceWorkers, ThreeWorkersPerUsableCPU) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> ids;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) ids.push_back(c);
  }
  if (ids.size() < 2) GTEST_SKIP() << "needs two CPUs";

  // Threads of a device made by a thread limited to the first k CPUs.
  auto deviceThreads = [&](int k) {
    int usable = 0, threads = 0;
    std::thread t([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      // As the kernel lists them: runs of CPUs as "a-b".
      std::string list;
      for (int i = 0; i < k;) {
        int j = i;
        while (j + 1 < k && ids[j + 1] == ids[j] + 1) ++j;
        list += (list.empty() ? "" : ",") + std::to_string(ids[i]);
        if (j > i) list += "-" + std::to_string(ids[j]);
        for (; i <= j; ++i) CPU_SET(ids[i], &set);
      }
      if (::sched_setaffinity(0, sizeof set, &set) != 0) return;
      usable = base::UsableCPUs();
      // Counted before and after, tried again if a thread of the same CPUs
      // (with k the process's own, any other) came or went meanwhile.
      for (int attempt = 0; attempt < 20; ++attempt) {
        testing::Lines lines;
        testing::MemNet net;
        base::FakeClock clock;
        auto tun = std::make_shared<testing::MemTUN>();
        auto bind = std::make_shared<testing::MemBind>(&net, *base::netip::ParseAddr("192.0.2.1"));
        const int before = ThreadsAllowedOnly(list);
        auto dev = NewDevice(tun, bind, lines.logger(), &clock);
        const int during = ThreadsAllowedOnly(list);
        dev.reset();
        if (ThreadsAllowedOnly(list) == before) {
          threads = during - before;
          break;
        }
      }
    });
    t.join();
    EXPECT_EQ(usable, k);
    return threads;
  };
  const int one = deviceThreads(1), two = deviceThreads(2);
  ASSERT_GT(one, 3);
  EXPECT_EQ(two - one, 3) << "an encryption, a decryption and a handshake worker per CPU";
}

}  // namespace
}  // namespace rodiravo::wg::device
