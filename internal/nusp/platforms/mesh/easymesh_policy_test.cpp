/*
 * Feeds JSON topology documents to the policy functions and compares the canonical text or the
 * error wording that comes back. node() and doc() assemble the documents as plain text, so a case
 * can bend one member while the rest stays valid. The validator is also the source of the expected
 * text for extraction and of the decoded topology for the inventory checks, so a break in it shows
 * up in several tests at once. Error texts and the order of canonical members are compared
 * literally, and rewording either in the policy code means changing the expectations here.
 */
#include "internal/nusp/platforms/mesh/easymesh_policy.hpp"

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/mesh/mesh_testing_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::meshOf;

// The arguments are pasted in without JSON escaping. extra lands after apName and before the
// closing brace, so it must begin with a comma; naming a member that is already there, such as
// depth or rssiThresh, overrides the default written earlier.
std::string node(const std::string& id, const std::string& parent, int depth, const std::string& extra = "") {
  return R"({"alId":")" + id + R"(","parentAlId":")" + parent + R"(","bStaLinkBand":"6GL","depth":)" +
         std::to_string(depth) + R"(,"rssiThresh":-50,"apName":"n")" + extra + "}";
}
// head replaces both leading members and must not end in a comma, because one is added before
// deviceArray. An empty node list gives "deviceArray":[], which is how the lower bound on the node
// count is reached.
std::string doc(const std::vector<std::string>& nodes, const std::string& head = R"("topOptPolicy":"strict","convTimeout":60)") {
  return "{" + head + R"(,"deviceArray":[)" + base::Join(nodes, ",") + "]}";
}

// Already in canonical upper-case colon form, so the same text can be expected unchanged in error
// messages and canonical output.
const std::string A = "02:00:00:00:00:0A", B = "02:00:00:00:00:0B", C = "02:00:00:00:00:0C", D = "02:00:00:00:00:0D";

TEST(EasyMeshPolicy, CanonicalText) {
  // One document covers the tolerated spellings: member names in another case, padded values, the
  // MANUAL alias for strict, dash and dot address notations, a null apName and white space around
  // the whole text. convTimeout 3600 and rssiThresh -120 and 0 sit on the edges of their ranges,
  // and the child comes before its root to show that array order is kept.
  const std::string in =
      R"( {"TOPOPTPOLICY":" MANUAL ","convTimeout":3600,"deviceArray":[)"
      R"({"alId":"02-00-00-00-00-0b","parentAlId":"02:00:00:00:00:0a","bStaLinkBand":" 6ghl","depth":1,"rssiThresh":-120,"apName":" Küche <&> "},)"
      R"({"ALID":"0200.0000.000a","parentAlId":" Null ","bStaLinkBand":"6GH","depth":0,"rssiThresh":0,"apName":null}]} )"
      "\n";
  auto r = validateEasyMeshTopology(in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r,
            R"({"topOptPolicy":"strict","convTimeout":3600,"deviceArray":[)"
            R"({"alId":"02:00:00:00:00:0B","parentAlId":"02:00:00:00:00:0A","bStaLinkBand":"6GHL","depth":1,"rssiThresh":-120,"apName":" Küche \u003c\u0026\u003e "},)"
            R"({"alId":"02:00:00:00:00:0A","parentAlId":"NULL","bStaLinkBand":"6GH","depth":0,"rssiThresh":0,"apName":""}]})");
  // Canonical text is a fixed point.
  EXPECT_EQ(*validateEasyMeshTopology(*r), *r);

  auto t = decodeEasyMeshTopology(*r);
  ASSERT_TRUE(t);
  // The defaults replace values that were valid: the timeout goes from 3600 to 120, both
  // thresholds from -120 and 0 to -70, and the root's band from 6GH to 6GHL. Names, parents and
  // depths must come through untouched.
  auto d = applyEasyMeshControllerDefaults(&*t);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, R"({"topOptPolicy":"strict","convTimeout":120,"deviceArray":[)"
                R"({"alId":"02:00:00:00:00:0B","parentAlId":"02:00:00:00:00:0A","bStaLinkBand":"6GHL","depth":1,"rssiThresh":-70,"apName":" Küche \u003c\u0026\u003e "},)"
                R"({"alId":"02:00:00:00:00:0A","parentAlId":"NULL","bStaLinkBand":"6GHL","depth":0,"rssiThresh":-70,"apName":""}]})");
  EXPECT_EQ(applyEasyMeshControllerDefaults(nullptr).error().Text(), "EasyMesh topology is unavailable");
  // Built by hand because validation would already refuse it: the single node names B as its
  // parent, so no node qualifies as the root.
  easyMeshTopology rootless;
  rootless.deviceArray.push_back({A, B, "6GL", 1, -50, ""});
  EXPECT_EQ(applyEasyMeshControllerDefaults(&rootless).error().Text(), "EasyMesh topology has no controller root");
}

TEST(EasyMeshPolicy, ValidationMessages) {
  const std::string root = node(A, "NULL", 0);
  std::string big = doc({root});
  // The padding goes inside the final brace, which keeps the JSON well formed at exactly one byte
  // over the limit, so only the size check can refuse it.
  big.insert(big.size() - 1, std::string(kEasyMeshTopologyMaxBytes + 1 - big.size(), ' '));
  std::string exact = doc({root});
  // Filled with trailing spaces to exactly the limit, which must still pass: the bound is
  // inclusive and white space after the value is not a second value.
  exact.append(kEasyMeshTopologyMaxBytes - exact.size(), ' ');
  std::vector<std::string> many;
  // One node more than allowed, with distinct addresses from 02:00:00:00:01:00 to
  // 02:00:00:00:01:80. All of them are roots, so the expected message also proves that the count
  // is checked before the single-root rule.
  for (int i = 0; i < 129; ++i) many.push_back(node(base::Sprintf("02:00:00:00:01:%02x", i), "NULL", 0));
  struct tc {
    // A want ending in a space is matched as a prefix, which leaves the detail after "decode
    // EasyMesh topology: " open. Any other text must match in full, so a message that really ended
    // in a space could not be pinned here.
    std::string in, want;  // "" passes
  } cases[] = {
      {"", "EasyMesh topology must be between 1 and 65536 bytes"},
      {big, "EasyMesh topology must be between 1 and 65536 bytes"},
      {exact, ""},
      {doc({root}) + " {}", "EasyMesh topology contains multiple JSON values"},
      {doc({root}) + " x", "decode EasyMesh topology: "},
      {doc({node(A, "NULL", 0, R"(,"extra":1)")}), "decode EasyMesh topology: "},
      {doc({root}, R"("topOptPolicy":"strict","convTimeout":6.5)"), "decode EasyMesh topology: "},
      {doc({root}, R"("topOptPolicy":7,"convTimeout":6)"), "decode EasyMesh topology: "},
      {doc({root}, R"("topOptPolicy":"  ","convTimeout":6)"), "topOptPolicy is required"},
      {doc({root}, R"("topOptPolicy":"Strict ","convTimeout":6)"), ""},
      {doc({root}, R"("topOptPolicy":"permissive ","convTimeout":6)"), ""},
      {doc({root}, R"("topOptPolicy":"loose","convTimeout":6)"), "topOptPolicy must be strict or permissive"},
      {doc({root}, R"("topOptPolicy":"strict","convTimeout":0)"), "convTimeout must be between 1 and 3600 seconds"},
      {doc({root}, R"("topOptPolicy":"strict","convTimeout":3601)"), "convTimeout must be between 1 and 3600 seconds"},
      {doc({root}, R"("topOptPolicy":"strict","convTimeout":1)"), ""},
      {doc({}), "deviceArray must contain between 1 and 128 nodes"},
      {doc(many), "deviceArray must contain between 1 and 128 nodes"},
      {doc({node("02:00:00:00:00:0a:01:02", "NULL", 0)}), "deviceArray[0].alId: must be a 48-bit MAC address"},
      {doc({root, node("02-00-00-00-00-0a", A, 1)}), "deviceArray[1].alId duplicates 02:00:00:00:00:0A"},
      {doc({root, node(B, "nil", 1)}), "deviceArray[1].parentAlId: must be a 48-bit MAC address"},
      {doc({root, node(B, B, 1)}), "deviceArray[1] cannot parent itself"},
      {doc({R"({"alId":")" + A + R"(","parentAlId":"NULL","bStaLinkBand":"5G","depth":0,"rssiThresh":-50})"}),
       "deviceArray[0].bStaLinkBand must be 6GL, 6GH, or 6GHL"},
      {doc({node(A, "NULL", -1)}), "deviceArray[0].depth is out of range"},
      {doc({root, node(B, A, 128)}), "deviceArray[1].depth is out of range"},
      // A repeated key keeps its last value.
      {doc({node(A, "NULL", 0, R"(,"rssiThresh":1)")}), "deviceArray[0].rssiThresh must be between -120 and 0"},
      {doc({node(A, "NULL", 0, R"(,"rssiThresh":-121)")}), "deviceArray[0].rssiThresh must be between -120 and 0"},
      {doc({root, node(B, A, 1, R"(,"apName":"a\tb")")}), "deviceArray[1].apName contains control characters"},
      {doc({root, node(B, A, 1, R"(,"apName":")" + std::string(64, 'x') + "\"")}), ""},
      {doc({root, node(B, A, 1, R"(,"apName":")" + std::string(65, 'x') + "\"")}),
       "deviceArray[1].apName must be valid UTF-8 with at most 64 characters"},
      {doc({root, node(B, "null", 0)}), "deviceArray must contain exactly one root node"},
      {doc({node(B, A, 1), node(C, B, 2)}), "deviceArray must contain exactly one root node"},
      {doc({root, node(B, D, 1)}), "node 02:00:00:00:00:0B references unknown parent 02:00:00:00:00:0D"},
      {doc({node(A, "NULL", 1)}), "root node 02:00:00:00:00:0A must have depth 0"},
      {doc({root, node(B, A, 2)}), "node 02:00:00:00:00:0B depth must be its parent depth plus one"},
      {doc({node(C, B, 1), root, node(B, A, 1)}), "node 02:00:00:00:00:0C depth must be its parent depth plus one"},
      {doc({node(C, B, 2), root, node(B, A, 1)}), ""},  // a parent listed later
      // D hangs below the cycle B -> C -> B and is checked first.
      {doc({node(D, C, 3), root, node(B, C, 3), node(C, B, 2)}), "topology contains a parent cycle at 02:00:00:00:00:0C"},
  };
  for (const auto& c : cases) {
    auto r = validateEasyMeshTopology(c.in);
    // The size cases are about 64 KiB long, so the failure label is cut to its first 160 bytes.
    const std::string label = c.in.substr(0, 160);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << label << ": " << (r ? "" : r.error().Text());
    } else if (c.want.back() == ' ') {
      // ASSERT rather than EXPECT, since the next line reads the error, which exists only when
      // validation failed.
      ASSERT_FALSE(r) << label;
      EXPECT_TRUE(base::HasPrefix(r.error().Text(), c.want)) << label << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().Text(), c.want) << label;
    }
  }
}

TEST(EasyMeshPolicy, Extraction) {
  const std::string good = doc({node(A, "NULL", 0)});
  const std::string other = doc({node(B, "NULL", 0)});
  const std::string canonA = *validateEasyMeshTopology(good), canonB = *validateEasyMeshTopology(other);
  struct tc {
    // The good replies cover a bare document, one held as JSON text inside a string within an
    // array, and two competing candidates. With one policy under data and another under topo in
    // the next element, the topo one is expected; a data object that is no policy must not hide
    // the one under topology.
    std::string reply, want;
  } cases[] = {
      {good, canonA},
      {R"({"result":[0,{"data":)" + base::Quote(good) + "}]}", canonA},
      {R"({"result":[{"data":)" + good + R"(},{"topo":)" + other + "}]}", canonB},
      {R"({"data":{"x":1},"topology":)" + other + "}", canonB},
      {R"({"result":"not json"})", "EasyMesh topology policy is missing from vendor response"},
      {"[]", "EasyMesh topology policy is missing from vendor response"},
      {"  ", "empty EasyMesh topology policy"},
      {good + " 1", "decode EasyMesh topology policy: EasyMesh topology contains multiple JSON values"},
  };
  for (const auto& c : cases) {
    auto r = extractEasyMeshTopologyPolicy(c.reply);
    // Success and failure share one want column: the canonical text when extraction works,
    // otherwise the error text.
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.reply;
  }
  // The document itself with an extra member: its own error, not "missing".
  auto r = extractEasyMeshTopologyPolicy(R"({"topOptPolicy":"strict","convTimeout":5,"deviceArray":[],"x":1})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Text(), "decode EasyMesh topology: ")) << r.error().Text();
  // Numbers come back as written, so a fraction still fails as one.
  r = extractEasyMeshTopologyPolicy(R"({"topOptPolicy":"strict","convTimeout":5.0,"deviceArray":[]})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Text(), "decode EasyMesh topology: ")) << r.error().Text();
  // A bad document further down is only "missing".
  r = extractEasyMeshTopologyPolicy(R"({"data":{"topOptPolicy":"strict","convTimeout":5.0,"deviceArray":[]}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "EasyMesh topology policy is missing from vendor response");
}

TEST(EasyMeshPolicy, LiveInventory) {
  auto t = *decodeEasyMeshTopology(*validateEasyMeshTopology(doc({node(A, "NULL", 0), node(B, A, 1)})));
  auto byID = meshOf("02-00-00-00-00-0b");
  // With the mac blank, B can be found only through the text given to meshOf, which is in dash
  // notation and must be normalised before it equals the policy's address.
  byID->mac = "  ";
  // The extra node carries no address and must not be counted; otherwise this mesh would report
  // three nodes against the two requested.
  auto live = meshOf("", "02:00:00:00:00:0a", {byID, meshOf("no-mac")});
  // The result is an error value, so false means the inventory matches.
  EXPECT_FALSE(validateEasyMeshTopologyInventory(t, live));
  auto three = meshOf("", A, {meshOf("", B), meshOf("", C)});
  EXPECT_EQ(validateEasyMeshTopologyInventory(t, three).Text(),
            "apply EasyMesh topology: requested 2 nodes, but the live controller reports 3");
  // The count agrees here, two against two, so the check gets as far as comparing addresses and
  // names the missing node.
  auto wrong = meshOf("", A, {meshOf("", C)});
  EXPECT_EQ(validateEasyMeshTopologyInventory(t, wrong).Text(),
            "apply EasyMesh topology: node 02:00:00:00:00:0B is not present in the live mesh");
  // Nodes exist but none has an address, which is reported as an unavailable inventory rather than
  // as a count of zero.
  EXPECT_EQ(validateEasyMeshTopologyInventory(t, meshOf("x", "", {meshOf("y")})).Text(),
            "apply EasyMesh topology: live node inventory is unavailable");

  const std::string policy = encodeEasyMeshTopology(t);
  EXPECT_TRUE(easyMeshPolicyMatchesLiveInventory(policy, live));
  // Cuts the closing brace and appends an unknown member. Validation refuses such a document, yet
  // the comparison with the live mesh must still accept it.
  EXPECT_TRUE(easyMeshPolicyMatchesLiveInventory(policy.substr(0, policy.size() - 1) + R"(,"extra":1})", live));
  EXPECT_FALSE(easyMeshPolicyMatchesLiveInventory(policy, wrong));
  // A missing mesh, an empty policy and broken JSON all have to answer false, as this function has
  // no way to report an error.
  EXPECT_FALSE(easyMeshPolicyMatchesLiveInventory(policy, nullptr));
  EXPECT_FALSE(easyMeshPolicyMatchesLiveInventory("", live));
  EXPECT_FALSE(easyMeshPolicyMatchesLiveInventory("{", live));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
