// Hostile mesh replies walked in a confined child: fork, an address-space
// limit and a musl-sized thread stack, as on a router.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>

#include "internal/base/format.hpp"
#include "internal/nusp/platforms/mesh/mesh_topology.hpp"
#include "internal/nusp/platforms/mesh/mesh_vendor.hpp"

namespace rodiravo::nusp::platforms {
namespace {

const Instant kMtT = Instant(std::chrono::seconds(1700000000));

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMtSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMtSanitized = true;
#else
constexpr bool kMtSanitized = false;
#endif
#else
constexpr bool kMtSanitized = false;
#endif

struct mtConfined {
  bool exited = false;  // the child ended by itself with status 0
  std::string answer;
  double seconds = 0;
  long peakKiB = 0;
};

// Runs job in a forked child on a thread with a 128 KiB stack (musl's
// default), its address space limited to what it had plus 192 MiB, and a
// minute before it is killed. The sanitizers' shadow memory is address
// space and their frames are larger: there the stack is 1 MiB and the
// address space unlimited.
mtConfined mtRunConfined(const std::function<std::string()>& job) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(60);
    if (!kMtSanitized) {
      long pages = 0;
      if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
      }
      const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (192u << 20);
      rlimit rl{limit, limit};
      setrlimit(RLIMIT_AS, &rl);
    }
    struct box {
      const std::function<std::string()>* job;
      std::string answer;
    } b{&job, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kMtSanitized ? (1u << 20) : (128u << 10));
    pthread_t t;
    auto body = [](void* p) -> void* {
      auto* bx = static_cast<box*>(p);
      try {
        bx->answer = (*bx->job)();
      } catch (const std::exception& e) {
        bx->answer = std::string("exception: ") + e.what();
      }
      return nullptr;
    };
    if (pthread_create(&t, &attr, body, &b) != 0) _exit(3);
    pthread_join(t, nullptr);
    (void)!write(fds[1], b.answer.data(), b.answer.size());
    _exit(0);
  }
  close(fds[1]);
  mtConfined out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.answer.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  out.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  out.peakKiB = ru.ru_maxrss;
  return out;
}

std::string mtMAC(int i) { return base::Sprintf("02:00:%02x:%02x:%02x:%02x", i >> 24 & 255, i >> 16 & 255, i >> 8 & 255, i & 255); }

// n devices in one list, each naming the one before it as its parent.
std::string mtChain(int n) {
  std::string s = "[";
  for (int i = 1; i <= n; i++) {
    if (i > 1) s += ",";
    s += "{\"mac\":\"" + mtMAC(i) + "\"";
    if (i > 1) s += ",\"parent_mac\":\"" + mtMAC(i - 1) + "\"";
    s += "}";
  }
  return s + "]";
}

// Containers that name no device, two members walked for children at
// each level (a walk that retried each one deeper costs 4^depth).
std::string mtNested(int depth) {
  if (depth == 0) return "{\"info\":\"x\"}";
  const std::string inner = mtNested(depth - 1);
  return "{\"device\":" + inner + ",\"root\":" + inner + "}";
}

std::string mtFlat(int n) {
  std::string s = "{\"nodes\":[";
  for (int i = 1; i <= n; i++) s += (i > 1 ? ",{\"mac\":\"" : "{\"mac\":\"") + mtMAC(i) + "\"}";
  return s + "]}";
}

// What the writer made of a reply: node and link counts, the last node's
// hop count, and each node's host name with its parent's.
std::string mtSummary(std::string_view reply) {
  auto t = parseOpenWrtRealTopo(reply);
  if (!t.ok) return "not ok";
  Message m;
  appendMeshSnapshot(&m, "EasyMesh", "OpenWrt", t.root, kMtT);
  // Hashed, not the ordered fieldMap: thousands of rows share long prefixes.
  std::unordered_map<std::string, std::string> f;
  f.reserve(m.Fields().size());
  for (const auto& fl : m.Fields()) f[fl.Path] = ValueToString(fl.Val);
  const std::string p = "Device.NUSP_MeshTelemetry.";
  const std::string nodes = f[p + "NodeNumberOfEntries"];
  std::string out = "nodes=" + nodes + " links=" + f[p + "LinkNumberOfEntries"] + " lastHop=" +
                    f[p + "Node." + nodes + ".HopCount"];
  for (int i = 1; i <= 8 && f.count(p + "Node." + std::to_string(i) + ".Role"); i++) {
    const std::string row = p + "Node." + std::to_string(i) + ".";
    std::string parent = f.count(row + "ParentNode") ? f[f[row + "ParentNode"] + "Hostname"] : "-";
    out += " " + f[row + "Hostname"] + "<" + parent + ">" + f[row + "Role"];
  }
  return out;
}

TEST(MeshHostile, WalksStayBoundedOnASmallStack) {
  // The sizes of the field; smaller under the sanitizers (unoptimised and
  // instrumented, fifty times slower), still past every limit.
  const int chain = kMtSanitized ? 8000 : 30000, deep = kMtSanitized ? 8000 : 30000;
  const int nested = kMtSanitized ? 13 : 15, flat = kMtSanitized ? 6000 : 20000;
  const std::string deepWant = "nodes=" + std::to_string(deep) + " links=" + std::to_string(deep - 1) +
                               " rows=" + std::to_string(deep - 1) + " deepest=" + std::to_string(deep - 1);
  // A forest 30,000 deep built in memory, past every reader's limits.
  auto deepForest = [deep] {
    meshForest roots{std::make_shared<meshNode>()};
    meshNode* at = roots[0].get();
    at->mac = mtMAC(1);
    for (int i = 2; i <= deep; i++) {
      auto c = std::make_shared<meshNode>();
      c->mac = mtMAC(i);
      at->children.push_back(c);
      at = c.get();
    }
    meshParentMap parents;
    meshDepthMap depths;
    meshSeenSet seen;
    indexMeshTree(roots, nullptr, 0, parents, depths, seen);
    meshForest repaired = attachMeshParentHints(dedupeMeshForest(roots));
    Message m;
    std::unordered_map<const meshNode*, uint64_t> numbers;
    uint64_t n = 0;
    for (meshNode* x : flattenMeshForest(repaired)) numbers[x] = ++n;
    uint64_t counter = 0;
    meshSeenSet linkSeen;
    appendMeshLinks(m, repaired[0].get(), numbers, counter, linkSeen);
    return "nodes=" + std::to_string(n) + " links=" + std::to_string(countMeshLinksForRoots(repaired)) +
           " rows=" + std::to_string(counter) + " deepest=" + std::to_string(depths[at]);
  };
  const std::string containers =
      R"([{"mac":"02:00:00:00:00:0a","hostname":"A","children":[[{"mac":"02:00:00:00:00:0b","hostname":"B"},)"
      R"({"mac":"02:00:00:00:00:0c","hostname":"C"}]]},)"
      R"({"mac":"02:00:00:00:00:0d","hostname":"D","children":{"node_x":[{"mac":"02:00:00:00:00:0e","hostname":"E"},)"
      R"({"mac":"02:00:00:00:00:0f","hostname":"F"}]}}])";
  struct tc {
    const char* name;
    std::function<std::string()> job;
    std::string want;
  } cases[] = {
      {"300-chain of parent hints", [] { return mtSummary(mtChain(300)); }, "nodes=300 links=299 lastHop=299 "
       "<->Unknown <>Unknown <>Unknown <>Unknown <>Unknown <>Unknown <>Unknown <>Unknown"},
      {"30,000-chain: the node limit", [chain] { return mtSummary(mtChain(chain)); },
       "nodes=4096 links=4095 lastHop=4095 <->Unknown <>Unknown <>Unknown <>Unknown <>Unknown <>Unknown <>Unknown "
       "<>Unknown"},
      {"30,000-deep forest in memory", deepForest, deepWant},
      {"1 MB of nested objects naming nothing", [nested] { return mtSummary(mtNested(nested)); }, "not ok"},
      {"20,000 flat nodes", [flat] { return mtSummary(mtFlat(flat)); },
       "nodes=4096 links=0 lastHop=0 <->Unknown <->Unknown <->Unknown <->Unknown <->Unknown <->Unknown <->Unknown "
       "<->Unknown"},
      {"nested containers unfold where they land", [&] { return mtSummary(containers); },
       "nodes=6 links=4 lastHop=1 A<->Unknown B<A>Unknown C<A>Unknown D<->Unknown E<D>Unknown F<D>Unknown"},
  };
  EXPECT_GT(mtNested(15).size(), 1000000u);
  EXPECT_GT(flat, static_cast<int>(kMaxMeshNodes));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mtConfined got = mtRunConfined(c.job);
    EXPECT_TRUE(got.exited) << got.answer;
    EXPECT_EQ(got.answer, c.want);
    std::printf("%s: %.3f s, peak %ld KiB\n", c.name, got.seconds, got.peakKiB);
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
