// The router's own node found through the real interface list of a
// network namespace made here: a veth given a node's MAC, its peer a
// node's address.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/base/netns_testing.hpp"
#include "internal/nusp/platforms/mesh/mesh_evidence.hpp"
#include "internal/nusp/platforms/mesh/mesh_testing_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

TEST(MeshEvidenceSystem, LocalNodeFromNamespaceInterfaces) {
  if (::geteuid() != 0 || std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs root and ip";
  auto byMAC = testing::meshOf("sat", "02-AA-BB-CC-DD-01");
  auto byAddr = testing::meshOf("cam");
  byAddr->ip = "10.77.0.2";
  auto other = testing::meshOf("gw", "02:aa:bb:cc:dd:99", {byAddr, byMAC});
  meshNode* first = nullptr;
  meshNode* second = nullptr;
  bool ok = false;
  // A namespace of this thread's own (and of the commands it starts).
  std::thread t([&] {
    base::testing::ThreadNetns in;
    if (!in.ok()) return;
    ok = std::system("ip link add mv0 type veth peer name mv1 && ip link set mv0 address 02:aa:bb:cc:dd:01 && "
                     "ip addr add 10.77.0.2/24 dev mv1") == 0;
    const auto nodes = flattenMeshForest({other});
    first = localMeshNode(nodes, "");
    std::system("ip link del mv0 >/dev/null 2>&1");
    second = localMeshNode(nodes, "");
  });
  t.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(first, byMAC.get());
  EXPECT_EQ(second, nullptr);  // the veth pair is gone, and its address with it
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
