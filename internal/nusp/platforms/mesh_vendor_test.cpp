/*
 * Tests the parsing of vendor topology replies into node trees, the JSON reader and value
 * conversions beneath it, and the choice of the local node and device role. Parsed trees are
 * turned into text dumps, so one string comparison covers structure and fields together; the
 * corpus test compares such dumps with golden files, the table test with inline text. The role and
 * local node tests build their nodes by hand and need no JSON topology.
 */
#include "internal/base/testdata_testing.hpp"
#include "internal/nusp/platforms/mesh/mesh_vendor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/nusp/platforms/mesh/mesh_evidence.hpp"
#include "internal/nusp/platforms/mesh/mesh_testing_test.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

namespace fs = std::filesystem;
using testing::dumpMeshForest;
using testing::dumpMeshNode;

// A fixed time keeps the snapshot messages, and so the goldens, the same on every run.
const Instant kT = Instant(std::chrono::seconds(1700000000));

// A missing file reads as an empty string. A corpus document without a golden therefore fails the
// comparison, since a dump always starts with "ok=".
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The root is dumped only when there is one: a reply may parse with a protocol and no node, which
// leaves just the first line.
std::string topoDump(std::string_view reply) {
  auto t = parseOpenWrtRealTopo(reply);
  std::string out = "ok=" + std::string(t.ok ? "true" : "false") + " protocol=" + t.protocol + "\n";
  if (t.root) dumpMeshNode(t.root.get(), 0, out);
  return out;
}

// Every document of the corpus against its golden forest and message
// (RODIRAVO_UPDATE_GOLDEN=1 rewrites the goldens).
TEST(MeshVendorTopo, CorpusMatchesGoldens) {
  const fs::path dir = fs::path(rodiravo::testing::Testdata("mesh_topo"));
  const bool update = std::getenv("RODIRAVO_UPDATE_GOLDEN") != nullptr;
  int seen = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".json") continue;
    seen++;
    const std::string doc = readFile(e.path());
    auto t = parseOpenWrtRealTopo(doc);
    Message m;
    // A tree without a stated protocol is recorded as EasyMesh. With neither tree nor protocol the
    // name stays empty.
    appendMeshSnapshot(&m, t.protocol.empty() && t.root ? "EasyMesh" : t.protocol, "OpenWrt", t.root, kT);
    const std::string got = topoDump(doc) + "--\n" + testing::dumpMessage(m);
    fs::path golden = e.path();
    golden.replace_extension(".golden");
    // The temporary stream is closed at the end of this statement, so the golden is complete on
    // disk before the next line reads it back.
    if (update) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, readFile(golden)) << e.path();
  }
  // Guards against a wrong or emptied directory, where the loop would pass without comparing
  // anything.
  EXPECT_GE(seen, 9);
}

// Each row pins one parsing rule by its full dump. For example, hops 0 and 2 in an array of two
// give a synthetic controller root whose children get the roles controller and agent, while an
// array of one gives the node itself with no added root. A number such as 1.50 keeps its spelling
// as an id, yet 1e1 as a signal becomes 10.
TEST(MeshVendorTopo, ShapesFromTheRules) {
  struct {
    const char* name;
    std::string doc;
    std::string want;
  } cases[] = {
      {"result of one element is not unwrapped", R"({"result": [{"mac": "02:00:00:00:00:01"}]})",
       "ok=false protocol=\n"},
      {"array of two gives a synthetic root", R"([{"id": "a"}, {"id": "b"}])",
       "ok=true protocol=\nname=Mesh Topology role=controller\n  id=a\n  id=b\n"},
      {"array of one gives the node", R"([{"id": "a"}])", "ok=true protocol=\nid=a\n"},
      {"empty array", "[]", "ok=false protocol=\n"},
      {"hops 0 and 2", R"([{"hops": 0}, {"hops": 2}])",
       "ok=true protocol=\nname=Mesh Topology role=controller\n  role=controller hop=0\n  role=agent hop=2\n"},
      {"hop without digits", R"({"id": "a", "hop": "n/a"})", "ok=true protocol=\nid=a\n"},
      {"parent MAC from parent", R"({"id": "a", "parent": "02-00-00-00-00-0F"})",
       "ok=true protocol=\nid=a parentID=02-00-00-00-00-0F parentMAC=02:00:00:00:00:0f\n"},
      {"protocol without node", R"({"protocol": "batman-adv"})", "ok=true protocol=BATMANAdv\n"},
      {"second value ignored", R"({"id": "a"} {"id": "b"})", "ok=true protocol=\nid=a\n"},
      {"not JSON", "<html>", "ok=false protocol=\n"},
      {"truncated", R"({"id": "a")", "ok=false protocol=\n"},
      {"literal numbers kept", R"({"id": 1.50, "rssi": 1e1})", "ok=true protocol=\nid=1.50 signal=10\n"},
      {"number past 64 bits", R"({"id": "a", "rssi": -99999999999999999999})",
       "ok=true protocol=\nid=a signal=-9223372036854775808\n"},
      {"repeated key keeps the last", R"({"id": "a", "id": "b"})", "ok=true protocol=\nid=b\n"},
      {"mixed separators are no MAC", R"({"mac": "02:00-00:00:00:01"})",
       "ok=true protocol=\nid=02:00-00:00:00:01 mac=02:00-00:00:00:01\n"},
      // Not a MAC and no node word: the member is no node.
      {"8-byte key is no MAC", R"({"02:00:00:00:00:00:00:01": {"name": "n"}})", "ok=false protocol=\n"},
      {"6-byte key is", R"({"02:00:00:00:00:01": {"name": "n"}})",
       "ok=true protocol=\nid=02:00:00:00:00:01 mac=02:00:00:00:00:01 name=n\n"},
      // A name of a field's list: exactly, else its first key equal
      // ignoring case; the list's order decides between names.
      {"exact key before another case", R"({"MAC": "02:00:00:00:00:01", "mac": "02:00:00:00:00:02", "ID": "a"})",
       "ok=true protocol=\nid=a mac=02:00:00:00:00:02\n"},
      {"first of two other cases", R"({"NAME": "a", "Name": "b"})", "ok=true protocol=\nname=a\n"},
      {"the list's order over the key's", R"({"Name": "a", "HOSTNAME": "b"})", "ok=true protocol=\nname=b\n"},
      {"names alike ignoring case", R"({"ALID": "a", "alid": "b"})", "ok=true protocol=\nid=a\n"},  // alId before alid
  };
  for (const auto& c : cases) EXPECT_EQ(topoDump(c.doc), c.want) << c.name;
}

TEST(MeshVendorTopo, NestingBounds) {
  // Nesting past the reader's limit is not decodable at all.
  std::string deep(kMeshJSONMaxDepth + 1, '[');
  deep += std::string(kMeshJSONMaxDepth + 1, ']');
  EXPECT_FALSE(decodeMeshJSON(deep));
  // The deep value sits under a key that carries no topology data, and the protocol before it is
  // valid, but the whole reply is still refused.
  EXPECT_FALSE(parseOpenWrtRealTopo("{\"protocol\": \"easymesh\", \"x\": " + deep + "}").ok);
  std::string atLimit(kMeshJSONMaxDepth, '[');
  atLimit += std::string(kMeshJSONMaxDepth, ']');
  EXPECT_TRUE(decodeMeshJSON(atLimit));

  // 64 KiB of nodes: one level, cut at the node limit (the root is one).
  std::string big = "{\"id\": \"root\", \"nodes\": [";
  int n = 0;
  // Children are added until the text reaches 64 KiB, which makes their number depend on the
  // text's size and not on the node limit.
  while (big.size() < 64 * 1024) {
    big += (n ? "," : "") + std::string("{\"id\": \"n") + std::to_string(n) + "\"}";
    n++;
  }
  big += "]}";
  auto t = parseOpenWrtRealTopo(big);
  ASSERT_TRUE(t.root);
  // Confirms that the input really exceeds the limit; otherwise the next check would not show any
  // cutting.
  ASSERT_GT(n, static_cast<int>(kMaxMeshNodes));
  EXPECT_EQ(t.root->children.size(), kMaxMeshNodes - 1);
}

TEST(MeshVendorTopo, ValueConversions) {
  // These helpers build values directly, without the decoder, so a failure here points at the
  // conversion itself.
  auto num = [](const char* text) {
    meshJSON v;
    v.kind = meshJSON::kNumber;
    v.text = text;
    return v;
  };
  auto str = [](const char* text) {
    meshJSON v;
    v.kind = meshJSON::kString;
    v.text = text;
    return v;
  };
  meshJSON t;
  t.kind = meshJSON::kBool;
  t.boolean = true;
  EXPECT_EQ(stringFromAny(t), "true");
  EXPECT_EQ(stringFromAny(num("2.50")), "2.50");
  EXPECT_EQ(intFromAny(num("1e3")), 1000);
  // Fractions are cut toward zero, so -2.9 gives -2 and not -3.
  EXPECT_EQ(intFromAny(num("-2.9")), -2);
  // This is 2 to the power of 64, one more than even an unsigned 64-bit value holds; it is clamped
  // to the largest signed value and does not wrap.
  EXPECT_EQ(intFromAny(num("18446744073709551616")), INT64_MAX);
  EXPECT_EQ(intFromAny(str("-67 dBm")), -67);
  EXPECT_EQ(intFromAny(str("1.9")), 1);
  // The number may follow other text, and its sign is read with it. Signs without a digit, as in
  // the next case, give no value.
  EXPECT_EQ(intFromAny(str("rssi +5")), 5);
  EXPECT_EQ(intFromAny(str("--")), std::nullopt);
  EXPECT_EQ(intFromAny(meshJSON{}), std::nullopt);

  auto obj = decodeMeshJSON(R"({"MAC": 1, "mac": 2, "Name": 3})");
  ASSERT_TRUE(obj);
  // The exact spelling wins although "MAC" comes first in the object; "name" has no exact match
  // and falls back to "Name".
  EXPECT_EQ(stringFromAny(*lookupAnyCI(*obj, "mac")), "2");
  EXPECT_EQ(stringFromAny(*lookupAnyCI(*obj, "name")), "3");
  EXPECT_EQ(lookupAnyCI(*obj, "ip"), nullptr);
  auto esc = decodeMeshJSON(R"(["\u00e9\ud83d\ude00\n"])");
  ASSERT_TRUE(esc);
  // The first escape becomes a two-byte UTF-8 sequence. The surrogate pair after it must be joined
  // into one code point, U+1F600, which takes four bytes.
  EXPECT_EQ(esc->items[0].text, "\xc3\xa9\xf0\x9f\x98\x80\n");
  // JSON does not allow a raw control byte inside a string; it has to be escaped.
  EXPECT_FALSE(decodeMeshJSON("\"a\x01\""));
  EXPECT_FALSE(decodeMeshJSON(""));
}

TEST(MeshVendorTopo, EmptyReplyIsAnError) {
  testing::openWrtFixture fx;
  // A reply of nothing but whitespace counts as empty and is reported as an error, not handed on
  // as a topology.
  fx.bus["device.getRealTopo"] = " \n";
  auto empty = readOpenWrtRealTopo(*fx.backend(), base::Background());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "openwrt mesh topology: empty getRealTopo response");
}

TEST(MeshDeviceRole, CentralModeText) {
  EXPECT_EQ(parseOpenWrtCentralMode("1"), true);
  EXPECT_EQ(parseOpenWrtCentralMode(" 2 "), false);
  // The value equals 1 as a number but is not accepted as a mode, unlike the plain "1" above.
  EXPECT_EQ(parseOpenWrtCentralMode("1.0"), std::nullopt);
  EXPECT_EQ(parseOpenWrtCentralMode("\"leaf\""), false);
  EXPECT_EQ(parseOpenWrtCentralMode("not json"), std::nullopt);
}

// No getMode reply is set up, so the role has to come from the node whose name matches the host
// name. The steps change one condition at a time: no hop count gives no role, hop 0 without a
// parent is the controller, and either a parent or a hop above 0 makes an agent.
TEST(MeshDeviceRole, TopologyDecidesWithoutGetMode) {
  testing::openWrtFixture fx;
  fx.dir.write("proc/hostname", "Attic\n");
  auto b = fx.backend();
  auto local = testing::meshOf("me");
  local->name = " attic ";
  auto root = testing::meshOf("gw", "02:00:00:00:00:01", {local});
  EXPECT_EQ(openWrtDeviceRole(*b, base::Background(), root), std::nullopt);  // no hop count
  local->hasHop = true;
  EXPECT_EQ(openWrtDeviceRole(*b, base::Background(), root), "Controller");
  local->parentMAC = "02:00:00:00:00:01";
  EXPECT_EQ(openWrtDeviceRole(*b, base::Background(), root), "Agent");
  // The parent is removed again so that the hop count alone accounts for the result.
  local->parentMAC.clear();
  local->sourceHop = 1;
  EXPECT_EQ(openWrtDeviceRole(*b, base::Background(), root), "Agent");
  EXPECT_EQ(openWrtDeviceRole(*b, base::Background(), nullptr), std::nullopt);
}

TEST(MeshLocalNode, PassesInOrder) {
  auto byAddr = testing::meshOf("a");
  byAddr->ip = " 10.9.0.2 ";
  auto byName = testing::meshOf("n");
  byName->name = "ROUTER";
  auto byID = testing::meshOf("02-00-00-00-00-0a");
  // The list order is the reverse of the match order. Since byID is found first although it stands
  // last, each pass must go over all nodes before the next one starts.
  std::vector<meshNode*> nodes{byAddr.get(), byName.get(), byID.get()};
  meshLocalIdentity self{{"02:00:00:00:00:0a"}, {"10.9.0.2"}};
  EXPECT_EQ(localMeshNode(nodes, "router", self), byID.get());
  // Removing one kind of identity at a time uncovers the next pass: without MACs the name decides,
  // and with a blank host name the address does.
  self.macs.clear();
  EXPECT_EQ(localMeshNode(nodes, " router ", self), byName.get());
  EXPECT_EQ(localMeshNode(nodes, "", self), byAddr.get());
  self.addresses.clear();
  EXPECT_EQ(localMeshNode(nodes, "", self), nullptr);
  EXPECT_TRUE(meshIdentityValueEqual("02-00-00-00-00-0A", " 02:00:00:00:00:0a"));
  EXPECT_TRUE(meshIdentityValueEqual("Box", "box"));
  EXPECT_FALSE(meshIdentityValueEqual("", ""));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
