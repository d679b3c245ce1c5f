/*
 * Checks that the control API's records and their JSON form agree in both directions. Literal
 * replies are parsed, decoded into a record and encoded again, and the text must match byte for
 * byte, which covers key order, omitted keys and number format at once. A last test feeds partial
 * and malformed bodies and compares the exact error texts. A new or moved key in a record
 * therefore needs the same change in the literals here.
 */
#include "internal/controlapi/records.hpp"

#include <gtest/gtest.h>

namespace rodiravo::controlapi {
namespace {

// Replies as the daemon writes them: a record decoded from one encodes to
// the same bytes, every key in its place.
TEST(Records, AReplyDecodedEncodesToTheSameBytes) {
  // Adjacent raw strings join into one reply without any whitespace between tokens, as dump()
  // prints it. The first reply's rx_bytes is 2^64 - 1, the largest uint64_t, which would be
  // rounded if it passed through a double.
  const char* const replies[] = {
      // A running tunnel with a member, an exit in use, the hub's link and the controller's requests.
      R"({"tun_mode":true,"tun_name":"norvale0","running":true,"device_running":true,"exit_node":true,)"
      R"("local_access":true,"ips":["100.64.0.2/24","fd00::2/64"],"pubkey":"cHVi","rx_bytes":18446744073709551615,)"
      R"("tx_bytes":7,"peers":[{"public_key":"aa","assigned_ip":"","hostname":"","endpoint":"198.18.0.1:51820",)"
      R"("rx_bytes":1,"tx_bytes":2,"is_p2p":false,"p2p_state":"","last_handshake":1700000000},)"
      R"({"public_key":"bb","assigned_ip":"100.64.0.3","hostname":"m3","endpoint":"","rx_bytes":0,"tx_bytes":0,)"
      R"("is_p2p":true,"p2p_state":"trying","last_handshake":0}],)"
      R"("exit_node_state":{"supported":true,"offering":true,"backend":"nftables","users":[{"ip":"100.64.0.9",)"
      R"("last_seen":5}],"refused_packets":3,"client_supported":true,"using":{"ip":"100.64.0.3","hostname":"m3",)"
      R"("state":"active","path":"direct","endpoint":"192.0.2.1:4","since":9},"candidates":[{"ip":"100.64.0.3",)"
      R"("public_key":"bb","path":"direct","offers":"yes","online":true}]},"version":"v1","commit":"abc1234",)"
      R"("server_endpoint":"[fd00::1]:51820","gateway":"10.0.0.1","started_at":1700000000,"uptime_sec":42,)"
      R"("auto_update":true,"hub_last_handshake":1700000000,"hub_handshake_age_sec":12,"hub_reachable":true,)"
      R"("hub_transport":"tcp","hub_answering":false,"hub_silent_sec":0,)"
      R"("nusp_requests":{"received":5,"run":3,"dropped":2,"unauthorized":1}})",
      // The tunnel down: no peers (null), no addresses (null), no hub keys.
      R"({"tun_mode":false,"tun_name":"","running":true,"device_running":false,"exit_node":false,)"
      R"("local_access":false,"ips":null,"pubkey":"","rx_bytes":0,"tx_bytes":0,"peers":null,)"
      R"("exit_node_state":{"supported":false,"unsupported_reason":"no nft","offering":false,)"
      R"("offer_error":"busy","client_supported":false},"auto_update":false})",
      // Running without peers: [] and not null; the hub never answered.
      R"({"tun_mode":true,"tun_name":"x","running":true,"device_running":true,"exit_node":false,"local_access":false,)"
      R"("ips":["100.64.0.2/24"],"pubkey":"k","rx_bytes":0,"tx_bytes":0,"peers":[],)"
      R"("exit_node_state":{"supported":true,"offering":false,"client_supported":true},"auto_update":false,)"
      R"("hub_handshake_age_sec":-1,"hub_reachable":false,"hub_transport":"udp","hub_answering":true})",
      // The claim-time server's reply.
      R"({"tun_mode":false,"tun_name":"","running":false,"device_running":false,"exit_node":false,)"
      R"("local_access":false,"ips":null,"pubkey":"","rx_bytes":0,"tx_bytes":0,"peers":null,"version":"v1",)"
      R"("started_at":1700000000,"uptime_sec":3,"auto_update":false,)"
      R"("claim":{"url":"https://c.test/#desktop?claim_public_key=x","public_key":"x"}})",
  };
  for (const char* reply : replies) {
    StatusResponse st;
    // Decode returns an error that tests true when set, so ASSERT_FALSE means that decoding
    // succeeded.
    ASSERT_FALSE(Decode(nlohmann::json::parse(reply), st)) << reply;
    // dump() without an indent gives the compact form, so a key that is misplaced, extra or
    // missing shows up as a difference in the text.
    EXPECT_EQ(Encode(st).dump(), reply);
    StatusResponse again;
    ASSERT_FALSE(Decode(nlohmann::json::parse(Encode(st).dump()), again));
    // Compares the records field by field through their defaulted equality, after a second trip
    // through the encoded text.
    EXPECT_EQ(again, st);
  }
}

template <class R>
void expectSameBytes(const std::string& reply) {
  // Compares only the text, as the response types used with it define no equality. A failed ASSERT
  // returns from this helper alone, so the calls after it in the test still run.
  R r;
  ASSERT_FALSE(Decode(nlohmann::json::parse(reply), r)) << reply;
  EXPECT_EQ(Encode(r).dump(), reply);
}

// The other replies likewise, measurements written as the daemon writes
// them (a whole number without a fraction).
TEST(Records, TheOtherRepliesDecodedEncodeToTheSameBytes) {
  // The exit in use has an empty ip that must still be written, while its empty hostname,
  // public_key and endpoint must be absent.
  expectSameBytes<ExitNodeResponse>(
      R"({"ok":false,"error":"tunnel is not running","notice":"n","state":{"supported":true,"offering":false,)"
      R"("client_supported":true,"using":{"ip":"","state":"disabled","path":"offline",)"
      R"("reason":"exit node disabled after repeated failures","since":5}}})");
  expectSameBytes<ConnectionResponse>(R"({"ok":true,"connected":true})");
  expectSameBytes<ConnectionResponse>(R"({"ok":false,"error":"agent is not running","connected":false})");
  // Mixes both number forms: loss_pct 25 and max_ms 3 have no fraction, while 0.31, 1.5 and 0.001
  // keep theirs. The second target has no hostname, key, endpoint, P2P state or handshake, so
  // those keys are missing from its row.
  expectSameBytes<PingResponse>(
      R"({"count":4,"interval_ms":250,"timeout_ms":1000,"results":[{"target":"m3","hostname":"m3",)"
      R"("ip":"100.64.0.3","public_key":"bb","path":"direct","endpoint":"1.2.3.4:5","p2p_state":"established",)"
      R"("last_handshake":1700000000,"sent":4,"received":3,"loss_pct":25,"min_ms":0.31,"avg_ms":1.5,"max_ms":3,)"
      R"("jitter_ms":0.001},{"target":"10.0.0.9","ip":"10.0.0.9","path":"unknown","sent":1,"received":0,)"
      R"("loss_pct":100,"min_ms":0,"avg_ms":0,"max_ms":0,"jitter_ms":0}]})");
  // A ping without results must give null, although the zero counts are written.
  expectSameBytes<PingResponse>(
      R"({"count":0,"interval_ms":0,"timeout_ms":0,"results":null,"error":"another ping is already running; try again shortly"})");
  // The active account shows neither pending nor claim_url, and the added account has to look the
  // same as its row in the list.
  expectSameBytes<AccountsResponse>(
      R"({"ok":true,"notice":"Open the link","accounts":[{"id":"1a2b3c4d","name":"Home","active":true,)"
      R"("address":"100.64.0.2"},{"id":"99","name":"Work","active":false,"pending":true,"claim_url":"https://c.test/#x"}],)"
      R"("added":{"id":"99","name":"Work","active":false,"pending":true,"claim_url":"https://c.test/#x"}})");
  // An empty account list has to come back as [], where the ping reply above has null.
  expectSameBytes<AccountsResponse>(R"({"ok":false,"error":"open store: denied","accounts":[]})");
}

// Missing and null members keep their zero values, unknown ones are passed
// over; a member of the wrong type is an error that names it.
TEST(Records, ZeroValuesUnknownKeysAndWrongTypes) {
  StatusResponse st;
  // Covers a present but empty object, a null optional, an unknown key with a nested value and a
  // null string in one body.
  ASSERT_FALSE(Decode(nlohmann::json::parse(R"({"exit_node_state":{},"peers":null,"later":{"x":1},"version":null})"), st));
  EXPECT_FALSE(st.peers);
  // The key is absent, so the initial -1 has to survive decoding.
  EXPECT_EQ(st.hub_silent_sec, -1);
  EXPECT_FALSE(st.nusp_requests);
  // An empty object still counts as present, so the state must be set before its field is read
  // below.
  ASSERT_TRUE(st.exit_node_state);
  // The record itself starts with true, so this fails if the decoder stops clearing the field
  // first.
  EXPECT_FALSE(st.exit_node_state->client_supported);
  // Each body has one fault. A wrong member is named by its own key even when nested, as with
  // since inside using, while a value that should have been an object is named by its record type.
  // The numeric cases cover range as well as kind: -1 for an unsigned field, 1.5 for an integer,
  // and 9223372036854775808, one above the largest int64_t.
  const struct {
    const char* body;
    const char* error;
  } bad[] = {
      {R"([])", "json: cannot unmarshal array into a value of type StatusResponse"},
      {R"({"running":1})", "json: cannot unmarshal number into field running of type bool"},
      {R"({"rx_bytes":-1})", "json: cannot unmarshal number into field rx_bytes of type uint64"},
      {R"({"ips":["a",1]})", "json: cannot unmarshal number into field ips of type string"},
      {R"({"peers":{}})", "json: cannot unmarshal object into field peers of type array"},
      {R"({"peers":[{"is_p2p":"yes"}]})", "json: cannot unmarshal string into field is_p2p of type bool"},
      {R"({"peers":[7]})", "json: cannot unmarshal number into a value of type PeerInfo"},
      {R"({"exit_node_state":{"using":{"since":"x"}}})", "json: cannot unmarshal string into field since of type int64"},
      {R"({"nusp_requests":{"run":1.5}})", "json: cannot unmarshal number into field run of type uint64"},
      {R"({"nusp_requests":[]})", "json: cannot unmarshal array into a value of type NUSPRequestCounts"},
      {R"({"hub_silent_sec":9223372036854775808})", "json: cannot unmarshal number into field hub_silent_sec of type int64"},
  };
  for (const auto& b : bad) {
    // A fresh record for each body, so that fields filled before one error cannot affect the next
    // case.
    StatusResponse s;
    EXPECT_EQ(Decode(nlohmann::json::parse(b.body), s).Text(), b.error) << b.body;
  }
}

}  // namespace
}  // namespace rodiravo::controlapi
