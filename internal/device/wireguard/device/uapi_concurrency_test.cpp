#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <span>
#include <thread>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/format.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;

// A device on an in-memory TUN and network, its clock the given one.
std::shared_ptr<Device> memDevice(testing::MemNet& net, base::FakeClock& clock) {
  return NewDevice(std::make_shared<testing::MemTUN>(),
                   std::make_shared<testing::MemBind>(&net, *base::netip::ParseAddr("192.0.2.1")), Logger{}, &clock);
}

// Texts that create, change and remove peers, readers of the text and up
// and down transitions at the same time: every reading is whole lines,
// and the device ends in the state the last text gave it.
TEST(UapiConcurrency, SetGetAndStateChanges) {
  testing::MemNet net;
  base::FakeClock clock;
  auto dev = memDevice(net, clock);
  auto sk = *newPrivateKey();
  ASSERT_FALSE(dev->IpcSet("private_key=" + sk.Hex() + "\n"));

  // Each side runs until every side has done its share, and yields every few
  // steps: on one core a thread runs only once the running one gives way. A
  // side that has done its share goes on slowly: the lock is not fair (wine's
  // lets writers in ahead of a waiting reader), so two writers at full speed
  // would keep the reader out.
  constexpr int kTexts = 1000, kReads = 500, kTransitions = 50;
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0}, reads{0}, transitions{0};
  std::array<std::atomic<int>, 2> texts{};
  std::vector<std::thread> ts;
  for (int w = 0; w < 2; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        const std::string pk = base::Sprintf("%02x", w) + std::string(62, "0123456789"[i % 10]);
        std::string text = "public_key=" + pk + "\nendpoint=192.0.2.9:" + std::to_string(1000 + i % 50) +
                           "\npersistent_keepalive_interval=" + std::to_string(i % 3) +
                           "\nreplace_allowed_ips=true\nallowed_ip=10." + std::to_string(w) + "." +
                           std::to_string(i % 10) + ".0/24\nallowed_ip=fd00::/64\n";
        if (i % 4 == 3) text += "remove=true\n";
        EXPECT_FALSE(dev->IpcSet(text));
        if (i % 16 == 15) {
          EXPECT_FALSE(dev->IpcSet("listen_port=0\n"));
        }
        if (++texts[w] >= kTexts) {
          std::this_thread::sleep_for(1ms);
        } else if (texts[w] % 16 == 0) {
          std::this_thread::yield();
        }
      }
    });
  }
  ts.emplace_back([&] {
    while (!stop) {
      auto got = dev->IpcGet();
      if (!got || (!got->empty() && got->back() != '\n')) ++badReads;
      if (++reads >= kReads) {
        std::this_thread::sleep_for(1ms);
      } else if (reads % 16 == 0) {
        std::this_thread::yield();
      }
    }
  });
  ts.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      (void)(i % 2 ? dev->Down() : dev->Up());
      ++transitions;
      std::this_thread::sleep_for(2ms);
    }
  });
  EXPECT_TRUE(base::testing::Eventually([&] {
    return texts[0] >= kTexts && texts[1] >= kTexts && reads >= kReads && transitions >= kTransitions;
  })) << texts[0] << " and " << texts[1] << " texts, " << reads << " reads, " << transitions << " transitions";
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(badReads.load(), 0);

  ASSERT_FALSE(dev->IpcSet("replace_peers=true\npublic_key=" + std::string(64, 'e') + "\nallowed_ip=10.9.0.0/16\n"));
  auto got = dev->IpcGet();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("public_key=" + std::string(64, 'e') + "\n"), std::string::npos);
  EXPECT_EQ(dev->PeerCount(), 1u);
  dev->Close();
}

// A peer's allowed IPs given again as they are (what every routes sync and
// hub update does): packets to them find the peer all the while. Each
// address is looked up as the TUN reader looks them up.
TEST(UapiConcurrency, ReplacingAllowedIPsLeavesNoGap) {
  testing::MemNet net;
  base::FakeClock clock;
  auto dev = memDevice(net, clock);
  ASSERT_FALSE(dev->IpcSet("private_key=" + newPrivateKey()->Hex() + "\n"));
  const std::string text = "public_key=" + std::string(64, 'a') +
                           "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/24\nallowed_ip=192.168.50.0/24\n"
                           "allowed_ip=fd00::/64\nallowed_ip=-10.0.0.0/24\nallowed_ip=10.0.0.0/24\n";
  ASSERT_FALSE(dev->IpcSet(text));
  // The replacements start once the reader has looked up, and go on until
  // the reader has made its share of lookups beside them: on one core the two
  // take turns (each yields every few steps), on more they overlap.
  constexpr int kReplacements = 2000;
  constexpr long kLookupsBeside = 6000;
  std::atomic<bool> stop{false};
  std::atomic<long> lookups{0}, misses{0};
  std::thread reader([&] {
    const std::array<std::array<uint8_t, 4>, 2> v4{{{10, 0, 0, 7}, {192, 168, 50, 2}}};
    std::array<uint8_t, 16> v6{0xfd};
    v6[15] = 1;
    for (int round = 1; !stop.load(); ++round) {
      for (const auto& a : v4) {
        misses += dev->allowedips.Lookup(std::span<const uint8_t>(a.data(), 4)) == nullptr;
      }
      misses += dev->allowedips.Lookup(std::span<const uint8_t>(v6.data(), 16)) == nullptr;
      lookups += 3;
      if (round % 64 == 0) std::this_thread::yield();
    }
  });
  bool ok = base::testing::Eventually([&] { return lookups > 0; });
  EXPECT_TRUE(ok) << "the reader made no lookup";
  const long before = lookups.load();
  for (int i = 0; ok && (i < kReplacements || lookups.load() - before < kLookupsBeside); ++i) {
    auto err = dev->IpcSet(text);
    EXPECT_FALSE(err) << err.Text();
    ok = !err;
    if (i % 32 == 31) std::this_thread::yield();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0) << "of " << lookups.load() << " lookups";
  // The replacement is the text's: the removal and re-adding in it held.
  auto got = dev->IpcGet();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("allowed_ip=10.0.0.0/24\n"), std::string::npos) << *got;
  EXPECT_NE(got->find("allowed_ip=192.168.50.0/24\n"), std::string::npos) << *got;
  EXPECT_NE(got->find("allowed_ip=fd00::/64\n"), std::string::npos) << *got;
  // A failing line keeps what came before it, as applied line by line.
  auto bad = dev->IpcSet("public_key=" + std::string(64, 'a') + "\nreplace_allowed_ips=true\nallowed_ip=10.1.0.0/16\n"
                         "allowed_ip=nonsense\n");
  ASSERT_TRUE(bad);
  got = dev->IpcGet();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("allowed_ip=10.1.0.0/16\n"), std::string::npos) << *got;
  EXPECT_EQ(got->find("allowed_ip=192.168.50.0/24\n"), std::string::npos) << *got;
  dev->Close();
}

}  // namespace
}  // namespace rodiravo::wg::device
